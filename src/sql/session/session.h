// Session: the mutable SQL state of one connection, and the helpers the
// statement road and the dispatcher share.
//
// Layer: sql/session (internal; the public face is connection.h). A session
// is used by one thread at a time, under its connection's borrow.
//
// Transaction slot: None, Write (an owned WriteTxn) or ReadOnly (a ReadTxn).
// Between statements it holds the explicit transaction, if any; during a
// statement without one it holds the transaction begun for that statement
// (`statement_owns_txn` is then true).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog.h"
#include "sql/session/connection.h"
#include "sql/session/executors.h"
#include "sql/session/statement_cache.h"
#include "sql/value/sql_error.h"
#include "sql/datetime/time_zone.h"

namespace orvanta {
class DatabaseCore;
class ReadTxn;
class WriteTxn;
}  // namespace orvanta

namespace orvanta::sql::plan {
class RowRecycler;
}
namespace orvanta::sql::frontend {
struct Statement;
}

namespace orvanta::sql::session {

// The session's time zone: the name it is shown under and the zone itself.
struct SessionTimeZone {
  std::string name;
  TimeZone zone;
};

// Zones compare equal when they have the same kind and definition.
bool same_zone(const TimeZone& a, const TimeZone& b);

// Present exactly while an explicit transaction is open: the zone in force
// at BEGIN, and the zone that stays after COMMIT.
struct SavedTimeZones {
  SessionTimeZone at_begin;
  SessionTimeZone session_level;
};

// A savepoint's restore point: the catalog, the write transaction's own
// savepoint and the length of the session's TEMP-table list, all at one
// moment (defined in savepoints.cpp).
struct SavepointSnapshot;

// One named savepoint of the explicit write transaction. Pending (no
// snapshot) from SAVEPOINT until the first mutating statement after it, and
// again after a ROLLBACK TO it.
struct SavepointEntry {
  SavepointEntry(std::string name, SessionTimeZone savepoint_zone, SessionTimeZone session_level_zone);
  SavepointEntry(SavepointEntry&&) noexcept;
  SavepointEntry& operator=(SavepointEntry&&) noexcept;
  ~SavepointEntry();

  SessionTimeZone savepoint_zone;      // the session zone at SAVEPOINT
  SessionTimeZone session_level_zone;  // the zone kept at COMMIT, at SAVEPOINT
  std::unique_ptr<SavepointSnapshot> snapshot;
  std::string name;  // as the statement carries it; compared byte for byte
};

// At most one of the two is set.
class TransactionSlot {
 public:
  enum class Kind : std::uint8_t { None, Write, ReadOnly };

  TransactionSlot();
  TransactionSlot(TransactionSlot&&) noexcept;
  TransactionSlot& operator=(TransactionSlot&&) noexcept;
  ~TransactionSlot();
  static TransactionSlot of(std::unique_ptr<WriteTxn> txn);
  static TransactionSlot of(std::unique_ptr<ReadTxn> txn);

  Kind kind() const noexcept {
    if (write_) return Kind::Write;
    if (read_) return Kind::ReadOnly;
    return Kind::None;
  }
  bool empty() const noexcept { return write_ == nullptr && read_ == nullptr; }
  WriteTxn* write() const noexcept { return write_.get(); }
  ReadTxn* read() const noexcept { return read_.get(); }
  std::unique_ptr<WriteTxn> take_write() noexcept;
  std::unique_ptr<ReadTxn> take_read() noexcept;
  // Moves the content out, leaving None.
  TransactionSlot take() noexcept;
  // Drops the content: a write transaction rolls back, a read one is released.
  void reset() noexcept;

