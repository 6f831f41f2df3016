/*
 * Checks an attachment against the stored region row and keeps the region in place while an
 * operation uses it. Both with_revalidated_region and pin_region take the lifecycle lock, lease a
 * connection and call revalidate_region, which ends with the key slot check for an encrypted
 * region. Where a region-use count is taken, that happens before the lock is let go, so no gap
 * opens between check and protection. RegionNotFound is the error on which these paths drop the
 * registry entry; on others the attachment stays.
 */
#include "mem/regions/region_pin.h"

#include <fmt/core.h>

#include <optional>

#include "common/internal_error.h"
#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "mem/atoms/stored_columns.h"
#include "mem/connection_pool.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/key_store_records.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_rows.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::TypeTag;
using sql::Value;
using sql::session::Connection;

RegionUseGuard::RegionUseGuard(std::shared_ptr<DatabaseCore> core, std::int64_t region_id)
    : core_(std::move(core)), region_id_(region_id) {
  core_->acquire_region_use(static_cast<std::uint64_t>(region_id_));
}

// Moving a shared_ptr leaves the source null, which tells the source's destructor that the count
// now belongs to the new guard, so it is released once.
RegionUseGuard::RegionUseGuard(RegionUseGuard&& other) noexcept
    : core_(std::move(other.core_)), region_id_(other.region_id_) {}

RegionUseGuard::~RegionUseGuard() {
  if (core_) core_->release_region_use(static_cast<std::uint64_t>(region_id_));
}

MemoryError region_not_found(const std::string& name) {
  return MemoryError::RegionNotFound{name};
}

void defer_detach_on_missing(Memory& memory, const std::string& name, std::int64_t region_id,
                             const MemoryError& error, LifecycleGuard& guard) {
  if (!error.is<MemoryError::RegionNotFound>()) return;
  guard.defer(memory.detach_region(name, region_id));
}

void detach_on_missing(Memory& memory, const std::string& region, std::int64_t region_id,
                       const MemoryError& error) {
  if (!error.is<MemoryError::RegionNotFound>()) return;
  // Released here, after the caller left its locks.
  std::unique_ptr<DetachedAttachment> stale = memory.detach_region(region, region_id);
}

Result<void, MemoryError> with_revalidated_region(Memory& memory, const std::string& name,
                                                  const RegionAttachment& attachment,
                                                  const RevalidatedBody& body) {
  // An optional, so that the plaintext path can give the lock back before the body runs.
  std::optional<LifecycleGuard> guard(std::in_place, memory.core_ref());
  PooledConnection leased = ORV_TRY(memory.lease_connection());
  Connection& connection = *leased;
  Result<void, MemoryError> done = memory.revalidate_region(connection, attachment, name, false);
  // A failed revalidation ends here for a plaintext region too. The lock is still held, which is
  // why the stale entry is handed to the guard and not released on the spot.
  if (!done || attachment.encrypted()) {
    if (done) done = body(connection, &*guard);
    if (!done) defer_detach_on_missing(memory, name, attachment.region_id, done.error(), *guard);
    return done;
  }
  // The count must be taken before the lock is reset; in the other order the region could be
  // re-embedded between revalidation and body. It lasts until the function returns.
  const RegionUseGuard in_use(memory.core_ref(), attachment.region_id);
  guard.reset();
  done = body(connection, nullptr);
  if (!done) detach_on_missing(memory, name, attachment.region_id, done.error());
  return done;
}

// Doesn't attach anything: for a name without a registry entry, the stored row is read only to
// choose between RegionNotFound and RegionNotAttached.
Result<RegionAttachment, MemoryError> Memory::attachment(const std::string& name) {
  if (std::optional<RegionAttachment> found = find_attachment(name)) return std::move(*found);
  std::optional<RegionRow> row;
  {
    PooledConnection leased = ORV_TRY(lease_connection());
    row = ORV_TRY(load_region_row_by_name(*leased, name));
  }
  // Looks again because another thread may have attached the region while the row was being read;
  // an entry found now wins over what the read returned.
  if (std::optional<RegionAttachment> found = find_attachment(name)) return std::move(*found);
  if (!row) return std::unexpected(region_not_found(name));
  return std::unexpected(MemoryError::RegionNotAttached{name});
}

Result<RegionUseGuard, MemoryError> Memory::pin_region(const std::string& name,
                                                       const RegionAttachment& attachment,
                                                       const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  // Destroyed in reverse: the lock first, then a detached entry, then the
  // connection.
  std::optional<PooledConnection> connection;
  std::unique_ptr<DetachedAttachment> detached;
  std::optional<RegionUseGuard> use;
  {
    LifecycleGuard guard(core_);
    connection.emplace(ORV_TRY(lease_connection()));
    Result<void, MemoryError> valid = revalidate_region(**connection, attachment, name, false);
    if (!valid) {
      if (valid.error().is<MemoryError::RegionNotFound>())
        detached = detach_region(name, attachment.region_id);
      return std::unexpected(std::move(valid).error());
    }
    use.emplace(core_, attachment.region_id);
  }
  // A cancel noticed here destroys use on the way out, which gives the count back.
  ORV_CHECK(check_cancel(cancel));
  return std::move(*use);
}

