#include "buffer/byte_lock.h"

namespace orvanta {

namespace {
// Long enough to ride out a holder that is copying a reference or two, short
// enough not to burn a core when the holder was descheduled.
constexpr int kSpinRounds = 100;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

void ByteLock::lock_contended() noexcept {
  for (int i = 0; i < kSpinRounds; ++i) {
    std::uint8_t observed = state_.load(std::memory_order_relaxed);
    if (observed == kFree && try_lock()) return;
    cpu_relax();
  }
  // Announce a waiter, then park until the holder releases. Exchanging in
  // kHeldWithWaiters (rather than kHeld) keeps the next unlock waking someone
  // while others may still be parked.
  while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
    state_.wait(kHeldWithWaiters, std::memory_order_relaxed);
  }
}

}  // namespace orvanta