 private:
  std::unique_ptr<WriteTxn> write_;
  std::unique_ptr<ReadTxn> read_;
};

class Session {
 public:
  Session(DatabaseCore& database, const Executors& executors, catalog::Catalog catalog,
          std::uint64_t session_id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  DatabaseCore& database;
  const Executors& executors;
  catalog::Catalog catalog;
  std::optional<std::int64_t> txn_start_micros;  // start of the explicit transaction, µs
  SessionTimeZone time_zone;
  std::optional<SavedTimeZones> saved_time_zones;
  std::vector<std::string> temp_tables;  // internal names, creation order
  // Oldest first; pending entries form the top. Emptied when the explicit
  // transaction ends.
  std::vector<SavepointEntry> savepoints;
  TransactionSlot txn;
  // The last statement's own read transaction, not counted as a reader: the
  // next statement's if no commit came between (TxnManager::resume_read).
  std::unique_ptr<ReadTxn> parked_read;
  StatementCache statement_cache;
  std::uint64_t session_id;
  bool statement_owns_txn = false;
  // Set by Connection::execute_streamed for one statement: the plan that
  // streams the statement's rows takes it (leaving null) and hands them on.
  RowReceiver* row_receiver = nullptr;
  std::uint64_t parse_count = 0;  // texts parsed, for diagnostics
  // The statement whose column names its caller bound at the current catalog
  // generation, while that caller runs it (NamesBound): the general road
  // binds every other statement before running it.
  const frontend::Statement* names_bound = nullptr;
  // Rows handed back by the owners of this session's dropped results.
  std::shared_ptr<plan::RowRecycler> row_recycler;

  // The engine as the catalog's refresh needs it.
  catalog::CatalogEngine engine() const;
  const std::optional<std::string>& legacy_recovery_reason() const {
    return catalog.legacy_reason();
  }

  // BEGIN: both saved zones become copies of the current one.
  void save_time_zones();
  // COMMIT (committed) or ROLLBACK: the session zone becomes `session_level`
  // or `at_begin`; nothing without saved zones.
  void end_time_zone_scope(bool committed);
  // The end of an explicit transaction, committed or not: the zone scope
  // ends, savepoints and the transaction's start time are dropped.
  void end_explicit_transaction(bool committed);
  // A catalog loaded from a fresh read snapshot.
  Result<catalog::Catalog, SqlError> reload_catalog();
  // Replaces the session catalog with a reloaded one: its generation moves
  // past the old one, TEMP aliases whose tables still exist are carried over.
  void install_catalog(catalog::Catalog fresh);
  // Records a TEMP table under the user's (lower-cased) name.
  void register_temp_table(std::string_view lowered_name, std::string internal_name);
  // Removes a user name from the TEMP-name map (after DROP TABLE).
  void forget_temp_table(std::string_view name);
  // Gives every pending savepoint a restore point of the current moment;
  // nothing without pending entries or outside a write transaction. Runs
  // before each mutating statement in a write transaction.
  Result<void, SqlError> materialize_pending_savepoint();
  // Whether a table-like name is taken: by a scoped substitute name, a
  // materialized view, a TEMP table or a table (views do not count).
  bool table_name_taken(std::string_view name) const;
  // The engine's deferred TEMP-table drops, when the writer is free (asked
  // before and after every statement).
  void run_deferred_temp_drops() { executors.run_deferred_temp_drops(database); }
  // Gives up whatever transaction the session holds and resets the session
  // to the state without one (after an internal failure of a batch).
  void abort_transaction();

  // INSERT, UPDATE and DELETE statements, each with its parameters, run as
  // one write transaction that no cancel token reaches and committed all or
  // nothing; one result per item, in order. Refused as a whole before
  // anything runs: an open transaction, a parse error, a parameter-count
  // mismatch, another statement kind, a catalog under legacy recovery. An
  // empty batch without `under_writer` takes no writer. `under_writer`, when
  // given, runs once the writer is held and before the first statement; its
  // failure rolls the batch back and is returned: what must not happen
  // unless the statements can commit (a key erasure) is refused with them.
  Result<std::vector<ExecutionResult>, SqlError> execute_uncancelled_batch(
      std::span<const UncancelledItem> items,
      const std::function<Result<void, SqlError>()>& under_writer = {});
};

// Wall-clock time in microseconds since the Unix epoch.
std::int64_t wall_clock_micros();

}  // namespace orvanta::sql::session
