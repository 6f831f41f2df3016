/*
 * Writes JSON trees as text, builds scalar values, and reads members by checking the kind first,
 * so a missing or oddly typed one gives null instead of a failed access.
 */
#include "llm/wire_json.h"

#include "common/internal_error.h"
#include "sql/json/json_text.h"

namespace orvanta::llm {

void append_compact_json(std::string& out, const JsonValue& value) {
  if (!sql::write_json_text(value, out).has_value()) {
    unreachable("a JSON tree deeper than the JSON depth limit");
  }
}

std::string compact_json(const JsonValue& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

JsonValue json_text(std::string_view text) { return JsonValue::string(std::string(text)); }

// The digits are kept as text, so 18446744073709551615 stays exact, which a double could not hold.
JsonValue json_unsigned(std::uint64_t n) { return JsonValue::number(std::to_string(n)); }

// The pointer leads into `value` and is good only while that tree lives unchanged.
const JsonValue* json_member(const JsonValue& value, std::string_view key) {
  if (value.kind() != JsonValue::Kind::Object) return nullptr;
  return value.as_object().find(key);
}

const std::string* json_string_member(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json_member(value, key);
  if (member == nullptr || member->kind() != JsonValue::Kind::String) return nullptr;
  return &member->as_string();
}

bool is_nonempty_object(const JsonValue& value) {
  return value.kind() == JsonValue::Kind::Object && !value.as_object().empty();
}

}  // namespace orvanta::llm
