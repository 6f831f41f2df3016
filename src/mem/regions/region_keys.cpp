/*
 * Creates, checks and opens the keys of encrypted regions. A random region key is stored wrapped
 * in a slot of the region key store, the region row records the slot and its generation, and
 * callers receive only two keys derived from it. No single transaction covers both the store and
 * the database, so creation reserves the slot first, inserts the row second and tombstones the
 * slot if the insert fails. Opening goes the other way: from the row to its slot, through a
 * liveness check, to the unwrapped key.
 */
#include "mem/regions/region_keys.h"

#include <fmt/format.h>

#include <limits>

#include "common/internal_error.h"
#include "common/secret_buffer.h"
#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "core/region_store.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "crypto/random.h"
#include "mem/atoms/atom_tables.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/key_store_records.h"
#include "mem/regions/region_rows.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// rsk_gen is stored as INTEGER.
constexpr std::uint64_t kLargestStoredGeneration = std::numeric_limits<std::int64_t>::max();

// Zeroes a wrapped region key when the scope ends.
struct WrappedKeyWiper {
  // A reference, so the key must be declared before its wiper and outlive it.
  WrappedKey& key;
  ~WrappedKeyWiper() { secure_zero(key.data(), key.size()); }
};

// Creating and opening a region both end here, so a region attached later gets its keys by the
// same derivation as when it was made. The region key itself is not part of the result.
RegionKeys derive_region_keys(const SecretKey32& region_key) {
  return RegionKeys{
      std::make_shared<const SecretKey32>(derive_atom_wrap_key(region_key.span())),
      std::make_shared<const SecretKey32>(derive_identity_mac_key(region_key.span()))};
}

// The slot reserved for a region whose row is not committed yet. While armed,
// releasing it tombstones the slot (its outcome ignored), so a reserved key
// never outlives a row that failed.
class PendingRegionSlot {
 public:
  // To be built only from a successful reservation, since it starts out armed. The core and the
  // guard are held by reference and must outlive it.
  PendingRegionSlot(DatabaseCore& core, LifecycleGuard& guard, std::int64_t region_id,
                    std::uint32_t slot, std::uint64_t generation)
      : core_(core), guard_(guard), region_id_(region_id), slot_(slot), generation_(generation) {}
  // A copy would stay armed after the original was finished, and would tombstone the key of a
  // committed row.
  PendingRegionSlot(const PendingRegionSlot&) = delete;
  PendingRegionSlot& operator=(const PendingRegionSlot&) = delete;
  // Covers a scope left before finish, and gives a second try when the tombstone inside finish
  // failed.
  ~PendingRegionSlot() {
    if (armed_) (void)tombstone();
  }

  // The insert's result: success keeps the slot bound to the committed row;
  // a failure tombstones it and is returned, joined by the tombstone's own
  // failure when that fails too.
  Result<void, MemoryError> finish(Result<void, MemoryError> inserted) {
    if (inserted) {
      armed_ = false;
      return inserted;
    }
    // Reached only if a failure is passed in after an earlier finish had already settled the slot.
    if (!armed_) unreachable("pending region slot is armed until finish succeeds");
    auto erased = tombstone();
    if (erased) {
      armed_ = false;
      return inserted;
    }
    // armed_ stays true here, so the destructor tries the tombstone once more.
    return std::unexpected(
        invalid(fmt::format("{}; additionally failed to tombstone pending region key: {}",
                            inserted.error().message(), erased.error().message())));
  }

 private:
  Result<void, StorageError> tombstone() {
    ListenerContext context = guard_.context();
    return core_.erase_region_slot(context, slot_, static_cast<std::uint64_t>(region_id_),
                                   generation_);
  }

  DatabaseCore& core_;
  LifecycleGuard& guard_;
  std::int64_t region_id_;
  std::uint32_t slot_;
  std::uint64_t generation_;
  bool armed_ = true;
};

// Commits in a transaction of its own, because the id is needed as the slot's owner before the
// region row exists. If a later step fails, the id is not given back, so region ids can have gaps.
Result<std::int64_t, MemoryError> take_region_id(Connection& connection) {
  std::int64_t id = 0;
  ORV_TRY(run_transaction(connection, [&]() -> Result<void, MemoryError> {
    id = ORV_TRY(next_meta_id(connection, "next_region_id", 1));
    return {};
  }));
  return id;
}

}  // namespace

