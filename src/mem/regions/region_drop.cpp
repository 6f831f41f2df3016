// Memory::drop_region: every row of a region in every memory table, and on
// an encrypted region its keys, destroyed in an order that a retry can
// finish. Everything that can refuse the drop is checked before any key is
// destroyed or any row deleted; the region key goes first, then the atom
// keys, then the rows, so an interruption leaves at worst a row whose keys
// are gone, which a later drop of the same name clears.
#include <fmt/core.h>

#include <mutex>

#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/engine.h"
#include "mem/lifecycle/forget.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/region_drop_rows.h"
#include "mem/regions/region_rows.h"
#include "mem/regions/regions.h"
#include "mem/sealed/segment_binding.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// The key bindings of the region's atoms in every planned table that
// exists, table by table in row order.
Result<std::vector<AtomKeyRef>, MemoryError> planned_atom_keys(Connection& connection,
                                                               std::int64_t region_id,
                                                               std::span<const std::string> plan) {
  const Value region = Value::integer(region_id);
  std::vector<AtomKeyRef> bindings;
  for (const std::string& table : plan) {
    if (!connection.table_schema(table)) continue;
    const sql::session::QueryResult rows = ORV_TRY(query_rows(
        connection, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1", table),
        {&region, 1}));
    for (const sql::Row& row : rows.rows) {
      if (row.size() < 3) return std::unexpected(invalid("unexpected fetched row shape"));
      const std::int64_t id = ORV_TRY(expect_integer(row[0]));
      bindings.push_back(ORV_TRY(decode_atom_key_row(id, row[1], row[2])));
    }
  }
  return bindings;
}

// Whether the region key slot must be erased: a tombstone is erased again
// (the store accepts a later generation), a Live key of this region at the
// row's generation is erased; no key, or another region's key, is left
// alone; this region's key at another generation refuses the drop.
Result<bool, MemoryError> region_key_to_erase(DatabaseCore& core, const std::string& name,
                                              const RegionRow& row) {
  if (!row.rsk_slot)
    return std::unexpected(invalid(fmt::format(
        "encrypted region '{}' has no key slot; refusing to delete its rows without destroying "
        "a key",
        name)));
  if (!row.rsk_gen)
    return std::unexpected(invalid(
        fmt::format("encrypted region '{}' has no key generation; refusing to destroy it", name)));
  Result<KeySlotRecord, StorageError> read = core.read_region_slot(*row.rsk_slot);
  if (!read && is_missing_file(read.error()))
    return std::unexpected(MemoryError::Io{IoError::custom(
        IoErrorKind::NotFound,
        fmt::format("the region key store {} is missing: region '{}' cannot be dropped until "
                    "the file is put back",
                    region_store_path(core.key_file_path()), name))});
  const KeySlotRecord record = ORV_TRY(std::move(read));
  switch (record.state) {
    case SlotState::Free:
      return false;
    case SlotState::Tombstone:
      return true;
    case SlotState::Live:
      break;
  }
  if (record.owner != static_cast<std::uint64_t>(row.id)) return false;
  if (record.generation != *row.rsk_gen)
    return std::unexpected(invalid(fmt::format(
        "encrypted region '{}' key generation is stale; refusing to destroy rows", name)));
  return true;
}

// A drop that failed after the region key was destroyed: the region's
// content is unreadable for good, some of its rows (or atom keys) are left,
// and a drop of the same name clears them. The cause's I/O kind is kept.
MemoryError region_drop_unfinished(std::string_view name, const MemoryError& cause) {
  IoErrorKind kind = IoErrorKind::Other;
  const auto* storage = cause.get_if<MemoryError::Storage>();
  if (const auto* io = storage ? storage->error.get_if<StorageError::Io>() : nullptr)
    kind = io->error.kind;
  else if (const auto* own = cause.get_if<MemoryError::Io>())
    kind = own->error.kind;
  return MemoryError::Io{IoError::custom(
      kind, fmt::format("region '{}' was cryptographically erased, but its atom keys and rows "
                        "were not all removed: {}; drop region '{}' again to remove them",
                        name, cause.message(), name))};
}

}  // namespace

Result<void, MemoryError> Memory::drop_region(std::string_view region) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  // Released after both locks, like everything the guard queues.
  std::unique_ptr<DetachedAttachment> detached;
  LifecycleGuard guard(core_);
  std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
  Connection connection = ORV_TRY(open_connection(core_));
  const std::optional<RegionRow> row = ORV_TRY(load_region_row_by_name(connection, name));
  if (!row) {
    ORV_CHECK(check_cancel(cancel));
    detached = detach_region(name, std::nullopt);
    if (detached) guard.defer(core_->notify_region_listeners(detached->region_id));
    return {};
  }
  const std::int64_t region_id = row->id;
  if (core_->region_in_use(static_cast<std::uint64_t>(region_id)))
    return std::unexpected(
        MemoryError(StorageError(StorageError::RegionInUse{static_cast<std::uint64_t>(region_id)})));
  const std::vector<std::string> plan = ORV_TRY(plan_region_drop(connection, *row));
  const std::vector<SimilarityPair> pairs = ORV_TRY(select_similarity_pairs(connection, region_id));
  const std::vector<CleanupStatement> statements =
      drop_region_statements(region_id, plan, pairs);
  std::vector<AtomKeyRef> bindings;
  bool erase_region_key = false;
  if (row->encrypted) {
    bindings = ORV_TRY(planned_atom_keys(connection, region_id, plan));
    erase_region_key = ORV_TRY(region_key_to_erase(*core_, name, *row));
    ORV_CHECK(check_atoms_not_in_use(bindings, guard));
  }
  ORV_CHECK(check_cancel(cancel));

  const auto detach = [&] {
    detached = detach_region(name, region_id);
    guard.defer(core_->notify_region_listeners(static_cast<std::uint64_t>(region_id)));
  };
  if (!row->encrypted) {
    detach();
    return drop_region_rows(connection, statements);
  }
  SegmentRetirement segment =
      ORV_TRY(SegmentRetirement::plan(*core_, connection, region_id, plan.front()));
  // The keys go once the batch's writer is held, so that a writer refused
  // (another transaction open, a forked process) leaves the region whole,
  // its persisted segment too. Past the region key the region is gone,
  // whatever the rest does.
  bool region_key_gone = false;
  const auto erase = [&]() -> Result<void, MemoryError> {
    ORV_CHECK(segment.erase_key(guard));
    if (erase_region_key) {
      ListenerContext context = guard.context();
      auto erased = core_->erase_region_slot(context, *row->rsk_slot,
                                             static_cast<std::uint64_t>(region_id), *row->rsk_gen);
      if (!erased) return std::unexpected(MemoryError(std::move(erased).error()));
    }
    region_key_gone = true;
    detach();
    ORV_CHECK(erase_atom_key_slots(bindings, guard));
    return {};
  };
  Result<std::vector<sql::session::ExecutionResult>, MemoryError> dropped =
      run_cleanup_batch(connection, statements, erase);
  segment.finish(connection, guard);
  if (!dropped && region_key_gone)
    return std::unexpected(region_drop_unfinished(name, dropped.error()));
  if (!dropped) return std::unexpected(std::move(dropped).error());
  return {};
}

}  // namespace orvanta::mem
