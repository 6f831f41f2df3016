// Memory::forget and Memory::delete_atoms, with the erasure steps they share
// with the region drop and the maintenance forget.
#include "mem/lifecycle/forget.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/database_core.h"
#include "mem/atoms/atom_delete.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/remember.h"
#include "mem/atoms/stored_columns.h"
#include "mem/connection_pool.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/plain_window.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/segment_binding.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "sql/session/session.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

// Writes the ids as the body of an IN list, so 3, 7 and 9 become "3, 7, 9". The statements splice
// this text in unquoted, which works because it holds nothing but integers and separators. An
// empty span gives empty text, and so an empty list, so the callers below return or skip before
// joining no ids.
std::string join_ids_spaced(std::span<const std::int64_t> ids) {
  std::string text;
  for (std::int64_t id : ids) {
    if (!text.empty()) text += ", ";
    text += std::to_string(id);
  }
  return text;
}

// Asks the core whether any of these atoms is in use and passes its refusal on unchanged. It has
// to run before the first key is erased, because an erased key cannot be put back. With no
// bindings it passes without asking.
Result<void, MemoryError> check_atoms_not_in_use(std::span<const AtomKeyRef> bindings,
                                                 LifecycleGuard& guard) {
  if (bindings.empty()) return {};
  std::vector<std::uint64_t> ids;
  ids.reserve(bindings.size());
  // The cast keeps the bit pattern: an id of -1 would go over as 18446744073709551615.
  // erase_atom_key_slots casts the same way, so both calls name an atom by the same number.
  for (const AtomKeyRef& binding : bindings) ids.push_back(static_cast<std::uint64_t>(binding.atom_id));
  ORV_CHECK(guard.core().atoms_in_use(ids));
  return {};
}

// Erases the key slots in one call to the core, each named by atom id, slot and generation as read
// from its row, and turns the core's records into this layer's type. The rows themselves are not
// touched here; delete_atom_rows removes them.
Result<std::vector<SlotErasure>, MemoryError> erase_atom_key_slots(
    std::span<const AtomKeyRef> bindings, LifecycleGuard& guard) {
  std::vector<AtomSlotRef> items;
  items.reserve(bindings.size());
  for (const AtomKeyRef& binding : bindings)
    items.push_back({static_cast<std::uint64_t>(binding.atom_id), binding.slot, binding.generation});
  ListenerContext context = guard.context();
  const std::vector<orvanta::SlotErasure> erased =
      ORV_TRY(guard.core().erase_atom_slots(context, items));
  std::vector<SlotErasure> out;
  out.reserve(erased.size());
  for (const orvanta::SlotErasure& record : erased) out.push_back(slot_erasure_of(record));
  return out;
}

Result<std::vector<sql::session::ExecutionResult>, MemoryError> run_cleanup_batch(
    Connection& connection, std::span<const CleanupStatement> statements,
    const std::function<Result<void, MemoryError>()>& under_writer) {
  // The step's own error is kept whole (its kind picks the caller's
  // exception); the batch only learns that it failed.
  std::optional<MemoryError> step_failure;
  // Stays empty when there is no `under_writer`. Wrapping an empty function would give the batch a
  // step that throws as soon as it is called.
  std::function<Result<void, sql::SqlError>()> step;
  if (under_writer) {
    step = [&]() -> Result<void, sql::SqlError> {
      Result<void, MemoryError> done = under_writer();
      if (done) return {};
      step_failure.emplace(std::move(done).error());
      // This error only has to make the batch fail. The caller does not see it, since the kept
      // step failure is returned in its place.
      return std::unexpected(sql::SqlError(StorageError::TransactionFailed{}));
    };
  }
  auto done = connection.session_for_internal_use().execute_uncancelled_batch(statements, step);
  // Tested before `done`: after a failed step `done` holds just the substitute error, and
  // returning that would lose the real kind.
  if (step_failure) return std::unexpected(std::move(*step_failure));
  if (!done) return std::unexpected(MemoryError(std::move(done).error()));
  return std::move(*done);
}

