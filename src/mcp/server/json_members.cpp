/*
 * Null-tolerant lookups and kind tests on JSON values, and short builders for new ones. The tests
 * accept the pointer that a find returns, so a missing member needs no check of its own.
 */
#include "mcp/server/json_members.h"

namespace orvanta::mcp {

using sql::JsonValue;

const sql::JsonValue* json_member(const sql::JsonValue* object, std::string_view key) {
  // Accepting null lets lookups be nested: a missing outer member makes the inner lookup null too.
  if (object == nullptr || object->kind() != JsonValue::Kind::Object) return nullptr;
  return object->as_object().find(key);
}

bool json_is(const sql::JsonValue* value, sql::JsonValue::Kind kind) {
  return value != nullptr && value->kind() == kind;
}

bool json_absent_or(const sql::JsonValue* value, sql::JsonValue::Kind kind) {
  // Absent means a null pointer; a member holding JSON null is present and fails unless Null is
  // the kind asked for.
  return value == nullptr || value->kind() == kind;
}

sql::JsonValue json_string(std::string_view text) { return JsonValue::string(std::string(text)); }

sql::JsonValue string_array_json(std::initializer_list<std::string_view> texts) {
  JsonValue::Array items;
  items.reserve(texts.size());
  for (std::string_view text : texts) items.push_back(json_string(text));
  return JsonValue::array(std::move(items));
}

// The number is passed on as decimal text, so a large 64-bit id is not rounded through a double.
sql::JsonValue json_integer(std::int64_t n) { return JsonValue::number(std::to_string(n)); }

void json_map_insert_bool(sql::JsonObject& object, std::string key, bool value) {
  object.insert_or_assign(std::move(key), JsonValue::boolean(value));
}

}  // namespace orvanta::mcp
