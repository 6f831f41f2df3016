// MemoryMaintenance's atom operations by id: fetch, forget and verify, each
// run on the stored rows and key stores of a region resolved by name under
// the key-lifecycle lock, with the helpers the memory engine's own forget,
// verify and fetch use.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/forget.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle/verify.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::session::Connection;

namespace {

// Borrows the key from `region`, so the pointer is good only while that region lives. Null means a
// plaintext region, but also an encrypted one resolved for its key binding alone.
const SecretKey32* wrap_key_of(const MaintenanceRegion& region) {
  return region.atom_wrap_key ? &*region.atom_wrap_key : nullptr;
}

// Runs `work` on the region named `region` under the key-lifecycle lock:
// the token is polled before the lock and again once the region is
// resolved; an error found with the token tripped is the cancellation.
template <class T, class Work>
Result<T, MemoryError> on_region(const std::shared_ptr<DatabaseCore>& core,
                                 std::string_view region, RegionKeyUse use,
                                 const CancelTokenRef& cancel, Work&& work) {
  // The steps run inside a lambda so that each early return lands in `done`, and one place below
  // can turn an error into the cancellation.
  Result<T, MemoryError> done = [&]() -> Result<T, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    const std::string name = fold_region_name(region);
    // Taken before the connection opens and destroyed after it closes, so the lock covers
    // resolving the region and all of `work`.
    LifecycleGuard guard(core);
    Connection connection = ORV_TRY(open_connection(core));
    MaintenanceRegion resolved =
        ORV_TRY(resolve_maintenance_region(*core, connection, name, use));
    ORV_CHECK(check_cancel(cancel));
    return work(connection, resolved, guard);
  }();
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  return done;
}

}  // namespace

// The key pointer alone picks the path: null reads the table as plaintext rows. A caller with ids
// in an encrypted region must therefore resolve it for its content key first.
Result<AtomMap, MemoryError> MemoryMaintenance::fetch_rows_by_ids(
    DatabaseCore& core, Connection& connection, std::int64_t region_id,
    std::string_view atom_table, const SecretKey32* atom_wrap_key,
    std::span<const std::int64_t> ids, const CancelTokenRef& cancel) {
  if (atom_wrap_key != nullptr)
    return fetch_sealed_by_ids(connection, core, atom_table, region_id, atom_wrap_key->span(),
                               ids, cancel);
  return fetch_plain_by_ids(connection, atom_table, region_id, ids, cancel);
}

Result<std::vector<std::optional<UnsealedAtom>>, MemoryError> MemoryMaintenance::fetch_by_ids(
    std::string_view region, std::span<const std::int64_t> ids) {
  // Repeated ids are refused before any lock or connection is taken.
  ORV_CHECK(check_unique_ids(ids));
  const CancelTokenRef cancel = core_->current_cancel_token();
  AtomMap fetched = ORV_TRY(on_region<AtomMap>(
      core_, region, RegionKeyUse::ContentKey, cancel,
      [&](Connection& connection, const MaintenanceRegion& resolved,
          LifecycleGuard&) -> Result<AtomMap, MemoryError> {
        return fetch_rows_by_ids(*core_, connection, resolved.row.id, resolved.atom_table,
                                 wrap_key_of(resolved), ids, cancel);
      }));
  ORV_CHECK(check_cancel(cancel));  // a read finished after the trip is not handed out
  std::vector<std::optional<UnsealedAtom>> ordered = order_by_requested_ids(ids, fetched);
  // Charged once on_region has returned, so the key-lifecycle lock is no longer held, and only for
  // atoms that are really handed out.
  ORV_CHECK(charge_fetched_atoms(ordered));
  return ordered;
}

