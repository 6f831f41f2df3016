// Values to JSON trees for JSON_AGG and JSON_OBJECT_AGG.
#include "sql/select/aggregate/aggregate_json.h"

#include "sql/json/value_to_json.h"

namespace orvanta::sql::select {

Result<JsonValue, SqlError> aggregate_value_to_json(const Value& v, CancelPoll& poll) { return value_to_json(v, poll); }

std::string aggregate_json_key(const Value& key) {
  if (key.is(TypeTag::Text)) return std::string(key.as_text());
  if (key.is(TypeTag::Json)) return std::string(key.as_json());
  return key.to_display();
}

}  // namespace orvanta::sql::select
