// Executors: the table through which the session reaches the executors and
// the catalog's commit path of the layers below.
//
// Layer: sql/session. The session decides the transaction, the clock and the
// failure rules; the functions here do the statement's own work inside the
// transaction they are given. `default_executors()` (executor_wiring.cpp) is
// the table a plain Connection::open uses. Tests may open a connection with a
// table of their own.
//
// Contract of every executor: it runs on the caller's thread with the
// statement's per-thread evaluation state installed (parameters, clocks,
// session zone); it changes the session catalog only through the catalog's
// own operations; it never commits or rolls back the transaction it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/session/connection.h"
#include "sql/session/statement_cache.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class DatabaseCore;
class ReadTxn;
class WriteTxn;
}  // namespace orvanta

namespace orvanta::sql::frontend {
struct CreateTableStmt;
struct InsertStmt;
struct SelectQuery;
struct Statement;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::session {

class Session;

struct Executors {
  // CREATE TABLE in the write transaction (the TEMP form arrives already
  // renamed to its internal table and with `temporary` cleared).
  Result<ExecutionResult, SqlError> (*create_table)(WriteTxn& txn, Session& session,
                                                    const frontend::CreateTableStmt& stmt);
  // INSERT; `params` are the statement's $1..$n.
  Result<ExecutionResult, SqlError> (*insert)(WriteTxn& txn, Session& session,
                                              const frontend::InsertStmt& stmt,
                                              std::span<const Value> params);
  // A query without data-modifying WITH entries on a read snapshot.
  Result<ExecutionResult, SqlError> (*select_read)(ReadTxn& txn, Session& session,
                                                   const frontend::SelectQuery& query);
  // A query in the write transaction (data-modifying WITH entries allowed).
  Result<ExecutionResult, SqlError> (*select_write)(WriteTxn& txn, Session& session,
                                                    const frontend::SelectQuery& query);
  // The plan lines of a statement (EXPLAIN), read or write side.
  Result<QueryResult, SqlError> (*explain_read)(ReadTxn& txn, Session& session,
                                                const frontend::Statement& stmt);
  Result<QueryResult, SqlError> (*explain_write)(WriteTxn& txn, Session& session,
                                                 const frontend::Statement& stmt);
  // Every other statement kind that runs in a write transaction (DROP,
  // ALTER, UPDATE, DELETE, TRUNCATE, index, view, trigger and
  // materialized-view DDL).
  Result<ExecutionResult, SqlError> (*other_write)(WriteTxn& txn, Session& session,
                                                   const frontend::Statement& stmt);

  // ---- compiled fast paths of cached statements ----
  // A plan for the statement against the current catalog, or null for "no
  // fast path" (the statement then runs on the general road).
  SharedPlan (*compile_fast_path_plan)(Session& session, const frontend::Statement& stmt);
  // Runs a plan the hook above compiled, in the transaction of the slot.
  Result<ExecutionResult, SqlError> (*run_compiled_plan)(Session& session, const CompiledPlan& plan,
                                                         const frontend::Statement& stmt,
                                                         std::span<const Value> params);

  // ---- the commit path ----
  // The deferred foreign-key checks queued in the transaction.
  Result<void, SqlError> (*check_deferred_foreign_keys)(WriteTxn& txn, Session& session);
  // Writes the pending catalog changes and commits; returns the new commit
  // generation. Consumes the transaction in every case.
  Result<std::uint64_t, SqlError> (*flush_catalog_changes)(std::unique_ptr<WriteTxn> txn,
                                                           Session& session);
  // Drops the TEMP tables queued by ended connections when the writer is
  // free; failures leave them queued.
  void (*run_deferred_temp_drops)(DatabaseCore& database);
  // At a connection's open, before its catalog is read: the deferred drops,
  // and once per engine the TEMP tables a process that died left behind.
  void (*temp_drops_at_open)(DatabaseCore& database);
  // The end of a connection that created TEMP tables: queues their internal
  // names and drains the queue when the writer is free.
  void (*queue_temp_drops)(DatabaseCore& database, std::vector<std::string> names);
};

// The executors of this build.
const Executors& default_executors();
// The same with no compiled fast-path plan: every statement takes the general
// road (for comparisons of the two roads).
const Executors& general_road_executors();

}  // namespace orvanta::sql::session
