// Text forms of values: display, CAST to TEXT, and the text of string functions.
//
// Layer: sql (values). Value::fmt_display is declared in value.h. The JSONB,
// tsvector and tsquery forms come from their subsystems (value_extensions.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// The text of CAST ... AS TEXT.
Result<std::string, SqlError> cast_value_to_text(const Value& v);
// The text used by string functions and casts under a cancel flag.
Result<std::string, SqlError> value_to_text(const Value& v, const CancelFlag* cancel);

// 00:00:00, 12:30:00.500000, 24:00:00.
std::string format_time(std::int64_t micros);
// 2024-03-09, 0001-01-01 BC, infinity, -infinity.
std::string format_date(std::int32_t days);
// 1970-01-01 00:00:00, 0001-12-31 23:59:59.999999 BC, infinity, -infinity.
std::string format_timestamp(std::int64_t micros);
// 1 year 2 mons 3 days 01:02:03, -01:30:00, 00:00:00.
std::string format_interval(std::int32_t months, std::int32_t days, std::int64_t micros);

// Compact JSON text of a JSONB payload.
Result<std::string, SqlError> format_jsonb(std::span<const std::uint8_t> jsonb);
// 'cat':1A,3 'dog':2. Fails with "empty tsvector" / "truncated tsvector header".
Result<std::string, SqlError> format_tsvector(std::span<const std::uint8_t> tsvector,
                                              const CancelFlag* cancel);
// "{" elements "}" with TEXT elements quoted; polls `cancel` per element.
Result<std::string, SqlError> format_array(std::span<const Value> elements,
                                           const CancelFlag* cancel);

// Every occurrence of `c` replaced by the two bytes `replacement`.
std::string quote_text(std::string_view text, char c, const char (&replacement)[3]);
std::string i64_to_text(std::int64_t v);

}  // namespace orvanta::sql
