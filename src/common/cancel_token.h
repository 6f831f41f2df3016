// CancelToken: a shared stop flag that another thread trips to end the work of
// a transaction. Storage code only reads it; once set it stays set.
#pragma once

#include <atomic>
#include <memory>

namespace orvanta {

struct CancelToken {
  // False until tripped; never reset. A plain atomic bool, so that the SQL
  // layer's value and row loops poll this very flag (sql::CancelFlag).
  std::atomic<bool> flag{false};

  void trip() noexcept { flag.store(true, std::memory_order_release); }
  bool tripped() const noexcept { return flag.load(std::memory_order_acquire); }
};

using CancelTokenRef = std::shared_ptr<CancelToken>;

// True when a token is attached and tripped.
inline bool cancel_requested(const CancelTokenRef& token) noexcept {
  return token != nullptr && token->tripped();
}

}  // namespace orvanta
