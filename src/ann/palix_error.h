// PalixError: the one error type of the palix index (layer ann).
//
// Kinds: InvalidInput (a caller's data or parameter breaks a rule),
// InvalidFormat (persisted or assembled parts are inconsistent), Overflow (a
// count beyond the u32 identifier space, or an allocation that cannot be made),
// Cancelled (a build stopped by its caller's flag; never without one).
// Broken internal invariants are not PalixErrors: they go through unreachable().
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace orvanta::ann {

enum class PalixErrorKind : std::uint8_t {
  InvalidInput = 0,
  InvalidFormat = 1,
  Overflow = 2,
  Cancelled = 3,
};

struct PalixError {
  PalixErrorKind kind;
  std::string message;

  static PalixError invalid_input(std::string text) {
    return {PalixErrorKind::InvalidInput, std::move(text)};
  }
  static PalixError invalid_format(std::string text) {
    return {PalixErrorKind::InvalidFormat, std::move(text)};
  }
  static PalixError overflow(std::string text) {
    return {PalixErrorKind::Overflow, std::move(text)};
  }
  static PalixError cancelled() { return {PalixErrorKind::Cancelled, "the build was stopped"}; }

  // "invalid input: ...", "invalid format: ...", "overflow: ...", "cancelled: ...".
  std::string display() const;
  // InvalidInput("text") with the text quoted and escaped.
  std::string debug() const;
  // The same with the quoted text on its own indented line, then a comma.
  std::string debug_pretty() const;

  bool operator==(const PalixError&) const = default;
};

// The kind's name as the debug form spells it.
const char* palix_error_kind_name(PalixErrorKind kind) noexcept;

}  // namespace orvanta::ann
