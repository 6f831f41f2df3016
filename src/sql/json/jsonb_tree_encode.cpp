// JSONB straight from a tree, for writers that would otherwise hand the
// column the tree's compact text to parse: the same bytes, without the text.
#include <cstring>

#include "sql/json/jsonb.h"
#include "sql/value/utf8.h"

namespace orvanta::sql {
namespace {

// A number text JSON's grammar allows: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_lexeme(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// Text that the JSON reader gives back byte for byte from its written form
// and that a JSONB document may hold: well-formed UTF-8 without U+0000.
bool round_trip_text(std::string_view s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  return std::memchr(s.data(), 0, s.size()) == nullptr && is_valid_utf8({bytes, s.size()});
}

// Whether the compact text of `v` reads back as `v` itself.
bool reads_back_unchanged(const JsonValue& v, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool: return true;
    case JsonValue::Kind::Number: return json_number_lexeme(v.number_text());
    case JsonValue::Kind::String: return round_trip_text(v.as_string());
    case JsonValue::Kind::Array:
      if (depth >= kJsonMaxDepth) return false;
      for (const JsonValue& item : v.as_array()) {
        if (!reads_back_unchanged(item, depth + 1)) return false;
      }
      return true;
    case JsonValue::Kind::Object: {
      if (depth >= kJsonMaxDepth) return false;
      const std::string* previous = nullptr;
      for (const JsonMember& m : v.as_object()) {
        // The reader sorts members and keeps the last of equal keys.
        if (previous != nullptr && !(*previous < m.key)) return false;
        if (!round_trip_text(m.key) || !reads_back_unchanged(m.value, depth + 1)) return false;
        previous = &m.key;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Bytes> jsonb_of_compact_text(const JsonValue& tree) {
  if (!reads_back_unchanged(tree, 0)) return std::nullopt;
  CancelPoll none;
  Bytes out;
  if (!jsonb_encode(tree, out, none)) return std::nullopt;
  return out;
}

}  // namespace orvanta::sql
