// PendingAtomKeys: the atom key slots a sealed write has made Live before its
// transaction commits. A write that commits keeps them; one that does not
// tombstones them again, so no key of a row that never existed stays live.
//
// Layer: mem. Slots are allocated and erased only under the key-lifecycle
// lock: the guard handed in at creation is the proof, and it must outlive
// this record. The record belongs to one operation on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "core/atom_store.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/memory_error.h"

namespace orvanta::mem {

class LifecycleGuard;

class PendingAtomKeys {
 public:
  // `guard` is present exactly when the target region is encrypted.
  PendingAtomKeys(std::size_t capacity, LifecycleGuard* guard);
  PendingAtomKeys(const PendingAtomKeys&) = delete;
  PendingAtomKeys& operator=(const PendingAtomKeys&) = delete;
  // Still armed (a failed erasure, or a write that ended without finishing):
  // tries the erasure once more and ignores its outcome.
  ~PendingAtomKeys();

  void push(std::int64_t atom_id, std::uint32_t slot, std::uint64_t generation);
  const std::vector<AtomSlotRef>& entries() const noexcept { return entries_; }

  // The atom table as it stood before the write's transaction changed it,
  // read inside that transaction (which holds the single writer, so nothing
  // commits in between) before its first insert; the first reading is kept.
  // What a cached index may be carried forward from (note_atom_table_write).
  void note_table_before(const AtomTableSnapshot& snapshot) {
    if (!table_before_ && !carry_refused_) table_before_ = snapshot;
  }
  // A trigger may change rows this write does not name, in its own commit:
  // no cached state is carried over it.
  void refuse_carry() noexcept {
    carry_refused_ = true;
    table_before_.reset();
  }
  bool carry_refused() const noexcept { return carry_refused_; }
  const std::optional<AtomTableSnapshot>& table_before() const noexcept { return table_before_; }

  // The write committed: the slots belong to its rows.
  void commit() noexcept { armed_ = false; }
  // The write failed and was rolled back: its slots are tombstoned. Returns
  // the write's error, or "{}; additionally failed to tombstone pending atom
  // keys: {}" when the erasure fails too (the record then stays armed).
  MemoryError fail(MemoryError error);

 private:
  Result<void, StorageError> erase();

  std::vector<AtomSlotRef> entries_;
  std::optional<AtomTableSnapshot> table_before_;
  bool carry_refused_ = false;
  LifecycleGuard* guard_;
  bool armed_ = true;
};

// Finishes `pending` by the outcome of its write: a success keeps the slots
// and is returned; a failure tombstones them and is returned, combined with
// the erasure's error when that fails too.
template <class T>
Result<T, MemoryError> finish_pending_atom_keys(Result<T, MemoryError> written,
                                                PendingAtomKeys& pending) {
  if (!written) return std::unexpected(pending.fail(std::move(written).error()));
  pending.commit();
  return written;
}

}  // namespace orvanta::mem
