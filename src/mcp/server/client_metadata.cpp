/*
 * Validates the shape of what a client declares about itself, by kind checks on the parsed JSON
 * and character checks on extension keys, without changing or keeping anything. The capabilities
 * check stops at the first malformed member. Extension keys pass through a chain of helpers: split
 * at the slash, then prefix labels, then name.
 */
#include "mcp/server/client_metadata.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "mcp/server/json_members.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;
using Kind = JsonValue::Kind;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_letter(c) || ascii_digit(c); }

// A dot-separated label of the prefix: a letter first, a letter or digit
// last, letters, digits and '-' between.
bool prefix_label(std::string_view label) {
  // The empty test has to come first, since front() and back() of an empty view are undefined.
  if (label.empty() || !ascii_letter(label.front()) || !ascii_alnum(label.back())) return false;
  for (char c : label)
    if (!ascii_alnum(c) && c != '-') return false;
  return true;
}

bool extension_prefix(std::string_view prefix) {
  if (prefix.empty()) return false;
  // Walks the labels between dots: "com.example" checks "com", then "example". A doubled or
  // trailing dot, as in "a..b" or "a.", yields an empty label and is refused.
  for (std::size_t start = 0;;) {
    const std::size_t dot = prefix.find('.', start);
    // For the last label dot is npos, and dot - start is still a huge count that substr clamps to
    // the end of the prefix.
    if (!prefix_label(prefix.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Looser than a prefix label: a digit may come first, and '.' and '_' are allowed inside, so
// "2d_view" passes while "-x" and an empty name fail.
bool extension_name(std::string_view name) {
  if (name.empty() || !ascii_alnum(name.front()) || !ascii_alnum(name.back())) return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// "prefix/name", split at the first '/'.
bool extension_identifier(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  // Any later '/' lands in the name, whose character check refuses it: "a/b/c" fails.
  return extension_prefix(key.substr(0, slash)) && extension_name(key.substr(slash + 1));
}

// An object whose member values are all objects.
bool object_of_objects(const JsonValue& value) {
  if (value.kind() != Kind::Object) return false;
  for (const sql::JsonMember& m : value.as_object())
    if (m.value.kind() != Kind::Object) return false;
  return true;
}

// An optional object whose listed members are optional objects.
bool object_with_object_members(const JsonValue* value,
                                std::initializer_list<std::string_view> keys) {
  // An absent capability is fine, but one present as JSON null is not an object and fails.
  if (value == nullptr) return true;
  if (value->kind() != Kind::Object) return false;
  for (std::string_view key : keys)
    if (!json_absent_or(value->as_object().find(key), Kind::Object)) return false;
  return true;
}

}  // namespace

bool parse_client_capabilities(const sql::JsonObject& capabilities) {
  if (!json_absent_or(capabilities.find("roots"), Kind::Object)) return false;
  if (!object_with_object_members(capabilities.find("sampling"), {"context", "tools"}))
    return false;
  if (!object_with_object_members(capabilities.find("elicitation"), {"form", "url"})) return false;
  if (const JsonValue* experimental = capabilities.find("experimental"))
    if (!object_of_objects(*experimental)) return false;
  if (const JsonValue* extensions = capabilities.find("extensions")) {
    if (!object_of_objects(*extensions)) return false;
    // Experimental keys are free; extension keys must also be prefixed identifiers, so a plain
    // "foo" is refused here.
    for (const sql::JsonMember& m : extensions->as_object())
      if (!extension_identifier(m.key)) return false;
  }
  return true;
}

std::optional<LogLevel> parse_log_level(const sql::JsonValue& value) {
  // The order must match LogLevel, because the index is cast straight to the enum: "warning" is at
  // index 3, which is LogLevel::Warning.
  static constexpr std::array<std::string_view, 8> kNames = {
      "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  if (value.kind() != Kind::String) return std::nullopt;
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (value.as_string() == kNames[i]) return static_cast<LogLevel>(i);
  return std::nullopt;
}

}  // namespace orvanta::mcp
