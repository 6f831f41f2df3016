// Connection: the one object through which every other layer runs SQL on an
// open database, and the results it hands back.
//
// Layer: sql/session. A connection pairs the shared engine (DatabaseCore) with
// one Session: this connection's copy of the catalog, its transaction slot,
// its statement cache, its time zone and the TEMP tables it created. Every
// statement travels one road: entry point, statement cache, the transaction
// it runs in (the open explicit one, or one begun for the statement alone),
// the per-statement clock, the dispatcher, the executor.
//
// Transaction control is SQL text only ("BEGIN", "BEGIN READ ONLY",
// "COMMIT", "ROLLBACK", "SAVEPOINT s", "RELEASE s", "ROLLBACK TO s"); there
// is no begin or commit call.
//
// Threads: a connection is used by one thread at a time and is never
// re-entered from inside one of its own operations; an overlapping use is a
// broken invariant (InternalError), which the owners prevent (the Python
// handle's lock and thread pinning). Many connections share one engine; only
// one of them can hold the write transaction at a time.
//
// Ownership: the connection keeps a reference to the engine. Dropping it rolls
// back an open explicit transaction and hands its TEMP tables to the engine's
// deferred drops; it never reports an error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/session/row_receiver.h"
#include "sql/value/value.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::sql::plan {
class RowRecycler;
}

namespace orvanta::sql::session {

class Session;
struct Executors;

// The rows of one statement: column names in output order, and per row one
// value per column.
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// The result of one statement. Session statements (BEGIN, COMMIT, ROLLBACK,
// SET TIME ZONE, savepoints) and DDL give Done; INSERT, UPDATE, DELETE and
// TRUNCATE the number of rows they changed; SELECT, RETURNING and EXPLAIN
// rows.
//
// A count or Done holds no QueryResult at all: such a result is built, moved
// and dropped inline without touching the rows' vectors, which a statement
// run a million times pays on every run. Only the rows' own work is out of
// line.
class ExecutionResult {
 public:
  struct RowsAffected {
    std::uint64_t count = 0;
  };
  struct Done {};

  static ExecutionResult done() noexcept { return ExecutionResult(Form::Done, 0); }
  static ExecutionResult rows_affected(std::uint64_t count) noexcept {
    return ExecutionResult(Form::RowsAffected, count);
  }
  static ExecutionResult query(QueryResult rows) noexcept {
    ExecutionResult out(Form::Query, 0);
    out.take_rows(std::move(rows));
    return out;
  }

  ExecutionResult(ExecutionResult&& other) noexcept : form_(other.form_) {
    if (form_ == Form::Query) {
      take_rows(std::move(other.rows_));
    } else {
      std::construct_at(&affected_, other.affected_);
    }
  }
  ExecutionResult(const ExecutionResult& other);
  ExecutionResult& operator=(ExecutionResult&& other) noexcept {
    if (this == &other) return *this;
    if (form_ == Form::Query) drop_rows();
    form_ = other.form_;
    if (form_ == Form::Query) {
      take_rows(std::move(other.rows_));
    } else {
      std::construct_at(&affected_, other.affected_);
    }
    return *this;
  }
  ExecutionResult& operator=(const ExecutionResult& other);
  ~ExecutionResult() {
    if (form_ == Form::Query) drop_rows();
  }

  bool is_done() const noexcept { return form_ == Form::Done; }
  // Null unless the form matches.
  const RowsAffected* as_rows_affected() const noexcept {
    return form_ == Form::RowsAffected ? &affected_ : nullptr;
  }
  const QueryResult* as_query() const noexcept { return form_ == Form::Query ? &rows_ : nullptr; }
  QueryResult* as_query() noexcept { return form_ == Form::Query ? &rows_ : nullptr; }

  // The rows; any other form is "bounded SELECT did not return a query result".
  Result<QueryResult, SqlError> into_query_result() &&;

 private:
  enum class Form : std::uint8_t { Query, RowsAffected, Done };
  ExecutionResult(Form form, std::uint64_t count) noexcept : form_(form), affected_{count} {}
  // Starts `rows_` as the active member, taken from `rows`.
  void take_rows(QueryResult&& rows) noexcept;
  // Ends `rows_` (the active member).
  void drop_rows() noexcept;