namespace {

// The eight columns of the revalidation query, in order.
struct RevalidationRow {
  enum Column : std::size_t { kName, kEncrypted, kRskSlot, kRskGen, kDim, kMetric, kModel, kMetadata };
};

// A null column gives an empty optional, a non-text one an error. The view points into the row, so
// the query result must outlive it.
Result<std::optional<std::string_view>, MemoryError> metadata_text(const sql::Row& row,
                                                                   std::int64_t region_id) {
  if (row.size() <= RevalidationRow::kMetadata || row[RevalidationRow::kMetadata].is_null())
    return std::optional<std::string_view>();
  if (!row[RevalidationRow::kMetadata].is(TypeTag::Text))
    return std::unexpected(
        invalid(fmt::format("memory region {} has unreadable metadata", region_id)));
  return std::optional<std::string_view>(row[RevalidationRow::kMetadata].as_text());
}

// Whether the row's region key slot is still Live for this region at its
// generation; a missing binding, or a key erased, means the region is gone.
// A store that is away, damaged or not this database's says nothing of the
// region: its error names the file, and the attachment stays.
Result<void, MemoryError> check_key_binding(DatabaseCore& core, const sql::Row& row,
                                            const std::string& name, std::int64_t region_id) {
  // NULL means the row names no slot, so the region counts as gone; an out-of-range number is an
  // Invalid error, which keeps the attachment.
  const std::optional<std::uint32_t> slot = ORV_TRY(decode_rsk_slot(row[RevalidationRow::kRskSlot]));
  if (!slot) return std::unexpected(region_not_found(name));
  const std::optional<std::uint64_t> generation = ORV_TRY(decode_rsk_gen(row[RevalidationRow::kRskGen]));
  if (!generation) return std::unexpected(region_not_found(name));
  const std::string store = region_store_path(core.key_file_path());
  SlotReadResult record = core.read_region_slot(*slot);
  if (!record && is_missing_file(record.error()))
    return std::unexpected(region_key_store_missing(store, name));
  // The verdict decides whether callers detach. Keyed passes, and Erased becomes RegionNotFound,
  // which drops the entry. A storage error other than RegionStoreCorrupt is wrapped and handed on;
  // what remains, a corrupt store or another verdict, is reported against the store file with the
  // slot and generation the row expects.
  Result<BoundSlot, StorageError> judged =
      judge_bound_slot(record, static_cast<std::uint64_t>(region_id), *generation);
  if (judged && *judged == BoundSlot::Keyed) return {};
  if (judged && *judged == BoundSlot::Erased) return std::unexpected(region_not_found(name));
  if (!judged && !judged.error().is<StorageError::RegionStoreCorrupt>())
    return std::unexpected(MemoryError(MemoryError::Storage{std::move(judged).error()}));
  return std::unexpected(store_behind_rows("region key store", store, "slot", *slot, record,
                                           fmt::format("region '{}'", name), *generation));
}

}  // namespace

// Looks the row up by id, not by name, so a region re-created under the same name with a new id
// isn't taken for the attached one. Checks run from identity to embedding, re-embedding mark and
// finally key, and the first to fail decides the error. The key verdict stays true only while the
// caller holds the lifecycle lock.
Result<void, MemoryError> Memory::revalidate_region(Connection& connection,
                                                    const RegionAttachment& attachment,
                                                    const std::string& name,
                                                    bool allow_repair_phase) {
  const Value id = Value::integer(attachment.region_id);
  sql::session::QueryResult result = ORV_TRY(query_rows(
      connection,
      "SELECT name, encrypted, rsk_slot, rsk_gen, embedding_dim, embedding_metric, model_id, "
      "CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1",
      {&id, 1}));
  if (result.rows.empty()) return std::unexpected(region_not_found(name));
  const sql::Row& row = result.rows.front();
  if (row.size() < RevalidationRow::kMetadata) unreachable("the revalidation query selects eight columns");

  const bool encrypted = ORV_TRY(expect_flag(row[RevalidationRow::kEncrypted], "encrypted"));
  const std::string_view stored_name = ORV_TRY(expect_text(row[RevalidationRow::kName]));
  // A changed name or encryption flag means the id no longer stands for the attached region, so it
  // counts as not found and callers detach.
  if (stored_name != name || encrypted != attachment.encrypted())
    return std::unexpected(region_not_found(name));
  const std::uint16_t dim = ORV_TRY(decode_stored_dim(row[RevalidationRow::kDim]));
  const EmbeddingMetric metric = ORV_TRY(parse_stored_metric(ORV_TRY(expect_text(row[RevalidationRow::kMetric]))));
  const std::string_view model = ORV_TRY(expect_text(row[RevalidationRow::kModel]));
  // An Invalid error rather than RegionNotFound, so the registry entry survives. A handle attached
  // at 384 dimensions, for example, is refused here once the row says 768.
  if (dim != attachment.embedding_dim || metric != attachment.metric ||
      model != *attachment.model_id)
    return std::unexpected(invalid(fmt::format(
        "region '{}' was re-embedded to '{}' ({} dim) while this handle was in use; re-attach it "
        "before reading or writing again",
        name, model, dim)));

  const std::optional<std::string_view> metadata =
      ORV_TRY(metadata_text(row, attachment.region_id));
  const std::optional<ReembedMark> mark =
      ORV_TRY(ReembedMark::from_metadata(metadata, attachment.region_id));
  if (mark) {
    ORV_TRY(check_repair_mark(*mark, model, dim, metric, attachment.region_id));
    // A mark lets a caller through only with allow_repair_phase set and only in the Repair phase.
    // with_revalidated_region and pin_region pass false, so any mark stops them.
    if (!allow_repair_phase || mark->phase != ReembedPhase::Repair)
      return std::unexpected(stopped_during_reembed(name, *mark));
  }
  if (!encrypted) return {};
  return check_key_binding(*core_, row, name, attachment.region_id);
}

}  // namespace orvanta::mem
