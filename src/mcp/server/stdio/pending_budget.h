// PendingBudget: the bytes of accepted request frames of one connection not
// yet finished by the worker.
//
// Layer: mcp (server/stdio). The reader charges a frame's length before it
// queues the request; the worker (or the reader, for a refusal) gives it
// back. The mutex guards one sum at a time and is never held with another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace orvanta::mcp {

struct PendingBudget {
 public:
  static constexpr std::uint64_t kDefaultLimit = 33554432;  // 32 MiB

  explicit PendingBudget(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}

  // Adds `bytes` when the sum neither overflows nor passes the limit.
  bool try_charge(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > limit_ || used_ > limit_ - bytes) return false;
    used_ += bytes;
    return true;
  }
  // Gives `bytes` back, never below 0.
  void release(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    used_ = bytes > used_ ? 0 : used_ - bytes;
  }
  std::uint64_t used() const {
    std::lock_guard lock(mutex_);
    return used_;
  }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  mutable std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

using PendingBudgetRef = std::shared_ptr<PendingBudget>;

}  // namespace orvanta::mcp
