// Typed literals over the value kernels' literal parsers; each error carries
// the parser's reason ("invalid DATE literal: <reason>").
#include "sql/frontend/typed_literals.h"

#include "sql/value/literal_parse.h"

namespace orvanta::sql::frontend {

Result<Value, SqlError> date_literal(std::string_view text) {
  return Value::date(ORV_TRY(parse_date(text)));
}

Result<Value, SqlError> time_literal(std::string_view text) {
  return Value::time(ORV_TRY(parse_time(text)));
}

Result<Value, SqlError> timestamp_literal(std::string_view text) {
  return Value::timestamp(ORV_TRY(parse_timestamp(text)));
}

Result<Value, SqlError> interval_literal(std::string_view text) {
  return Value::interval(ORV_TRY(parse_interval(text)));
}

Result<Value, SqlError> json_literal(std::string_view text) {
  ORV_TRY(parse_json_literal(text));
  return Value::json(text);
}

Result<Value, SqlError> jsonb_literal(std::string_view text) {
  return Value::jsonb(ORV_TRY(parse_jsonb_literal(text)));
}

}  // namespace orvanta::sql::frontend