// Sets immutable atoms aside, checks the tables, and only then takes the write lock and deletes.
// The caller must already hold the key-lifecycle lock, which `guard` stands for. Ids set aside are
// reported in the receipt rather than failing the request.
Result<ErasureReceipt, MemoryError> MemoryMaintenance::forget_rows(const ForgetRequest& request,
                                                                   Connection& connection,
                                                                   const RegionRow& row,
                                                                   std::string_view atom_table,
                                                                   const CancelTokenRef& cancel,
                                                                   LifecycleGuard& guard) {
  std::vector<std::int64_t> remaining(request.ids.begin(), request.ids.end());
  std::vector<std::int64_t> skipped;
  // With force the lookup is left out, so `skipped` stays empty and immutable ids go on to the
  // deletion. Without it, ids 3, 5 and 8 with 5 immutable give skipped {5} and remaining {3, 8}.
  if (!request.force && !remaining.empty()) {
    const std::string ids_text = join_ids(remaining);
    skipped = ORV_TRY(select_immutable_ids(
        connection, ForgetTarget{row.id, atom_table, ids_text, {}}, cancel));
    // The binary search relies on select_immutable_ids returning its ids in ascending order; in
    // another order an immutable id could be missed and deleted.
    std::erase_if(remaining, [&](std::int64_t id) {
      return std::binary_search(skipped.begin(), skipped.end(), id);
    });
  }
  ORV_CHECK(check_cancel(cancel));
  // Nothing left to delete, as with an empty request or one of immutable atoms only: the receipt
  // reports zero rows and the write lock is never taken.
  if (remaining.empty()) return make_erasure_receipt(row.encrypted, 0, {}, std::move(skipped));

  const ErasureTables tables = ORV_TRY(check_erasure_tables(connection, atom_table, row.encrypted));
  // Comes second, after the key-lifecycle lock; other code taking both must keep that order or
  // risk a deadlock. It is held until the receipt is built.
  std::lock_guard<ByteLock> write_lock(guard.core().memory_write_lock());
  // Joined afresh, because the text made for the lookup still names the immutable ids.
  const std::string ids_text = join_ids(remaining);
  const ForgetTarget target{row.id, atom_table, ids_text, tables};
  AtomDeletion deletion;
  // An encrypted region has key slots to erase besides its rows, so it takes its own path; a
  // plaintext one only deletes rows and leaves `slots_erased` empty.
  if (row.encrypted)
    deletion = ORV_TRY(erase_then_delete(connection, target, cancel, guard, {}));
  else
    deletion.rows_deleted = ORV_TRY(delete_in_transaction(connection, target, cancel));
  return make_erasure_receipt(row.encrypted, deletion.rows_deleted,
                              std::move(deletion.slots_erased), std::move(skipped));
}

// Checks the key binding without opening the content key, since no atom is decrypted. There is no
// poll after the work: once the rows are gone the caller gets the receipt, even if the token trips
// late.
Result<ErasureReceipt, MemoryError> MemoryMaintenance::forget(std::string_view region,
                                                              std::span<const std::int64_t> ids,
                                                              bool force) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  return on_region<ErasureReceipt>(
      core_, region, RegionKeyUse::Binding, cancel,
      [&](Connection& connection, const MaintenanceRegion& resolved, LifecycleGuard& guard) {
        return forget_rows(ForgetRequest{ids, force}, connection, resolved.row,
                           resolved.atom_table, cancel, guard);
      });
}

Result<std::vector<AtomAttestation>, MemoryError> MemoryMaintenance::verify_rows(
    DatabaseCore& core, Connection& connection, std::int64_t region_id,
    std::string_view atom_table, const SecretKey32* atom_wrap_key,
    std::span<const std::int64_t> ids, const CancelTokenRef& cancel) {
  if (atom_wrap_key != nullptr)
    return verify_sealed_atoms(connection, core, region_id, atom_table, ids,
                               atom_wrap_key->span(), cancel);
  return verify_plain_atoms(connection, region_id, atom_table, ids, cancel);
}

Result<std::vector<AtomAttestation>, MemoryError> MemoryMaintenance::verify(
    std::string_view region, std::span<const std::int64_t> ids) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  std::vector<AtomAttestation> attested = ORV_TRY(on_region<std::vector<AtomAttestation>>(
      core_, region, ids.empty() ? RegionKeyUse::Binding : RegionKeyUse::ContentKey, cancel,
      [&](Connection& connection, const MaintenanceRegion& resolved, LifecycleGuard&) {
        return verify_rows(*core_, connection, resolved.row.id, resolved.atom_table,
                           wrap_key_of(resolved), ids, cancel);
      }));
  // A result finished after the token tripped is dropped, which forget cannot do because its
  // deletion has already happened.
  ORV_CHECK(check_cancel(cancel));
  return attested;
}

}  // namespace orvanta::mem
