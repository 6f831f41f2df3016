// ByteLock: a one-byte mutex that spins briefly and then parks the thread.
//
// Guards short critical sections that are almost never contended (the page
// cache, the transaction manager's state). Meets the Lockable requirements, so
// std::lock_guard and std::unique_lock work with it. Not recursive.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvanta {

class ByteLock {
 public:
  ByteLock() noexcept = default;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;

  void lock() noexcept {
    std::uint8_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lock_contended();
    }
  }
  bool try_lock() noexcept {
    std::uint8_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) {
      state_.notify_one();
    }
  }

 private:
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kHeld = 1;
  static constexpr std::uint8_t kHeldWithWaiters = 2;  // someone may be parked

  void lock_contended() noexcept;

  std::atomic<std::uint8_t> state_{kFree};
};

}  // namespace orvanta
