// Small JSON helpers shared by the wires: building members and reading
// members of provider replies that may be missing or oddly typed.
//
// Layer: llm.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/json/json_value.h"

namespace orvanta::llm {

using sql::JsonObject;
using sql::JsonValue;

// Compact text (no white space, members in ascending key order). Trees are
// never deeper than the JSON depth limit, so this cannot fail.
std::string compact_json(const JsonValue& value);
void append_compact_json(std::string& out, const JsonValue& value);

JsonValue json_text(std::string_view text);
JsonValue json_unsigned(std::uint64_t n);

// The member `key` of an object; null for a missing member or a non-object.
const JsonValue* json_member(const JsonValue& value, std::string_view key);
// The member when it is a string; null otherwise.
const std::string* json_string_member(const JsonValue& value, std::string_view key);

// True for an object with at least one member.
bool is_nonempty_object(const JsonValue& value);

// Follows JSON string literals through text fed one byte at a time, for the
// scans that look for JSON inside a model's prose: a double quote opens a
// string, a backslash inside one escapes the next byte, an unescaped double
// quote closes it.
class JsonStringTracker {
 public:
  // True when the byte belongs to a string literal, its quotes included.
  bool consume(char c) noexcept {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return true;
    }
    in_string_ = c == '"';
    return in_string_;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace orvanta::llm
