// Identifier helpers used by every layer that resolves names. SQL names are
// matched after ASCII case folding only: bytes outside 'A'..'Z' never change.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// A name lower-cased with ascii_lowercase: it borrows the caller's bytes when
// they hold no ASCII upper-case letter, so the caller's string must outlive it
// in that case.
class LoweredName {
 public:
  explicit LoweredName(std::string_view borrowed) : borrowed_(borrowed) {}
  explicit LoweredName(std::string owned) : owned_(std::move(owned)), copied_(true) {}

  std::string_view view() const noexcept { return copied_ ? std::string_view(owned_) : borrowed_; }
  bool copied() const noexcept { return copied_; }
  std::string to_string() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }

 private:
  std::string_view borrowed_;
  std::string owned_;
  bool copied_ = false;
};

// The name with exactly the bytes 'A'..'Z' lower-cased; copies only when one is
// present.
LoweredName ascii_lowercase(std::string_view name);

// ASCII case-insensitive equality. Callers compare lengths first; unequal
// lengths are simply unequal.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace orvanta
