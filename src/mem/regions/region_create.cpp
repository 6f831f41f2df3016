// Memory::create_region and its encrypted sibling: create a region or attach
// the existing one in this engine, and the registry comparisons they use.
#include <fmt/format.h>

#include <mutex>

#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/model_interfaces.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_keys.h"
#include "mem/regions/region_rows.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

namespace {

// True when the registry's entry no longer describes the region stored under its name. The id
// comparison catches a region dropped and created again with the same shape: an entry for id 4
// against a row with id 9 differs even if all else agrees. The other fields catch a row whose
// shape or model has changed under the same id. The entry's model_id must be set, as new_entry
// does.
bool differs_from_row(const AttachmentEntry& entry, const RegionRow& row) {
  return entry.region_id != row.id || entry.embedding_dim != row.embedding_dim ||
         entry.metric != row.embedding_metric || *entry.model_id != row.model_id ||
         entry.encrypted() != row.encrypted;
}

}  // namespace

std::optional<RegionAttachment> Memory::find_attachment(const std::string& name) const {
  return shared_->find(name);
}

// The detached attachment is handed back, not destroyed here, so that callers can queue it on
// their LifecycleGuard and have it released after the locks. It can be null, which drop_region
// tests for.
std::unique_ptr<DetachedAttachment> Memory::detach_region(
    const std::string& name, std::optional<std::int64_t> expected_region_id) {
  return shared_->detach(name, expected_region_id);
}

// Only reads the registry; install_entry is what writes it. The entry is held against the stored
// row first and against the request second. With an entry and row of dimension 768, a request for
// 1024 is a dimension mismatch; with an entry of 768 and a row of 1024 the result is Stale,
// whatever was requested.
Result<AttachState, MemoryError> Memory::register_attachment(const std::string& name,
                                                             const RegionRow& row,
                                                             const RegionRequest& request) const {
  {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    auto it = shared_->registry.find(name);
    if (it != shared_->registry.end() && differs_from_row(it->second, row)) {
      return AttachState{AttachState::Kind::Stale, 0};
    }
  }
  std::lock_guard<std::mutex> hold(shared_->mutex);
  auto it = shared_->registry.find(name);
  // Not an error: it sends attach_stored_row on to build an entry. The id 0 here and in Stale is a
  // filler; the caller reads region_id only for Attached.
  if (it == shared_->registry.end()) return AttachState{AttachState::Kind::NotAttached, 0};
  const AttachmentEntry& entry = it->second;
  // The first difference is the one reported, in the order dimension, metric, model, encryption,
  // so a request wrong in two of them names just the earlier.
  if (entry.embedding_dim != request.dim) {
    return std::unexpected(dimension_mismatch(name, entry.embedding_dim, request.dim));
  }
  if (entry.metric != request.metric) {
    return std::unexpected(metric_mismatch(name, entry.metric, request.metric));
  }
  if (*entry.model_id != request.model_id) {
    return std::unexpected(model_mismatch(name, *entry.model_id, request.model_id));
  }
  if (entry.encrypted() != request.encrypted) {
    return std::unexpected(invalid(
        fmt::format("region '{}' already attached with encrypted={}", name, entry.encrypted())));
  }
  return AttachState{AttachState::Kind::Attached, entry.region_id};
}

Result<std::int64_t, MemoryError> Memory::create_region(std::string_view name,
                                                        std::shared_ptr<Embedder> embedder) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  return create_region_with(name, std::move(embedder), false, cancel);
}

Result<std::int64_t, MemoryError> Memory::create_encrypted_region(
    std::string_view name, std::shared_ptr<Embedder> embedder) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  // Refused before the embedder is consulted or a lock taken: without the store keys a new region
  // key could not be wrapped.
  if (!core_->region_store_keys()) {
    return std::unexpected(MemoryError(StorageError(StorageError::RegionKeysDisabled{})));
  }
  return create_region_with(name, std::move(embedder), true, cancel);
}

// Folds the name once; the registry and the region row are both addressed by the folded form from
// here on. The embedder must not be null. It is asked for its dimension, metric and model before
// the write lock is taken, so an invalid answer fails without waiting for other writers.
Result<std::int64_t, MemoryError> Memory::create_region_with(std::string_view name,
                                                             std::shared_ptr<Embedder> embedder,
                                                             bool encrypted,
                                                             const CancelTokenRef& cancel) {
  const std::string folded = fold_region_name(name);
  RegionRequest request;
  request.dim = ORV_TRY(validate_embedding_dim(embedder->dim()));
  request.metric = embedder->metric();
  request.model_id = ORV_TRY(validate_model_id(embedder->model_id()));
  request.encrypted = encrypted;

  ORV_CHECK(check_cancel(cancel));
  // Released after everything below: the locks first, then what was queued on
  // them (replaced or stale attachments); the embedder goes after both when
  // the registry did not take it. The region row is written under the memory
  // write lock, so a create takes its turn with the other memory writers.
  LifecycleGuard guard(core_);
  std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
  // Checked again because the wait for the write lock can be long, and nothing has been written
  // yet.
  ORV_CHECK(check_cancel(cancel));
  return create_or_attach(folded, embedder, request, cancel, guard);
}

