// A count of engine work under way: calls of the host's threads running
// engine code outside the host's lock, and the engine's background jobs. The
// process's exit reads it: exit() tears down the crypto library and the
// statics of every library, which such work may still be using (a host
// interpreter ends while its other threads are inside calls).
//
// Layer: common.
#pragma once

#include <atomic>

namespace orvanta {

namespace engine_work_detail {
inline std::atomic<long> g_under_way{0};
}  // namespace engine_work_detail

// Counts its lifetime as work under way.
class EngineWorkScope {
 public:
  EngineWorkScope() noexcept { engine_work_detail::g_under_way.fetch_add(1, std::memory_order_relaxed); }
  ~EngineWorkScope() { engine_work_detail::g_under_way.fetch_sub(1, std::memory_order_release); }
  EngineWorkScope(const EngineWorkScope&) = delete;
  EngineWorkScope& operator=(const EngineWorkScope&) = delete;
};

inline bool engine_work_under_way() noexcept {
  return engine_work_detail::g_under_way.load(std::memory_order_acquire) > 0;
}

}  // namespace orvanta
