// Forgetting atoms: the shared steps of every erasure path. On an encrypted
// region the atoms' key slots are tombstoned (synced and read back) before
// any row goes, so from that point the sealed bytes can never be opened
// again, whatever happens to the rows; the row deletes then run as one
// batch that cancellation cannot stop. On a plaintext region forgetting is a
// logical delete in one transaction.
//
// Layer: mem. Key slots are erased only under the key-lifecycle lock; the
// guard parameters are the proof that the caller holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/atoms/atom_delete.h"
#include "mem/atoms/atom_keys.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/memory_error.h"

namespace orvanta::sql::session {
class Connection;
class ExecutionResult;
struct UncancelledItem;
}  // namespace orvanta::sql::session

namespace orvanta::mem {

class LifecycleGuard;
class Memory;
struct RegionAttachment;

// What Memory::delete_atoms did: the atom rows deleted and, on an encrypted
// region, the key slots erased (empty on a plaintext region).
struct AtomDeletion {
  std::uint64_t rows_deleted = 0;
  std::vector<SlotErasure> slots_erased;
};

// One statement of a clean-up list: its SQL text and its $1..$n values.
using CleanupStatement = sql::session::UncancelledItem;

// "3, 5, 8": decimal ids joined by ", " for the IN lists of the forget and
// delete paths.
std::string join_ids_spaced(std::span<const std::int64_t> ids);

// Fails with "memory atom {} is in use by an external callback" for the
// first atom of the list that an external callback holds; pins nothing.
Result<void, MemoryError> check_atoms_not_in_use(std::span<const AtomKeyRef> bindings,
                                                 LifecycleGuard& guard);

// Tombstones every binding's key slot in one synced, read-back batch; the
// atom listeners are told after the guard releases the lock. One entry per
// erased slot, in binding order.
Result<std::vector<SlotErasure>, MemoryError> erase_atom_key_slots(
    std::span<const AtomKeyRef> bindings, LifecycleGuard& guard);

// Runs the statements, in order, as one write transaction that the cancel
// token cannot interrupt (INSERT, UPDATE and DELETE only); one result per
// statement. `under_writer`, when given, runs once the writer is held and
// before the statements; its failure is returned as it is and nothing is
// committed.
Result<std::vector<sql::session::ExecutionResult>, MemoryError> run_cleanup_batch(
    sql::session::Connection& connection, std::span<const CleanupStatement> statements,
    const std::function<Result<void, MemoryError>()>& under_writer = {});

// The deletes of atoms `ids_text` of the region (bindings, similarity
// policies and similarity ledger when `tables` has them, typed edges, atom
// rows) as one uncancelled batch, `under_writer` run as run_cleanup_batch
// runs it; the number of atom rows deleted.
Result<std::uint64_t, MemoryError> delete_atom_rows(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::string_view ids_text, ErasureTables tables = {true, true},
    const std::function<Result<void, MemoryError>()>& under_writer = {});

// The atoms a forget deletes: `ids_text` of `region_id` in `atom_table`.
struct ForgetTarget {
  std::int64_t region_id = 0;
  std::string_view atom_table;
  std::string_view ids_text;
  ErasureTables tables{true, true};
};

// The ids among the target's of the region's immutable atoms (expired ones
// included), ascending and without repeats.
Result<std::vector<std::int64_t>, MemoryError> select_immutable_ids(
    sql::session::Connection& connection, const ForgetTarget& target,
    const CancelTokenRef& cancel);

// The encrypted forget: the key bindings, the in-use check, every key
// record judged (one neither live nor erased refuses the call naming the
// store), the last cancel poll, then the writer of one uncancelled batch
// taken, the region's persisted segment key and the atoms' keys tombstoned
// under it (`after_erasure` runs then, when given), the rows deleted and
// the rest of the segment dropped. A writer refused erases nothing; keys
// erased stay erased when the deletion fails after them, and a repeated
// forget completes it. The caller holds the memory write lock.
Result<AtomDeletion, MemoryError> erase_then_delete(sql::session::Connection& connection,
                                                    const ForgetTarget& target,
                                                    const CancelTokenRef& cancel,
                                                    LifecycleGuard& guard,
                                                    const std::function<void()>& after_erasure);

// The plaintext forget: every delete in one transaction, rolled back whole
// on any error. The cancel token is polled before it begins; `before`, when
// given, runs inside the transaction before the deletes.
Result<std::uint64_t, MemoryError> delete_in_transaction(sql::session::Connection& connection,
                                                         const ForgetTarget& target,
                                                         const CancelTokenRef& cancel,
                                                         const std::function<void()>& before = {});

// delete_in_transaction of `ids` (which `target` names) from an attached
// plaintext region: the region's kept recall window drops them when it can
// be carried over the commit, else the cell is emptied (nothing of a deleted
// atom stays in memory either way).
Result<std::uint64_t, MemoryError> delete_plain_atoms(Memory& memory, sql::session::Connection& connection,
                                                      const RegionAttachment& attachment,
                                                      const ForgetTarget& target,
                                                      std::span<const std::int64_t> ids,
                                                      const CancelTokenRef& cancel);

}  // namespace orvanta::mem
