/*
 * Removes the storage of TEMP tables along two paths that share drop_table_storage. A closing
 * connection appends its names to the database's queue, and a drain drops all queued names in one
 * write transaction; the sweep instead finds its names by scanning the schema tree. Each queue's
 * lock covers its names and its pending flag, and flag changes move the process-wide count that
 * lets a drain return early. Names leave the queue only after a successful commit.
 */
#include "sql/catalog/temp_drops.h"

#include <mutex>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/catalog/schema_rows.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

// Equals the number of queues whose pending flag is set. It covers the whole process, so a nonzero
// count may come from another database; a drain still has to look up its own queue.
std::atomic<std::uint64_t> g_pending_queues{0};

constexpr std::string_view kSweepKey = "orvanta-sql:internal:temp-sweep:v1";

// Kept in the database's registry, so its connections share one flag. `done` is set when a sweep
// starts, not when it succeeds.
struct SweepState {
  std::atomic<bool> done{false};
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Treating a missing tree as success lets the same drop be repeated. Other storage errors are
// passed on.
Result<void, SqlError> drop_tree_if_present(WriteTxn& txn, std::string_view tree) {
  auto dropped = txn.drop_table(tree);
  if (!dropped && !dropped.error().is<StorageError::TableNotFound>()) {
    return std::unexpected(SqlError(std::move(dropped).error()));
  }
  return {};
}

}  // namespace

TempDropQueue::~TempDropQueue() {
  // A queue destroyed with names still in it must give back its count, or the count would never
  // return to zero and drains would lose their early return.
  if (pending_.load()) g_pending_queues.fetch_sub(1);
}

void TempDropQueue::set_pending(bool on) noexcept {
  // The exchange counts only real changes: setting the flag twice adds one, not two.
  if (pending_.exchange(on) != on) {
    if (on) {
      g_pending_queues.fetch_add(1);
    } else {
      g_pending_queues.fetch_sub(1);
    }
  }
}

std::shared_ptr<TempDropQueue> TempDropQueue::get_or_create(DatabaseCore& db, bool create) {
  const auto registry = db.extensions();
  if (!create) return registry->get<TempDropQueue>(kTempDropQueueKey);
  return registry->get_or_insert<TempDropQueue>(kTempDropQueueKey, [] { return std::make_shared<TempDropQueue>(); });
}

void TempDropQueue::retire(DatabaseCore& db, const std::shared_ptr<TempDropQueue>& queue) {
  if (queue == nullptr || queue->pending_.load()) return;
  // A busy registry just leaves the queue in place for a later call. The address test keeps a
  // different queue registered under the same key from being erased, and a third reference means
  // someone else holds this queue and may still append to it.
  db.extensions()->try_with_lock([&](ExtensionRegistry::Locked& r) {
    // The registry's reference and the caller's: nobody else uses it.
    if (r.address(kTempDropQueueKey) == queue.get() && r.use_count(kTempDropQueueKey) <= 2) {
      r.erase(kTempDropQueueKey);
    }
  });
}

void TempDropQueue::append(std::vector<std::string> table_names) {
  std::lock_guard guard(lock_);
  const bool was_empty = names_.empty();
  for (std::string& n : table_names) names_.push_back(std::move(n));
  // The flag changes under the same lock as the names, and only when the queue goes from empty to
  // filled. Duplicates are kept; the second drop of a name finds nothing and succeeds.
  if (was_empty && !names_.empty()) set_pending(true);
}

std::vector<std::string> TempDropQueue::queued_names() {
  std::lock_guard guard(lock_);
  return names_;
}

bool is_temp_table_name(std::string_view name) {
  if (!name.starts_with(kTempTablePrefix)) return false;
  name.remove_prefix(kTempTablePrefix.size());
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // For "__temp_12_t" the rest is "12_t": two digits, an underscore and at least one more
  // character, so it matches. "__temp_12_" has no name after the underscore and fails. The length
  // test also keeps name[digits] in range.
  return digits > 0 && digits + 1 < name.size() && name[digits] == '_';
}

std::uint64_t pending_temp_drop_queues() noexcept { return g_pending_queues.load(); }

namespace {

// Deletes the "_triggers" rows of the triggers on `table`; no tree, no rows.
Result<void, SqlError> drop_table_trigger_rows(WriteTxn& txn, std::string_view table) {
  // Keys are copied and deleted after the scan, so the tree does not change while it is being
  // walked.
  std::vector<Bytes> keys;
  const std::string lowered = ascii_lowercase(table).to_string();
  auto scanned = scan_named_tree(txn, kTriggersTree, [&](EntryBytes key, EntryBytes value) -> Result<void, SqlError> {
    // A row that no longer decodes names no table and stays.
    auto def = decode_trigger_def(value);
    if (def && ascii_lowercase(def->table_name).view() == lowered) keys.emplace_back(key.begin(), key.end());
    return {};
  });
  if (!scanned) {
    const auto* storage = scanned.error().get_if<SqlError::Storage>();
    if (storage != nullptr && storage->error.is<StorageError::TableNotFound>()) return {};
    return std::unexpected(std::move(scanned).error());
  }
  for (Bytes& key : keys) {
    auto deleted = txn.table_delete(kTriggersTree, std::move(key));
    if (!deleted) return std::unexpected(SqlError(std::move(deleted).error()));
  }
  return {};
}

}  // namespace

