/*
 * Turns a PalixError into text in three shapes. display() puts a lower-case prefix before the raw
 * message, while debug() and debug_pretty() share the kind's name and one escaping helper, so they
 * differ in layout alone.
 */
#include "ann/palix_error.h"

#include <fmt/core.h>

namespace orvanta::ann {

namespace {

// Double-quoted with backslash escapes for quotes, backslashes and control
// characters, so a debug rendering is one unambiguous line.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

const char* palix_error_kind_name(PalixErrorKind kind) noexcept {
  switch (kind) {
    case PalixErrorKind::InvalidInput: return "InvalidInput";
    case PalixErrorKind::InvalidFormat: return "InvalidFormat";
    case PalixErrorKind::Overflow: return "Overflow";
    case PalixErrorKind::Cancelled: return "Cancelled";
  }
  // Reached just for a value outside the enumerators, such as one cast from a stray byte.
  return "InvalidInput";
}

std::string PalixError::display() const {
  switch (kind) {
    case PalixErrorKind::InvalidInput: return "invalid input: " + message;
    case PalixErrorKind::InvalidFormat: return "invalid format: " + message;
    case PalixErrorKind::Overflow: return "overflow: " + message;
    case PalixErrorKind::Cancelled: return "cancelled: " + message;
  }
  return message;
}

std::string PalixError::debug() const {
  return fmt::format("{}({})", palix_error_kind_name(kind), quoted(message));
}

std::string PalixError::debug_pretty() const {
  return fmt::format("{}(\n    {},\n)", palix_error_kind_name(kind), quoted(message));
}

}  // namespace orvanta::ann
