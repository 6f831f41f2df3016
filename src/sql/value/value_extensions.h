// Services that values need from the JSON, full-text and date/time subsystems.
//
// Layer: sql. These subsystems sit beside the value layer in the same library
// and provide the definitions below: the date/time and JSON ones in
// value_extensions_datetime.cpp, value_extensions_json.cpp and jsonb_text.cpp,
// the full-text ones in fts/value_extensions_fts.cpp. The literal parsers that keep the reason of a
// failure are in literal_parse.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
}

namespace orvanta::sql::ext {

// Whether an expression tree holds a node bound to a runtime row position
// (BoundColumn or InputRef) anywhere, subqueries and lists included; such an
// expression cannot be stored as SQL text. The tree is defined above this
// layer: the front end installs the check when it is linked (expression trees
// exist only then), and without it every tree answers false.
bool expr_has_runtime_bound_columns(const Expr& expr);
using RuntimeBoundCheck = bool (*)(const Expr& expr);
void install_runtime_bound_check(RuntimeBoundCheck check) noexcept;

// The compact JSON text of a JSONB payload (decoding, then writing).
Result<std::string, SqlError> jsonb_to_text(std::span<const std::uint8_t> jsonb,
                                            const CancelFlag* cancel);

// Appends the lexemes of a tsvector payload whose header (flag byte and u32
// lexeme count) has already been checked, polling `cancel` every 256 items.
Result<void, SqlError> append_tsvector_lexemes(std::span<const std::uint8_t> tsvector,
                                               const CancelFlag* cancel, std::string& out);

// The text of a tsquery payload: decoded, then rendered; with a flag, the
// cancellable decoder and renderer.
Result<std::string, SqlError> format_tsquery(std::span<const std::uint8_t> tsquery,
                                             const CancelFlag* cancel);

// Display text of a tsquery payload: "<invalid tsquery>" when it does not decode.
std::string tsquery_to_text(std::span<const std::uint8_t> tsquery);

// Literal parsers of CAST from TEXT; none on any parse error.
std::optional<std::int64_t> parse_time(std::string_view text);
std::optional<std::int32_t> parse_date(std::string_view text);
std::optional<std::int64_t> parse_timestamp(std::string_view text);
std::optional<Interval> parse_interval(std::string_view text);
// DATE to TIMESTAMP (midnight of the day); none when out of range.
std::optional<std::int64_t> date_to_timestamp(std::int32_t days);

// Whether the text is acceptable JSON.
bool parse_json_literal(std::string_view text);
// The JSONB form of a JSON text, or none.
std::optional<Bytes> parse_jsonb_literal(std::string_view text);

}  // namespace orvanta::sql::ext