// Deletes the atoms' rows and, as `tables` selects, their rows in the similarity tables. Each
// statement binds the region id as its one parameter.
Result<std::uint64_t, MemoryError> delete_atom_rows(
    Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::string_view ids_text, ErasureTables tables,
    const std::function<Result<void, MemoryError>()>& under_writer) {
  std::vector<CleanupStatement> statements;
  for (std::string& sql : build_atom_delete_statements(
           atom_table, ids_text, tables.similarity_policies, tables.similarity_edges))
    statements.push_back({std::move(sql), {Value::integer(region_id)}});
  const std::vector<sql::session::ExecutionResult> results =
      ORV_TRY(run_cleanup_batch(connection, statements, under_writer));
  // The count is the last statement's alone: results of 2, 5 and 3 affected rows give 3. The atom
  // delete must therefore stay last in the built list. No results, or a last one without a row
  // count, gives 0.
  const auto* affected = results.empty() ? nullptr : results.back().as_rows_affected();
  return affected != nullptr ? affected->count : 0;
}

// Finds which of the target's ids are immutable atoms of the region. An id with no row there is
// not returned, so forget leaves it among the ids to delete, where it matches nothing.
Result<std::vector<std::int64_t>, MemoryError> select_immutable_ids(Connection& connection,
                                                                    const ForgetTarget& target,
                                                                    const CancelTokenRef& cancel) {
  const Value region = Value::integer(target.region_id);
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1",
                  target.atom_table, target.ids_text),
      {&region, 1}));
  std::vector<std::int64_t> found;
  found.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    found.push_back(ORV_TRY(expect_integer(row[0])));
  }
  // Sorted because forget looks ids up with a binary search, and distinct so that none is reported
  // twice: 9, 4, 9 becomes 4, 9.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// The encrypted delete, ordered so that whatever can refuse does so while all keys still exist:
// use check, key records, cancellation, then the segment plan. Keys go before rows are committed
// as deleted. Should the row delete then fail, the rows left behind have no live key, and
// fetch_sealed_by_ids skips such rows.
Result<AtomDeletion, MemoryError> erase_then_delete(Connection& connection,
                                                    const ForgetTarget& target,
                                                    const CancelTokenRef& cancel,
                                                    LifecycleGuard& guard,
                                                    const std::function<void()>& after_erasure) {
  DatabaseCore& core = guard.core();
  const std::vector<AtomKeyRef> bindings = ORV_TRY(
      select_atom_key_slots(connection, target.region_id, target.atom_table, target.ids_text));
  ORV_CHECK(check_atoms_not_in_use(bindings, guard));
  // Every key record judged first, as the reads judge it: one that is
  // damaged, or a store that is not this database's, refuses the erasure
  // naming the store before any key goes.
  ORV_CHECK(read_atom_key_slots(core, bindings));
  // The last poll of the token in this function. Once keys begin to go, the work is carried
  // through rather than stopped halfway.
  ORV_CHECK(check_cancel(cancel));
  // Taken before the write and not undone: no cache built on these atoms may
  // outlive a delete that may land.
  core.memory_write_generation().fetch_add(1);
  SegmentRetirement segment =
      ORV_TRY(SegmentRetirement::plan(core, connection, target.region_id, target.atom_table));
  AtomDeletion deletion;
  // The keys go once the writer is held: a writer refused (another
  // transaction open, a forked process) leaves every key in place, the
  // persisted segment's too.
  const auto erase = [&]() -> Result<void, MemoryError> {
    // The segment's key goes first: if that fails, the step returns before any atom key is
    // touched.
    ORV_CHECK(segment.erase_key(guard));
    deletion.slots_erased = ORV_TRY(erase_atom_key_slots(bindings, guard));
    // Reached only when both erasures succeeded, so a caller's cache is left alone when the keys
    // were refused.
    if (after_erasure) after_erasure();
    return {};
  };
  Result<std::uint64_t, MemoryError> deleted =
      delete_atom_rows(connection, target.region_id, target.atom_table, target.ids_text,
                       target.tables, erase);
  // Runs before the delete's result is unwrapped, so the segment is finished after a failed delete
  // too. Unwrapping first would return past it.
  segment.finish(connection, guard);
  deletion.rows_deleted = ORV_TRY(std::move(deleted));
  return deletion;
}

