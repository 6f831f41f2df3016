// CancelToken: a shared stop flag that another thread trips to end the work of
// a transaction. Storage code only reads it; once set it stays set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvanta {

struct CancelToken {
  std::atomic<std::uint8_t> flag{0};  // 0 until tripped; never reset

  void trip() noexcept { flag.store(1, std::memory_order_release); }
  bool tripped() const noexcept { return flag.load(std::memory_order_acquire) != 0; }
};

using CancelTokenRef = std::shared_ptr<CancelToken>;

// True when a token is attached and tripped.
inline bool cancel_requested(const CancelTokenRef& token) noexcept {
  return token != nullptr && token->tripped();
}

}  // namespace orvanta
