// Fault injection for the core tests, through the core's fault points.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "core/fault_point.h"

namespace orvanta::testing {

// Runs `action` the `nth` (1-based) time `point` is reached on this thread;
// an action that returns an error makes that step fail with it.
inline ScopedFaultHook at_nth(std::string_view point, int nth,
                              std::function<std::optional<IoError>()> action) {
  auto count = std::make_shared<int>(0);
  return ScopedFaultHook([=](std::string_view reached) -> std::optional<IoError> {
    if (reached != point || ++*count != nth) return std::nullopt;
    return action();
  });
}

// Fails every step at `point`.
inline ScopedFaultHook always_at(std::string_view point, IoError error) {
  return ScopedFaultHook([=](std::string_view reached) -> std::optional<IoError> {
    if (reached == point) return error;
    return std::nullopt;
  });
}

// A hook that fails every step at `point` with "injected at <point>".
inline FaultHook fail_at(std::string point) {
  return [point](std::string_view hit) -> std::optional<IoError> {
    if (hit == point) return IoError::custom(IoErrorKind::Other, "injected at " + point);
    return std::nullopt;
  };
}

inline IoError injected_failure() {
  return IoError::custom(IoErrorKind::Other, "injected write failure");
}

}  // namespace orvanta::testing
