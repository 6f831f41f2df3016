// BuildStop (layer ann): the flag a palix build polls to end early. Another
// thread sets it (it is a cancel token's own flag); the build then returns
// the Cancelled error and no index. Polled between the build's steps, before
// each cell's and each point's task and before each insertion of a
// construction pass, so a stop is seen within one such unit of work.
#pragma once

#include <atomic>

namespace orvanta::ann {

using BuildStop = std::atomic<bool>;

// Null: the build runs to its end.
inline bool stop_requested(const BuildStop* stop) noexcept {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

}  // namespace orvanta::ann
