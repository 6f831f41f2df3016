// Small helpers shared by the page-layer tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/internal_error.h"

namespace orvanta::test {

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The message of the InternalError `fn` throws, or "" when it throws none.
inline std::string internal_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const InternalError& e) {
    return e.message;
  }
  return "";
}

inline std::string unreachable_text(std::string_view what) {
  return std::string(kInternalErrorPrefix) + std::string(what);
}

}  // namespace orvanta::test
