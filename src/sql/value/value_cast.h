// Casts and coercion of values between types.
//
// Layer: sql (values). Value::cast is declared in value.h: it converts or
// reports "no value", leaving the message to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// The lossless conversion used for strict tables; none when the value would
// change.
std::optional<Value> coerce_value_to_type(Value v, DataType target);

// The conversion of a value stored into a column: the lossless one for strict
// tables, Value::cast otherwise; "type mismatch: expected {}, got {}" when there
// is none. A REAL NaN has no INTEGER value: "integer out of range for column
// '{column}'" (without a column name, "integer out of range").
Result<Value, SqlError> coerce_to_column_type(Value v, DataType target, bool strict, std::string_view column = {});

// "integer out of range", naming the column when there is one.
SqlError integer_out_of_range(std::string_view column = {});

// TEXT to INTEGER through a binary64 parse of the trimmed text: '1.9' gives 1,
// '1e3' 1000, 'inf' the largest integer; none when it does not parse or is a
// NaN, which has no integer value.
std::optional<Value> cast_text_to_integer(std::string_view text);

// "cannot cast {source} to {target}" as InvalidValue; target is one of TIME,
// DATE, TIMESTAMP, INTERVAL, JSON, JSONB, TSVECTOR, TSQUERY, ARRAY.
SqlError cast_error(DataType source, TypeTag target);

// A VECTOR of exactly `dim` binary32 elements from "[1, 2.5, 3]" or "1,2,3".
Result<Value, SqlError> parse_vector_literal(std::string_view text, std::size_t dim);

// Binary64 from decimal syntax (optional sign, fraction, exponent) or inf,
// infinity, nan in any letter case; the whole text must be consumed. Values
// beyond the range become infinities.
std::optional<double> parse_binary64(std::string_view text);
std::optional<float> parse_binary32(std::string_view text);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// REAL to INTEGER: truncation toward zero, NaN gives 0, saturation at the limits.
// For functions that round (CEIL, FLOOR); a cast takes real_to_integer.
std::int64_t saturating_real_to_integer(double x);
// The cast of a REAL to INTEGER: truncation toward zero and saturation at the
// limits (infinities included); none for a NaN.
std::optional<std::int64_t> real_to_integer(double x);

}  // namespace orvanta::sql