// The row and its atom table are committed together, so no encrypted region row exists without a
// table for its atoms. The generation must fit a signed 64-bit integer, which
// create_encrypted_region_row checks before calling.
Result<void, MemoryError> insert_encrypted_region_row(
    Connection& connection, std::int64_t region_id, const std::string& name,
    const RegionRequest& request, std::uint32_t slot, std::uint64_t generation) {
  return run_transaction(connection, [&]() -> Result<void, MemoryError> {
    const Value params[] = {Value::integer(region_id),
                            Value::text(name),
                            Value::integer(request.dim),
                            Value::text(metric_name(request.metric)),
                            Value::text(request.model_id),
                            Value::integer(slot),
                            Value::integer(static_cast<std::int64_t>(generation))};
    ORV_TRY(run_params(
        connection,
        "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
        "encrypted, rsk_slot, rsk_gen, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 1, $6, "
        "$7, CURRENT_TIMESTAMP, NULL)",
        params));
    return ensure_atom_table(connection, request.dim, request.metric, true);
  });
}

Result<CreatedEncryptedRegion, MemoryError> create_encrypted_region_row(
    const std::shared_ptr<DatabaseCore>& core, Connection& connection, const std::string& name,
    const RegionRequest& request, LifecycleGuard& guard) {
  const std::int64_t region_id = ORV_TRY(take_region_id(connection));

  const SecretKey32 region_key = random_key();
  const auto& store_keys = core->region_store_keys();
  if (!store_keys)
    return std::unexpected(MemoryError(StorageError(StorageError::RegionKeysDisabled{})));
  WrappedKey wrapped = wrap_key(store_keys->encryption_key.span(), region_key.span());
  WrappedKeyWiper wipe_wrapped{wrapped};

  auto reserved = core->reserve_region_slot(static_cast<std::uint64_t>(region_id), wrapped);
  if (!reserved) return std::unexpected(MemoryError(std::move(reserved).error()));
  // Follows the reservation directly, with nothing in between that could return and leave the slot
  // without an owner to release it.
  PendingRegionSlot pending(*core, guard, region_id, reserved->slot, reserved->generation);

  // A generation that is too large is treated as a failed insert, not returned at once, so that
  // finish tombstones the slot and reports it. The limit is 2^63 - 1; 2^63 would turn negative in
  // the cast to the stored integer.
  Result<void, MemoryError> inserted =
      reserved->generation > kLargestStoredGeneration
          ? Result<void, MemoryError>(std::unexpected(invalid(
                fmt::format("region key generation {} cannot be represented in SQL metadata",
                            reserved->generation))))
          : insert_encrypted_region_row(connection, region_id, name, request, reserved->slot,
                                        reserved->generation);
  ORV_TRY(pending.finish(std::move(inserted)));
  return CreatedEncryptedRegion{region_id, derive_region_keys(region_key)};
}

// Separates a key that is gone from a store that cannot answer. A row without a slot or
// generation, or with an erased key, gives RegionForgotten; a missing store file, or a store
// behind the row, gets its own error, since the key may still exist elsewhere. On success the
// record still carries the wrapped key, which open_region_keys zeroes.
Result<KeySlotRecord, MemoryError> check_region_key_live(DatabaseCore& core,
                                                         const std::string& name,
                                                         const RegionRow& row) {
  const MemoryError forgotten = MemoryError::RegionForgotten{name};
  if (!row.rsk_slot || !row.rsk_gen) return std::unexpected(forgotten);
  SlotReadResult record = core.read_region_slot(*row.rsk_slot);
  if (!record && is_missing_file(record.error()))
    return std::unexpected(region_key_store_missing(region_store_path(core.key_file_path()), name));
  // Only a store that moved past the row's generation erased the key; one
  // behind the row is not this database's and says nothing of the region.
  switch (ORV_TRY(judge_bound_slot(record, static_cast<std::uint64_t>(row.id), *row.rsk_gen))) {
    case BoundSlot::Keyed:
      return std::move(*record);
    case BoundSlot::Erased:
      return std::unexpected(forgotten);
    case BoundSlot::NotThisStore:
      break;
  }
  return std::unexpected(store_behind_rows("region key store",
                                           region_store_path(core.key_file_path()), "slot",
                                           *row.rsk_slot, record,
                                           fmt::format("region '{}'", name), *row.rsk_gen));
}

Result<RegionKeys, MemoryError> open_region_keys(DatabaseCore& core, const std::string& name,
                                                 const RegionRow& row) {
  KeySlotRecord record = ORV_TRY(check_region_key_live(core, name, row));
  auto region_key = core.unwrap_region_key(record.wrapped_key);
  // Zeroed before the result is looked at, so a failed unwrap does not leave the wrapped key in
  // memory either.
  secure_zero(record.wrapped_key.data(), record.wrapped_key.size());
  if (!region_key) return std::unexpected(MemoryError(std::move(region_key).error()));
  return derive_region_keys(*region_key);
}

}  // namespace orvanta::mem