// Commits nothing. After an error the earlier removals are still in `txn`, so the caller must
// abandon the transaction, as both callers here do.
Result<void, SqlError> drop_table_storage(WriteTxn& txn, std::string_view table) {
  ORV_CHECK(drop_table_trigger_rows(txn, table));
  auto row = txn.table_get(kSchemaTree, bytes_of(table));
  if (!row && !row.error().is<StorageError::TableNotFound>()) return std::unexpected(SqlError(std::move(row).error()));
  // A missing "_schema" tree arrives as an error and a missing row as an empty optional; both skip
  // to the data tree. The row must be decoded before it is deleted, because only it names the
  // indexes.
  if (row && *row) {
    // A row that no longer decodes still goes; only its index trees cannot
    // be named then.
    if (auto schema = decode_table_schema((**row).span())) {
      for (const IndexSchema& ix : schema->indexes) {
        ORV_CHECK(drop_tree_if_present(txn, index_tree_name(schema->name, ix.name)));
      }
    }
    auto deleted = txn.table_delete(kSchemaTree, bytes_of(table));
    if (!deleted) return std::unexpected(SqlError(std::move(deleted).error()));
  }
  return drop_tree_if_present(txn, table);
}

void run_deferred_temp_drops(DatabaseCore& db) {
  if (g_pending_queues.load() == 0) return;
  std::shared_ptr<TempDropQueue> queue = TempDropQueue::get_or_create(db, false);
  if (queue == nullptr) return;
  bool retire = false;
  {
    // Held through the commit, so a name appended meanwhile waits and cannot be cleared without
    // having been dropped.
    std::lock_guard guard(queue->lock_);
    if (queue->names_.empty()) {
      retire = true;
    } else if (auto txn = db.begin_write()) {
      bool dropped = true;
      for (const std::string& name : queue->names_) {
        if (!drop_table_storage(**txn, name)) {
          dropped = false;
          break;
        }
      }
      // A failed drop rolls the whole drain back: dropping the transaction.
      if (dropped && WriteTxn::commit(std::move(*txn))) {
        queue->names_.clear();
        queue->set_pending(false);
        retire = true;
      }
    }
  }
  // Runs after the queue's lock is released, so the registry lock is not taken while holding it.
  if (retire) TempDropQueue::retire(db, queue);
}

void queue_temp_table_drops(DatabaseCore& db, std::vector<std::string> table_names) {
  if (table_names.empty()) return;
  std::shared_ptr<TempDropQueue> queue = TempDropQueue::get_or_create(db, true);
  if (queue == nullptr) unreachable("TEMP drop queue missing right after its creation");
  queue->append(std::move(table_names));
  run_deferred_temp_drops(db);
  // During the drain there were three references: the registry's, this one and the drain's own, so
  // its retire could not erase the queue. Now two remain and the erase can go through.
  TempDropQueue::retire(db, queue);
}

void sweep_orphan_temp_tables(DatabaseCore& db) {
  auto state = db.extensions()->get_or_insert<SweepState>(kSweepKey, [] { return std::make_shared<SweepState>(); });
  // The exchange lets one connection claim the sweep; others return at once, even while it is
  // still running.
  if (state->done.exchange(true)) return;
  auto txn = db.begin_write();
  if (!txn) {
    state->done.store(false);
    return;
  }
  std::vector<std::string> orphans;
  auto scanned = scan_named_tree(**txn, kSchemaTree, [&](EntryBytes key, EntryBytes value) -> Result<void, SqlError> {
    const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
    if (!is_temp_table_name(name)) return {};
    // Only a definition that says TEMP: a table merely named like one (made
    // before such names were refused) is a user's and stays.
    if (auto schema = decode_table_schema(value); schema && schema->temporary) orphans.emplace_back(name);
    return {};
  });
  if (!scanned || orphans.empty()) return;  // no "_schema" yet, or nothing left behind
  for (const std::string& name : orphans) {
    // One failed drop abandons the whole sweep uncommitted and clears the flag, so a later
    // connection can try again.
    if (!drop_table_storage(**txn, name)) {
      state->done.store(false);
      return;
    }
  }
  if (!WriteTxn::commit(std::move(*txn))) state->done.store(false);
}

}  // namespace orvanta::sql::catalog