// Fills only what the request determines. The caller must still set region_id and, for an
// encrypted region, both keys; install_entry adds the embedder and max_atom_id.
AttachmentEntry Memory::new_entry(const RegionRequest& request) {
  AttachmentEntry entry;
  entry.model_id = std::make_shared<const std::string>(request.model_id);
  entry.ann_cell = std::make_shared<AnnCacheCell>();
  entry.embedding_dim = request.dim;
  entry.metric = request.metric;
  return entry;
}

std::int64_t Memory::install_entry(const std::string& name, AttachmentEntry entry,
                                   const std::shared_ptr<Embedder>& embedder,
                                   std::int64_t max_atom_id, LifecycleGuard& guard) {
  // Taken only now: on every other path the caller's reference is the last,
  // released after the key-lifecycle lock.
  entry.embedder = embedder;
  entry.max_atom_id = std::make_shared<std::atomic<std::int64_t>>(max_atom_id);
  // Read before the move below, which gives the entry away.
  const std::int64_t region_id = entry.region_id;
  guard.defer(shared_->insert(name, std::move(entry)));
  return region_id;
}

// An attachment that still matches is reused together with its embedder, and the one passed in is
// not kept. A stale attachment is detached and then handled like a missing one, by building a new
// entry from the stored row.
Result<std::int64_t, MemoryError> Memory::attach_stored_row(
    const std::string& name, const std::shared_ptr<Embedder>& embedder,
    const RegionRequest& request, const RegionRow& row, sql::session::Connection& connection,
    const CancelTokenRef& cancel, LifecycleGuard& guard) {
  const AttachState state = ORV_TRY(register_attachment(name, row, request));
  if (state.kind == AttachState::Kind::Stale) {
    guard.defer(detach_region(name, std::nullopt));
  } else if (state.kind == AttachState::Kind::Attached) {
    // The entry already holds opened keys, so only the key store can tell that the region key has
    // been erased since. If the check fails for whatever reason, the attachment is detached as
    // well.
    if (request.encrypted) {
      auto live = check_region_key_live(*core_, name, row);
      if (!live) {
        guard.defer(detach_region(name, row.id));
        return std::unexpected(std::move(live).error());
      }
    }
    ORV_CHECK(check_cancel(cancel));
    return state.region_id;
  }
  ORV_TRY(check_region_mode(row, name, request));
  AttachmentEntry entry = new_entry(request);
  if (request.encrypted) {
    // Opened before install_entry, so a key that is gone or cannot be unwrapped leaves no new
    // entry in the registry.
    RegionKeys keys = ORV_TRY(open_region_keys(*core_, name, row));
    entry.atom_wrap_key = std::move(keys.atom_wrap_key);
    entry.identity_mac_key = std::move(keys.identity_mac_key);
  }
  entry.region_id = row.id;
  const std::string table = atom_table_name(request.dim, request.metric, request.encrypted);
  const std::int64_t max_atom_id =
      ORV_TRY(max_atom_ids_by_region(connection, table, row.id, cancel));
  // Last point at which a cancel takes effect; after it the entry is installed.
  ORV_CHECK(check_cancel(cancel));
  return install_entry(name, std::move(entry), embedder, max_atom_id, guard);
}

Result<std::int64_t, MemoryError> Memory::create_or_attach(
    const std::string& name, const std::shared_ptr<Embedder>& embedder,
    const RegionRequest& request, const CancelTokenRef& cancel, LifecycleGuard& guard) {
  sql::session::Connection connection = ORV_TRY(open_connection(core_));
  std::optional<RegionRow> row = ORV_TRY(load_region_row_by_name(connection, name));
  if (row) {
    std::optional<ReembedMark> mark = ORV_TRY(load_reembed_mark(connection, row->id));
    // Refused even if the region is attached, because its atoms may be split between two models.
    // With 600 atoms in batches of 256, a run stopped after two batches leaves 512 new vectors and
    // 88 old ones.
    if (mark) return std::unexpected(stopped_during_reembed(name, *mark));
    return attach_stored_row(name, embedder, request, *row, connection, cancel, guard);
  }

  ORV_CHECK(check_cancel(cancel));
  AttachmentEntry entry = new_entry(request);
  if (request.encrypted) {
    CreatedEncryptedRegion created =
        ORV_TRY(create_encrypted_region_row(core_, connection, name, request, guard));
    entry.region_id = created.region_id;
    entry.atom_wrap_key = std::move(created.keys.atom_wrap_key);
    entry.identity_mac_key = std::move(created.keys.identity_mac_key);
  } else {
    entry.region_id = ORV_TRY(insert_region_row(connection, name, request));
  }
  // A new region has no atoms, hence the 0. If the registry still has an entry under this name for
  // a region whose row is gone, the insert replaces it and the guard releases it later.
  return install_entry(name, std::move(entry), embedder, 0, guard);
}

}  // namespace orvanta::mem
