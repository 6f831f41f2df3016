/*
 * Finds and rewrites U+0000 in JSON values through two recursive walks of the same shape.
 * json_holds_nul stops at the first hit and builds nothing, while storable_json returns a
 * rewritten value and leaves its input unchanged.
 */
#include "ai/graph/storable_json.h"

#include <string>

#include "sql/json/json_value.h"

namespace orvanta::ai {
namespace {

using sql::JsonObject;
using sql::JsonValue;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string storable_text(std::string_view text) {
  std::string out;
  // Each U+0000 grows from one character to six, so the spare 8 cover one of them without another
  // allocation; more just let the string grow. A three-character text with one in the middle
  // becomes eight characters.
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\0') {
      out += kStoredNul;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Both walks recurse once per container level: no tree is nested deeper than
// the JSON readers and writers allow (kJsonMaxDepth).
bool json_holds_nul(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::String: return has_nul(value.as_string());
    case JsonValue::Kind::Array:
      for (const JsonValue& item : value.as_array()) {
        if (json_holds_nul(item)) return true;
      }
      return false;
    case JsonValue::Kind::Object:
      for (const sql::JsonMember& member : value.as_object()) {
        if (has_nul(member.key) || json_holds_nul(member.value)) return true;
      }
      return false;
    // Numbers, booleans and null carry no text.
    default: return false;
  }
}

JsonValue storable_json(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::String:
      return has_nul(value.as_string()) ? JsonValue::string(storable_text(value.as_string())) : value;
    case JsonValue::Kind::Array: {
      JsonValue::Array items;
      items.reserve(value.as_array().size());
      for (const JsonValue& item : value.as_array()) items.push_back(storable_json(item));
      return JsonValue::array(std::move(items));
    }
    case JsonValue::Kind::Object: {
      JsonObject::Members members;
      members.reserve(value.as_object().size());
      for (const sql::JsonMember& member : value.as_object()) {
        members.push_back({has_nul(member.key) ? storable_text(member.key) : member.key, storable_json(member.value)});
      }
      // Rewriting a key changes its bytes and length, and so possibly its place among the members
      // or its difference from another key. The object is therefore rebuilt from unsorted members
      // instead of keeping the old order.
      return JsonValue::object(JsonObject::from_unsorted(std::move(members)));
    }
    default: return value;
  }
}

}  // namespace orvanta::ai
