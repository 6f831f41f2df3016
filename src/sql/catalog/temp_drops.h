// Dropping TEMP tables: the database-wide queue that closing connections hand
// their TEMP tables to, its drain, and the sweep of TEMP tables a crashed or
// killed process left behind.
//
// Layer: sql/catalog. TEMP tables belong to one connection and disappear when
// it closes, but removing them needs the single write transaction, which
// another connection of the same database may hold at that moment. So a
// closing connection queues its TEMP table names on a queue kept in the
// database's ExtensionRegistry under "orvanta-sql:internal:deferred-temp-
// drops:v1", and the queue is drained in a write transaction of its own at
// the next point where any connection can take the writer ("drain points":
// opening a connection, after each commit of a statement-owned or autocommit
// transaction, after an aborted explicit transaction, at close). A drain never
// reports an error: a busy writer or a failed drop leaves every name queued.
//
// Dropping a TEMP table removes its data tree, its index trees, its row in
// "_schema" and the "_triggers" rows of its triggers; a piece already gone
// counts as dropped.
//
// TEMP tables of a process that died never reach the queue: their names lived
// only in its connections. The file lock guarantees that no other process has
// the database open, so the first connection of an engine sweeps every
// "__temp_" table left in "_schema" (`sweep_orphan_temp_tables`).
//
// A process-wide count of queues holding names lets every drain point return
// after one atomic load while nothing is queued anywhere.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/byte_lock.h"
#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class DatabaseCore;
class WriteTxn;
}  // namespace orvanta

namespace orvanta::sql::catalog {

inline constexpr std::string_view kTempDropQueueKey = "orvanta-sql:internal:deferred-temp-drops:v1";
inline constexpr std::string_view kTempTablePrefix = "__temp_";

class TempDropQueue {
 public:
  TempDropQueue() = default;
  ~TempDropQueue();
  TempDropQueue(const TempDropQueue&) = delete;
  TempDropQueue& operator=(const TempDropQueue&) = delete;

  // The database's queue; with `create`, a new empty one when there is none.
  static std::shared_ptr<TempDropQueue> get_or_create(DatabaseCore& db, bool create);
  // Removes the queue from the registry when it holds no names and nobody but
  // the caller uses it; never waits for the registry.
  static void retire(DatabaseCore& db, const std::shared_ptr<TempDropQueue>& queue);

  // Appends under the queue's lock and counts the queue as pending.
  void append(std::vector<std::string> table_names);
  std::vector<std::string> queued_names();

 private:
  friend void run_deferred_temp_drops(DatabaseCore& db);
  void set_pending(bool on) noexcept;

  ByteLock lock_;
  std::vector<std::string> names_;  // TEMP table names, in queue order
  std::atomic<bool> pending_{false};
};

// "__temp_<session id>_<name>": the form of a TEMP table's internal name. Only
// names of this form whose definition says TEMP are swept.
bool is_temp_table_name(std::string_view name);

// How many queues in the process hold names.
std::uint64_t pending_temp_drop_queues() noexcept;

// Drains the database's queue if it holds names and the writer is free.
void run_deferred_temp_drops(DatabaseCore& db);

// The close of a connection, after it has given up its own transaction:
// queues its TEMP tables (internal names), drains, and retires the queue.
void queue_temp_table_drops(DatabaseCore& db, std::vector<std::string> table_names);

// Removes one table's trigger rows, index trees, data tree and "_schema" row
// inside `txn`; pieces already missing are skipped.
Result<void, SqlError> drop_table_storage(WriteTxn& txn, std::string_view table);

// At most once per engine, at its first connection: drops every "__temp_"
// table whose "_schema" row says TEMP. Failures are left for the next engine.
void sweep_orphan_temp_tables(DatabaseCore& db);

}  // namespace orvanta::sql::catalog
