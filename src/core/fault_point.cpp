/*
 * Keeps one hook per thread and asks it at each fault point; every guard saves the hook it
 * displaced, so nested guards must end in reverse order.
 */
#include "core/fault_point.h"

#include <utility>

namespace orvanta {
namespace {

thread_local FaultHook current_hook;

}  // namespace

ScopedFaultHook::ScopedFaultHook(FaultHook hook)
    : previous_(std::exchange(current_hook, std::move(hook))) {}

ScopedFaultHook::~ScopedFaultHook() { current_hook = std::move(previous_); }

Result<void, IoError> fault_point(std::string_view point) {
  if (!current_hook) return {};
  if (auto error = current_hook(point)) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace orvanta
