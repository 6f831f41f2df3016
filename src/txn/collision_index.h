// NamedTableCollisionIndex: the names of the committed named-table tree that
// share a directory hash (transaction layer).
//
// The commit slot's directory is keyed by the low 32 bits of a name's hash, so
// two names with one hash cannot both be resolved through it. The index is
// built at most once per open database, under its own lock, from the committed
// named-table tree; creating and renaming refuse new collisions, so later
// commits cannot add one. A failed build leaves it absent for the next try.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "buffer/byte_lock.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class TxnManager;

class NamedTableCollisionIndex {
 public:
  using Collisions = std::unordered_map<std::uint32_t, std::pair<std::string, std::string>>;

  // Builds the index when absent, then refuses `name` when its hash is shared
  // (NamedTableHashCollision naming the other name).
  Result<void, StorageError> get_or_init(TxnManager& manager, std::string_view name,
                                         const CancelTokenRef& token);

  // Builds the index from `names` when it is still absent (the table listing
  // walks the tree anyway). Call with the lock held through `lock()`.
  ByteLock& lock() noexcept { return lock_; }
  bool built() const noexcept { return built_.load(std::memory_order_acquire); }
  void install(Collisions collisions);

  // Records names into a collision map under construction.
  class Builder {
   public:
    void add(std::string_view name);
    Collisions finish() { return std::move(collisions_); }

   private:
    std::unordered_map<std::uint32_t, std::string> first_;
    Collisions collisions_;
  };

 private:
  Result<Collisions, StorageError> build(TxnManager& manager, const CancelTokenRef& token);

  ByteLock lock_;
  std::atomic<bool> built_{false};
  Collisions collisions_;  // written once under lock_, read after built_
};

}  // namespace orvanta
