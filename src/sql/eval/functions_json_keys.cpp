// Key existence in a JSON or JSONB document: JSON_HAS_KEY, JSON_HAS_ANY_KEY,
// JSON_HAS_ALL_KEYS and their JSONB spellings. The statement's cancel flag
// is tested before and after the answer, and polled per element or key.
#include <string>
#include <vector>

#include "sql/eval/function_call.h"
#include "sql/json_sql.h"
#include "sql/json_value.h"

namespace orvanta::sql::eval {
namespace {

// The keys of a key-list argument: one TEXT, an ARRAY of TEXT, or a JSON /
// JSONB array of strings.
Result<std::vector<std::string>, SqlError> key_list(const Value& keys, CancelPoll& poll) {
  std::vector<std::string> out;
  if (keys.is(TypeTag::Text)) {
    out.emplace_back(keys.as_text());
    return out;
  }
  if (keys.is(TypeTag::Array)) {
    for (const Value& v : keys.as_array()) {
      ORV_TRY(poll.poll());
      if (!v.is(TypeTag::Text)) return std::unexpected(SqlError::InvalidValue{"array elements must be strings"});
      out.emplace_back(v.as_text());
    }
    return out;
  }
  if (!keys.is(TypeTag::Json) && !keys.is(TypeTag::Jsonb)) {
    return std::unexpected(type_mismatch("TEXT array or JSON array", keys));
  }
  const JsonValue tree = ORV_TRY(json_from_sql_value(keys, poll));
  if (tree.kind() != JsonValue::Kind::Array) return std::unexpected(SqlError::InvalidValue{"expected JSON text array"});
  for (const JsonValue& v : tree.as_array()) {
    ORV_TRY(poll.poll());
    if (v.kind() != JsonValue::Kind::String) return std::unexpected(SqlError::InvalidValue{"array elements must be strings"});
    out.push_back(v.as_string());
  }
  return out;
}

Result<Value, SqlError> has_keys(const FunctionCall& c, bool all) {
  CancelPoll poll(c.env.scope.interrupt);
  ORV_TRY(poll.check());
  const JsonValue doc = ORV_TRY(json_from_sql_value(c.args[0], poll));
  const std::vector<std::string> keys = ORV_TRY(key_list(c.args[1], poll));
  bool answer = all;
  if (keys.empty()) {
    answer = all;
  } else if (doc.kind() != JsonValue::Kind::Object) {
    answer = false;
  } else {
    for (const std::string& key : keys) {
      ORV_TRY(poll.poll());
      const bool member = doc.as_object().find(key) != nullptr;
      if (member != all) {
        answer = member;
        break;
      }
    }
  }
  ORV_TRY(poll.check());
  return Value::boolean(answer);
}

}  // namespace

Result<Value, SqlError> fn_json_has_key(const FunctionCall& c) {
  CancelPoll poll(c.env.scope.interrupt);
  ORV_TRY(poll.check());
  const Value& key = c.args[1];
  if (!key.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT key", key));
  const JsonValue doc = ORV_TRY(json_from_sql_value(c.args[0], poll));
  bool found = false;
  if (doc.kind() == JsonValue::Kind::Object) {
    found = doc.as_object().find(key.as_text()) != nullptr;
  } else if (doc.kind() == JsonValue::Kind::Array) {
    for (const JsonValue& v : doc.as_array()) {
      ORV_TRY(poll.poll());
      if (v.kind() == JsonValue::Kind::String && v.as_string() == key.as_text()) {
        found = true;
        break;
      }
    }
  }
  ORV_TRY(poll.check());
  return Value::boolean(found);
}

Result<Value, SqlError> fn_json_has_any_key(const FunctionCall& c) { return has_keys(c, false); }
Result<Value, SqlError> fn_json_has_all_keys(const FunctionCall& c) { return has_keys(c, true); }

}  // namespace orvanta::sql::eval
