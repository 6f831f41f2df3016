// Exact decimals of the SQL/JSON path language: numbers travel as decimal
// text and are read into PathDecimal only to compute, then written back.
//
// Layer: sql (SQL/JSON path). Limits: at most 131,072 integer digits, a
// display scale of at most 16,383 fraction digits, a text exponent below 2^30.
// No operation goes through floating point except text_to_double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::sql::jsonpath {

// An ASCII decimal digit: path text is read byte by byte, never by locale.
inline constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

inline constexpr std::int64_t kMaxIntegerDigits = 131072;
inline constexpr std::int32_t kMaxScale = 16383;

// The value is 0.d1d2...dn x 10^point; zero is digits "0", point 0, never
// negative. `scale` is the number of fraction digits the text form shows.
struct PathDecimal {
  std::string digits = "0";
  std::int64_t point = 0;
  std::int32_t scale = 0;
  bool negative = false;

  bool is_zero() const { return digits == "0"; }
};

std::optional<PathDecimal> decimal_from_text(std::string_view text);
std::string decimal_to_text(const PathDecimal& d, std::int32_t scale);
// The canonical text: at the value's own scale.
inline std::string decimal_to_text(const PathDecimal& d) { return decimal_to_text(d, d.scale); }
// Rounds to `places` fraction digits (negative: tens, hundreds...), halves
// away from zero; the display scale is left to the caller.
void decimal_round(PathDecimal& d, std::int64_t places);

struct PgInteger {
  std::uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;  // the magnitude is the bound: the text lies beyond it
};
// PostgreSQL integer syntax (radix prefixes, underscores between digits);
// none when malformed.
std::optional<PgInteger> pg_integer_from_text(std::string_view text, std::uint64_t positive_bound,
                                              std::uint64_t negative_bound);
inline constexpr std::uint64_t kI64Positive = 9223372036854775807ULL;
inline constexpr std::uint64_t kI64Negative = 9223372036854775808ULL;
inline constexpr std::uint64_t kI32Positive = 2147483647ULL;
inline constexpr std::uint64_t kI32Negative = 2147483648ULL;
// The signed value of a PgInteger without overflow.
std::int64_t pg_integer_value(const PgInteger& v);

// The nearest 64-bit integer (halves away from zero), or none.
std::optional<std::int64_t> numeric_text_to_i64(std::string_view text);
// A finite double with PostgreSQL's input rules (decimal or C99 hex), or none.
std::optional<double> text_to_double(std::string_view text);

// Operations on number texts.
enum class NumericFailure : std::uint8_t { DivisionByZero, Overflow };
template <class T>
struct NumericOutcome {
  std::optional<T> value;
  NumericFailure failure = NumericFailure::Overflow;
  static NumericOutcome fail(NumericFailure f) { return NumericOutcome{std::nullopt, f}; }
};
using NumericResult = NumericOutcome<std::string>;

NumericResult numeric_add(std::string_view a, std::string_view b, bool subtract);
NumericResult numeric_mul(std::string_view a, std::string_view b);
NumericResult numeric_div(std::string_view a, std::string_view b);
NumericResult numeric_mod(std::string_view a, std::string_view b);
NumericResult numeric_negate(std::string_view a);
NumericResult numeric_abs(std::string_view a);
NumericResult numeric_ceil_floor(std::string_view a, bool ceiling);
// The text coerced to numeric(precision, scale), or none.
std::optional<std::string> decimal_with_precision(std::string_view text, std::int32_t precision, std::int32_t scale);

// -1, 0, 1; none when either text does not read as a decimal.
std::optional<int> decimal_compare_text(std::string_view a, std::string_view b);

}  // namespace orvanta::sql::jsonpath