  Form form_;
  union {
    RowsAffected affected_;  // every form but Query
    QueryResult rows_;       // Query
  };
};

// What a script did: the results of the statements that completed, in order,
// and the error that stopped it, if any.
struct ScriptOutcome {
  std::vector<ExecutionResult> results;
  std::optional<SqlError> error;
};

// One statement of an uncancelled batch: its text and its $1..$n.
struct UncancelledItem {
  std::string sql;
  std::vector<Value> params;
};

// The source of a cached ANN index: loaded from the persisted segment whose
// body has digest `segment_b3`, or built from the rows (`refusal`: why a
// persisted segment was not used, none when there was none).
struct AnnCacheStatus {
  bool loaded = false;
  std::array<std::uint8_t, 32> segment_b3{};  // loaded only
  std::optional<std::string> refusal;         // built only
  std::uint64_t generation = 0;
};

// What persist_ann_index stored.
struct SegmentManifest {
  std::array<std::uint8_t, 32> segment_b3{};           // BLAKE3 of the segment body
  std::array<std::uint8_t, 32> content_fingerprint{};  // of the rows it was built from
  std::uint64_t n = 0;                                 // rows indexed (non-NULL vectors)
  std::uint32_t chunk_count = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric_tag = 0;
};

class Connection {
 public:
  // Opens a connection on the engine: runs the engine's deferred TEMP drops,
  // loads the catalog from a read snapshot and starts a session with the time
  // zone "UTC" and an empty statement cache.
  static Result<Connection, SqlError> open(std::shared_ptr<DatabaseCore> database);
  // The same with another executor table (tests and embedders that replace an
  // executor); `executors` must outlive the connection.
  static Result<Connection, SqlError> open(std::shared_ptr<DatabaseCore> database,
                                           const Executors& executors);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One statement without parameters. SHOW TRIGGERS [ON t] and SHOW
  // MATERIALIZED VIEWS are rewritten into their queries; a single-row INSERT
  // of plain literals runs as its parameterised form, so that repeated
  // inserts share one prepared statement.
  Result<ExecutionResult, SqlError> execute(std::string_view sql);
  // One statement as `execute` runs it, whose rows, when it gives rows, go to
  // `receiver` instead of into the result, which then holds only the column
  // names. A SELECT that reads one table whole or through its WHERE clause,
  // with nothing to do after the scan, hands each row on as it is read; any
  // other statement's rows are handed on once it has run. A statement that
  // fails after rows were handed on returns its error as `execute` would; the
  // rows already handed on stand.
  Result<ExecutionResult, SqlError> execute_streamed(std::string_view sql, RowReceiver& receiver);
  // One statement with positional parameters $1..$n ("parameter count
  // mismatch: expected {}, got {}" when the list does not fit).
  Result<ExecutionResult, SqlError> execute_params(std::string_view sql,
                                                   std::span<const Value> params);
  // One statement whose result is always rows: a count becomes the single
  // column "rows_affected", Done no columns and no rows. While the calling
  // thread has a read budget pushed (ReadBudgetScope) the query is bounded:
  // only read-only SELECT statements are accepted, and the rows they return
  // (not the stored rows they pass) are charged to the innermost budget.
  Result<QueryResult, SqlError> query(std::string_view sql, std::span<const Value> params = {});
  // Statements separated by semicolons, parsed as a whole first (a parse
  // error runs nothing), then run one by one until the first error. Each runs
  // in a transaction of its own unless an explicit one is open.
  ScriptOutcome execute_script(std::string_view sql);

  // The names of the session catalog's tables as it keys them (TEMP tables
  // under their internal names), in no particular order.
  std::vector<std::string> tables() const;
  // The same names as a user reads the tables by: a TEMP table's is the name
  // its session gave it, not its internal one.
  std::vector<std::string> tables_as_named() const;
  // A copy of a table's schema, found ignoring ASCII case; none when absent.
  std::optional<TableSchema> table_schema(std::string_view name) const;
  // The session catalog's materialized views (their rows are the table of
  // the same name), as their CREATE statement needs them, in no particular
  // order.
  struct MatviewText {
    std::string name;
    std::string select_sql;
    bool populated = false;
    std::vector<std::string> views_read;  // the views its query reads
  };
  std::vector<MatviewText> materialized_views() const;
  // Whether the session catalog holds a trigger on any table: a write then
  // may change rows beyond those its statements name.
  bool has_triggers() const;
  // Brings the catalog up to date with the latest commit when no transaction
  // is open; inside a transaction nothing changes.
  Result<void, SqlError> refresh_catalog();

  // One INSERT, UPDATE or DELETE run to its end even when the engine's
  // cancel token is tripped: a transaction of its own that carries no token
  // (see Session::execute_uncancelled_batch).
  Result<ExecutionResult, SqlError> execute_uncancelled(std::string_view sql, std::span<const Value> params);

  // Whether an explicit transaction is open.
  bool in_transaction() const;
  // The commit the open explicit transaction reads (its snapshot's
  // transaction id), none outside one. Two transactions with the same commit
  // read the same committed state.
  std::optional<std::uint64_t> snapshot_commit() const;

  // How ANN queries on `table`.`column` are served now: none when no index of
  // the column is cached, else its source and generation.
  Result<std::optional<AnnCacheStatus>, SqlError> ann_cache_status(std::string_view table,
                                                                  std::string_view column);
  // Builds the column's ANN index from a snapshot, stores it as the table's
  // persisted segment in a short write transaction that re-checks the table,
  // and installs it in the cache (ann_persist.h).
  Result<SegmentManifest, SqlError> persist_ann_index(std::string_view table, std::string_view column);
  // This connection's number among the connections of the process: the open
  // time (µs, mod 2^32) in the high half, the count of connections opened
  // before it (mod 2^32) in the low half.
  std::uint64_t session_id() const;
  // Where the owner of a result of this connection may hand its rows back
  // once it drops them, for the connection's next results to reuse.
  std::shared_ptr<plan::RowRecycler> row_recycler() const;
  // How many times a statement text was parsed (for diagnostics and tests of
  // the statement cache).
  std::uint64_t parse_count() const;

  DatabaseCore& database() const noexcept { return *database_; }
  // The session, for the layers that run statements inside one of its
  // operations (the memory engine, tests).
  Session& session_for_internal_use() noexcept { return *session_; }

 private:
  Connection(std::shared_ptr<DatabaseCore> database, std::unique_ptr<Session> session);
  void drop_temp_tables() noexcept;

  std::shared_ptr<DatabaseCore> database_;
  std::unique_ptr<Session> session_;
  mutable int borrow_ = 0;  // 0 free, -1 exclusive, >0 shared borrows
  friend class SessionBorrow;
};

}  // namespace orvanta::sql::session
