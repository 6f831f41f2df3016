// The value parsers behind typed literals (DATE '...', TIME, TIMESTAMP,
// INTERVAL, and text cast to JSON or JSONB), one function per literal kind.
//
// Layer: sql/frontend. Each returns the value, or the error the literal is
// refused with: InvalidDateLiteral, InvalidTimeLiteral,
// InvalidTimestampLiteral, InvalidIntervalLiteral carrying the reason, and
// InvalidValue "invalid JSON: ..." for JSON and JSONB.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::frontend {

Result<Value, SqlError> date_literal(std::string_view text);
Result<Value, SqlError> time_literal(std::string_view text);
Result<Value, SqlError> timestamp_literal(std::string_view text);
Result<Value, SqlError> interval_literal(std::string_view text);
Result<Value, SqlError> json_literal(std::string_view text);
Result<Value, SqlError> jsonb_literal(std::string_view text);

}  // namespace orvanta::sql::frontend
