/*
 * Renders a Value as its variant name followed by its content, for diagnostics. value_debug_string
 * picks the form by tag: text and JSON go through the quoting helper, blobs are listed byte by
 * byte, and other non-NULL kinds use their display text.
 */
#include "sql/value/value_debug.h"

#include <iterator>

#include <fmt/core.h>

#include "sql/value/value.h"

namespace orvanta::sql {

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // Escaping the backslash too keeps a literal \x09 in the text distinct from an escaped tab.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The unsigned casts matter where char is signed: UTF-8 bytes from 0x80 up would otherwise
      // be negative and be escaped as control bytes.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

const char* type_tag_variant(TypeTag tag) noexcept {
  switch (tag) {
#define ORV_TAG_VARIANT(variant, tag, code, name) \
  case TypeTag::variant: return #variant;
    ORV_SQL_TYPES(ORV_TAG_VARIANT)
#undef ORV_TAG_VARIANT
  }
  return "?";
}

std::string value_debug_string(const Value& value) {
  std::string out;
  switch (value.tag()) {
    case TypeTag::Null: return "Null";
    case TypeTag::Text:
    case TypeTag::Json:
      out = type_tag_variant(value.tag());
      out += '(';
      append_debug_quoted(out, value.tag() == TypeTag::Text ? value.as_text() : value.as_json());
      out += ')';
      return out;
    case TypeTag::Blob: {
      out = "Blob([";
      bool first = true;
      for (std::uint8_t b : value.as_blob()) {
        if (!first) out += ", ";
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", b);
      }
      out += "])";
      return out;
    }
    default:
      return fmt::format("{}({})", type_tag_variant(value.tag()), value.to_display());
  }
}

}  // namespace orvanta::sql
