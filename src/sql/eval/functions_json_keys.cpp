// Key existence in a JSON or JSONB document, for the functions and the
// operators `?`, `?|`, `?&`.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "sql/eval/function_call.h"
#include "sql/eval/json_keys.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"
#include "sql/json/jsonb.h"

namespace orvanta::sql::eval {
namespace {

// The top-level element of JSONB bytes tested without decoding it.
Result<bool, SqlError> jsonb_has_key(std::span<const std::uint8_t> bytes, std::string_view key,
                                     CancelPoll& poll) {
  const JsonbHeader top = ORV_TRY(jsonb_read_header(bytes));
  // For an object the key is compared with member names, for an array with its string elements; a
  // top-level scalar answers false, even a string equal to the key.
  if (top.type == kJsonbObject) return ORV_TRY(jsonb_object_field(bytes, key, poll)).has_value();
  if (top.type != kJsonbArray) return false;
  // The walk is bounded by the length in the top header and not by the size of the span, so bytes
  // behind the document are not taken for elements.
  const std::size_t end = top.total();
  for (std::size_t at = top.header_len; at < end;) {
    ORV_TRY(poll.poll());
    // Elements lie back to back, each with its own header, and the subspan ends where the array
    // does.
    const JsonbHeader h = ORV_TRY(jsonb_read_header(bytes.subspan(at, end - at)));
    const auto payload = bytes.subspan(at + h.header_len, static_cast<std::size_t>(h.payload_len));
    // Just string elements can match, so the key '1' does not find the number 1.
    if (h.type == kJsonbString &&
        ORV_TRY(json_bytes_equal({reinterpret_cast<const char*>(payload.data()), payload.size()}, key, poll))) {
      return true;
    }
    // The step covers header and payload together, so a nested container is passed over whole and
    // its contents are not searched. An element at offset 1 with a 1-byte header and a 3-byte
    // payload puts the next one at offset 5.
    at += h.total();
  }
  return false;
}

}  // namespace

// Turns a key argument into a list that keeps order and duplicates; object_from_lists relies on
// the order to pair names with values.
Result<std::vector<std::string>, SqlError> json_key_list(const Value& keys, CancelPoll& poll) {
  std::vector<std::string> out;
  // A lone TEXT is one key and is not parsed as JSON: '["a"]' is a single key of five characters.
  if (keys.is(TypeTag::Text)) {
    out.emplace_back(keys.as_text());
    return out;
  }
  if (keys.is(TypeTag::Array)) {
    for (const Value& v : keys.as_array()) {
      ORV_TRY(poll.poll());
      // A NULL element is not TEXT either, so it fails the whole list instead of being skipped.
      if (!v.is(TypeTag::Text)) return std::unexpected(SqlError::InvalidValue{"array elements must be strings"});
      out.emplace_back(v.as_text());
    }
    return out;
  }
  // Other types are turned away before decoding, so they give a type mismatch and not a decoding
  // error.
  if (!keys.is(TypeTag::Json) && !keys.is(TypeTag::Jsonb)) {
    return std::unexpected(type_mismatch("TEXT array or JSON array", keys));
  }
  const JsonValue tree = ORV_TRY(json_from_sql_value(keys, poll));
  if (tree.kind() != JsonValue::Kind::Array) return std::unexpected(SqlError::InvalidValue{"expected JSON text array"});
  for (const JsonValue& v : tree.as_array()) {
    ORV_TRY(poll.poll());
    if (v.kind() != JsonValue::Kind::String) return std::unexpected(SqlError::InvalidValue{"array elements must be strings"});
    out.push_back(ORV_TRY(json_string_from_bytes(v.as_string(), poll)));
  }
  return out;
}

namespace {

// ANY (all = false) stops at the first member; ALL at the first non-member.
Result<Value, SqlError> has_keys(const Value& document, const Value& keys, bool all,
                                 const CancelFlag* interrupt) {
  CancelPoll poll(interrupt);
  ORV_TRY(poll.check());
  const JsonValue doc = ORV_TRY(json_from_sql_value(document, poll));
  const std::vector<std::string> list = ORV_TRY(json_key_list(keys, poll));
  // Starts at the answer for an empty list: ANY of no keys is false, ALL of no keys is true.
  bool answer = all;
  // A document that is not an object has no members, so one listed key is enough for false in both
  // modes. An empty list takes the else branch whatever the document is, and as_object() is not
  // reached because the loop has no turns.
  if (!list.empty() && doc.kind() != JsonValue::Kind::Object) {
    answer = false;
  } else {
    for (const std::string& key : list) {
      ORV_TRY(poll.poll());
      const bool member = doc.as_object().find(key) != nullptr;
      // One test serves both modes. For ALL with keys a and b on {"a":1}, a is a member and the
      // loop goes on; b is not, so the answer becomes false and the loop ends.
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

Result<Value, SqlError> json_has_key(const Value& document, const Value& key,
                                     const CancelFlag* interrupt) {
  CancelPoll poll(interrupt);
  ORV_TRY(poll.check());
  // The key's type is tested first, so a wrong type is reported without decoding the document.
  if (!key.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT key", key));
  const std::string_view k = key.as_text();
  bool found = false;
  if (document.is(TypeTag::Jsonb)) {
    found = ORV_TRY(jsonb_has_key(document.shared_bytes(), k, poll));
  } else {
    const JsonValue doc = ORV_TRY(json_from_sql_value(document, poll));
    if (doc.kind() == JsonValue::Kind::Object) {
      found = doc.as_object().find(k) != nullptr;
    } else if (doc.kind() == JsonValue::Kind::Array) {
      for (const JsonValue& v : doc.as_array()) {
        ORV_TRY(poll.poll());
        // Must agree with jsonb_has_key, which answers the same question for JSONB: string
        // elements of the top level count, numbers and nested values do not.
        if (v.kind() == JsonValue::Kind::String && v.as_string() == k) {
          found = true;
          break;
        }
      }
    }
  }
  ORV_TRY(poll.check());
  return Value::boolean(found);
}

Result<Value, SqlError> json_has_any_key(const Value& document, const Value& keys,
                                         const CancelFlag* interrupt) {
  return has_keys(document, keys, false, interrupt);
}

Result<Value, SqlError> json_has_all_keys(const Value& document, const Value& keys,
                                          const CancelFlag* interrupt) {
  return has_keys(document, keys, true, interrupt);
}

Result<Value, SqlError> fn_json_has_key(const FunctionCall& c) {
  // The interrupt flag is handed on because json_has_key sets up a poll of its own.
  return json_has_key(c.args[0], c.args[1], c.env.scope.interrupt);
}
Result<Value, SqlError> fn_json_has_any_key(const FunctionCall& c) {
  return json_has_any_key(c.args[0], c.args[1], c.env.scope.interrupt);
}
Result<Value, SqlError> fn_json_has_all_keys(const FunctionCall& c) {
  return json_has_all_keys(c.args[0], c.args[1], c.env.scope.interrupt);
}

}  // namespace orvanta::sql::eval
