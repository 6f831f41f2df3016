// Typed literals over the value kernels of value_extensions.h. Those parsers
// answer without a reason, so each error carries the literal's text.
#include "sql/frontend/typed_literals.h"

#include <string>

#include "sql/value_extensions.h"

namespace orvanta::sql::frontend {

Result<Value, SqlError> date_literal(std::string_view text) {
  if (auto days = ext::parse_date(text)) return Value::date(*days);
  return std::unexpected(SqlError(SqlError::InvalidDateLiteral{std::string(text)}));
}

Result<Value, SqlError> time_literal(std::string_view text) {
  if (auto micros = ext::parse_time(text)) return Value::time(*micros);
  return std::unexpected(SqlError(SqlError::InvalidTimeLiteral{std::string(text)}));
}

Result<Value, SqlError> timestamp_literal(std::string_view text) {
  if (auto micros = ext::parse_timestamp(text)) return Value::timestamp(*micros);
  return std::unexpected(SqlError(SqlError::InvalidTimestampLiteral{std::string(text)}));
}

Result<Value, SqlError> interval_literal(std::string_view text) {
  if (auto interval = ext::parse_interval(text)) return Value::interval(*interval);
  return std::unexpected(SqlError(SqlError::InvalidIntervalLiteral{std::string(text)}));
}

Result<Value, SqlError> json_literal(std::string_view text) {
  if (ext::parse_json_literal(text)) return Value::json(text);
  return std::unexpected(invalid_value("invalid JSON: " + std::string(text)));
}

Result<Value, SqlError> jsonb_literal(std::string_view text) {
  if (auto bytes = ext::parse_jsonb_literal(text)) return Value::jsonb(std::move(*bytes));
  return std::unexpected(invalid_value("invalid JSON: " + std::string(text)));
}

}  // namespace orvanta::sql::frontend