// The plaintext delete in one transaction. The count is returned only after run_transaction
// succeeds, so a count from a failed transaction does not get out.
Result<std::uint64_t, MemoryError> delete_in_transaction(Connection& connection,
                                                         const ForgetTarget& target,
                                                         const CancelTokenRef& cancel,
                                                         const std::function<void()>& before) {
  ORV_CHECK(check_cancel(cancel));
  std::uint64_t deleted = 0;
  ORV_CHECK(run_transaction(connection, [&]() -> Result<void, MemoryError> {
    // Has to come before the delete: delete_plain_atoms uses it to read, inside the same
    // transaction, while the rows are still there.
    if (before) before();
    deleted = ORV_TRY(delete_rows_by_ids(connection, target.region_id, target.atom_table,
                                         target.ids_text, target.tables.similarity_policies,
                                         target.tables.similarity_edges));
    return {};
  }));
  return deleted;
}

// Deletes plaintext atoms and settles what becomes of the region's ANN cache. The cache is kept
// only if the delete succeeded, the window read inside the transaction gave something, and
// carrying it over worked. Every other outcome, a failed delete included, takes the cache out of
// its cell.
Result<std::uint64_t, MemoryError> delete_plain_atoms(Memory& memory, Connection& connection,
                                                      const RegionAttachment& attachment,
                                                      const ForgetTarget& target,
                                                      std::span<const std::int64_t> ids,
                                                      const CancelTokenRef& cancel) {
  std::shared_ptr<KeptWindowAppend> kept;
  const auto read_kept = [&]() {
    // Cache filling: failing it fails nothing but the carry.
    kept = read_kept_window_append(memory, connection, attachment, 1, 0, ids).value_or(nullptr);
  };
  Result<std::uint64_t, MemoryError> deleted = delete_in_transaction(connection, target, cancel, read_kept);
  // The delete's success is tested first, so that a window without these atoms is not carried over
  // when the rows may still be there.
  if (deleted && kept != nullptr && carry_kept_window(memory, attachment, *kept)) return deleted;
  std::unique_ptr<AnnCacheState> dropped = PendingSlot::take(*attachment.ann_cell);
  return deleted;
}

namespace {

// Both table flags are set, so an attached region loses its similarity policies and edges along
// with the atoms.
ForgetTarget target_of(const RegionAttachment& attachment, std::string_view ids_text) {
  return ForgetTarget{attachment.region_id, attachment.atom_table, ids_text, {true, true}};
}

// The encrypted delete of an attached region: its ANN cache goes with the keys.
Result<AtomDeletion, MemoryError> delete_sealed(Connection& connection,
                                                const RegionAttachment& attachment,
                                                std::string_view ids_text,
                                                const CancelTokenRef& cancel,
                                                LifecycleGuard& guard) {
  // Declared outside the callback so that the cache taken there is destroyed when this function
  // returns, not in the middle of the batch while the writer is held.
  std::unique_ptr<AnnCacheState> dropped;
  return erase_then_delete(connection, target_of(attachment, ids_text), cancel, guard,
                           [&]() { dropped = PendingSlot::take(*attachment.ann_cell); });
}

// No keys exist for a plaintext region, so `slots_erased` keeps its default and only the row count
// is filled in.
Result<AtomDeletion, MemoryError> delete_plain(Memory& memory, Connection& connection,
                                               const RegionAttachment& attachment,
                                               std::span<const std::int64_t> ids,
                                               std::string_view ids_text,
                                               const CancelTokenRef& cancel) {
  AtomDeletion deletion;
  deletion.rows_deleted = ORV_TRY(
      delete_plain_atoms(memory, connection, attachment, target_of(attachment, ids_text), ids, cancel));
  return deletion;
}

}  // namespace

// Deletes the given ids whether or not they are immutable; sparing immutable atoms is left to the
// caller, as forget does. The attachment may have been read before the guard was taken, so it is
// revalidated here under the guard.
Result<AtomDeletion, MemoryError> Memory::delete_atoms(std::string_view region,
                                                       const RegionAttachment& attachment,
                                                       std::span<const std::int64_t> ids,
                                                       const CancelTokenRef& cancel) {
  if (ids.empty()) return AtomDeletion{};  // nothing to select, erase or delete
  const std::string name = fold_region_name(region);
  // The guard comes first, then the write lock, and both are held to the end. Code taking the two
  // in the opposite order could deadlock with this.
  LifecycleGuard guard(core_);
  std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
  const std::string ids_text = join_ids_spaced(ids);
  // The lambda bounds the lease: the connection is back in the pool before the error handling
  // below runs, on every return path.
  Result<AtomDeletion, MemoryError> deleted = [&]() -> Result<AtomDeletion, MemoryError> {
    PooledConnection leased = ORV_TRY(lease_connection());
    sql::session::Connection& connection = *leased;
    ORV_CHECK(revalidate_region(connection, attachment, name, false));
    if (attachment.encrypted())
      return delete_sealed(connection, attachment, ids_text, cancel, guard);
    return delete_plain(*this, connection, attachment, ids, ids_text, cancel);
  }();
  if (!deleted) {
    MemoryError error = settle_cancelled(std::move(deleted).error(), cancel);
    // The guard is still held here, hence the deferring form, which is given the guard. forget
    // calls the direct form after this function has released it.
    defer_detach_on_missing(*this, name, attachment.region_id, error, guard);
    return std::unexpected(std::move(error));
  }
  return deleted;
}

// Works in two phases: find the immutable ids, then delete the rest. For ids 1, 2, 3 with 2
// immutable, 1 and 3 are deleted and 2 is reported as skipped; with `force` all three are deleted
// and none is skipped. Empty ids still check the region and give a receipt of zero rows.
Result<ErasureReceipt, MemoryError> Memory::forget(std::string_view region,
                                                   std::span<const std::int64_t> ids, bool force) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  std::vector<std::int64_t> remaining(ids.begin(), ids.end());
  std::vector<std::int64_t> skipped;
  {
    // Limited to this block, since delete_atoms takes a guard of its own. The region can change
    // between the two, which is why delete_atoms revalidates it again.
    LifecycleGuard guard(core_);
    Result<void, MemoryError> checked = [&]() -> Result<void, MemoryError> {
      PooledConnection leased = ORV_TRY(lease_connection());
      sql::session::Connection& connection = *leased;
      ORV_CHECK(revalidate_region(connection, attachment, name, false));
      // The region has been checked by now even when there is nothing to look up. Returning here
      // also keeps an empty IN list out of the select.
      if (force || remaining.empty()) return {};
      const std::string ids_text = join_ids_spaced(remaining);
      skipped = ORV_TRY(select_immutable_ids(connection, target_of(attachment, ids_text), cancel));
      return {};
    }();
    if (!checked) {
      MemoryError error = settle_cancelled(std::move(checked).error(), cancel);
      defer_detach_on_missing(*this, name, attachment.region_id, error, guard);
      return std::unexpected(std::move(error));
    }
  }
  ORV_CHECK(check_cancel(cancel));
  // Relies on `skipped` being sorted. The ids that stay keep the caller's order, and each repeat
  // of an immutable id is removed.
  std::erase_if(remaining, [&](std::int64_t id) {
    return std::binary_search(skipped.begin(), skipped.end(), id);
  });
  AtomDeletion deletion;
  // When all ids were immutable the delete is passed over, and the receipt shows zero rows with
  // the skipped ids.
  if (!remaining.empty()) {
    Result<AtomDeletion, MemoryError> deleted = delete_atoms(name, attachment, remaining, cancel);
    if (!deleted) {
      detach_on_missing(*this, name, attachment.region_id, deleted.error());
      return std::unexpected(std::move(deleted).error());
    }
    deletion = std::move(*deleted);
  }
  // `rows_deleted` counts rows, not requested ids: asking for 1, 3 and an absent 99 reports 2, and
  // 99 is not listed as skipped.
  return make_erasure_receipt(attachment.encrypted(), deletion.rows_deleted,
                              std::move(deletion.slots_erased), std::move(skipped));
}

}  // namespace orvanta::mem
