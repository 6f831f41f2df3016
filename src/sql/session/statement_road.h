// The road every statement of a session travels, and the steps it is made of.
//
// Layer: sql/session (internal).
//   run_statement_txn      picks the transaction: the open one, or one owned
//                          by the statement (committed or rolled back here)
//   legacy_catalog_gate    legacy refusal, health of an explicit write
//                          transaction, cancel token, failure marking
//   with_statement_clock   per-thread clocks, zone and parameters
//   execute_statement      the dispatcher (session statements, TEMP tables)
//   execute_in_transaction / execute_plain    the executors' entries
//
// Failure marking: a mutating statement that fails after it changed an
// explicit write transaction (its change count moved) leaves it unusable;
// then only COMMIT (which fails and rolls back) and ROLLBACK end it, and
// ROLLBACK TO a savepoint taken while it was usable revives it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "sql/catalog/catalog.h"
#include "sql/session/connection.h"
#include "sql/session/session.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::frontend {
struct InsertStmt;
struct SelectQuery;
struct Statement;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::session {

using StatementResult = Result<ExecutionResult, SqlError>;
using Params = std::span<const Value>;

// A borrowed step of the road: the callable it views must outlive the call
// it is passed to. Unlike std::function it never allocates, so a statement's
// lambdas cost no heap traffic however much they capture.
class StepRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, StepRef> &&
             std::is_invocable_r_v<StatementResult, F&>)
  StepRef(F&& step) noexcept  // NOLINT: implicit, taken like a lambda
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(step)))),
        call_([](void* callable) -> StatementResult {
          return (*static_cast<std::remove_reference_t<F>*>(callable))();
        }) {}

  StatementResult operator()() const { return call_(callable_); }

 private:
  void* callable_;
  StatementResult (*call_)(void*);
};

// The statement's whole road (the general entry; scripts and the cache use it).
StatementResult run_statement_txn(Session& session, const frontend::Statement& stmt,
                                  Params params);

// Runs one statement in the transaction begun for it (`txn`, already bound
// to the catalog; `snapshot` as the binding handed it back): parks it in the
// slot, keeps a restore point, runs `step`, then commits or rolls back and
// restores the session after a failure.
StatementResult run_autocommit(Session& session, const frontend::Statement& stmt,
                               TransactionSlot txn, std::optional<catalog::CatalogSnapshot> snapshot,
                               StepRef step);

// Begins the transaction a statement without an explicit one needs (write
// for a mutating statement, read otherwise) and binds the catalog to it.
struct BegunTxn {
  TransactionSlot txn;
  std::optional<catalog::CatalogSnapshot> snapshot;
};
Result<BegunTxn, SqlError> begin_statement_txn(Session& session, const frontend::Statement& stmt);

StatementResult legacy_catalog_gate(Session& session, const frontend::Statement& stmt,
                                    Params params, bool is_transaction_control);
// The gate's steps around `body` (the dispatcher's road, or a compiled plan).
StatementResult gated_run(Session& session, const frontend::Statement& stmt,
                          bool is_transaction_control, StepRef body);
StatementResult with_statement_clock(Session& session, const frontend::Statement& stmt,
                                     Params params);
StatementResult execute_statement(Session& session, const frontend::Statement& stmt,
                                  Params params);
StatementResult execute_in_transaction(WriteTxn& txn, Session& session,
                                       const frontend::Statement& stmt, Params params);
StatementResult execute_plain(ReadTxn& txn, Session& session, const frontend::Statement& stmt);
StatementResult run_read_query(ReadTxn& txn, Session& session, const frontend::SelectQuery& query);
StatementResult run_insert(WriteTxn& txn, Session& session, const frontend::InsertStmt& stmt,
                           Params params);
// The guard of every INSERT arm around `insert`: the legacy refusal, the
// transaction's health, and a failure after a change marks the transaction.
StatementResult run_insert_step(WriteTxn& txn, Session& session, StepRef insert);
// A statement that reaches the dispatcher with no transaction at all.
StatementResult execute_statement_own_txn(Session& session, const frontend::Statement& stmt,
                                          Params params);

// Every column name of `stmt` bound against the session catalog, before it
// reads or writes anything (statement_names.h).
Result<void, SqlError> bind_names(const Session& session, const frontend::Statement& stmt);

// For the extent of one run: `stmt`'s names were bound at the current
// catalog generation by the caller, so the general road does not bind them
// again.
class NamesBound {
 public:
  NamesBound(Session& session, const frontend::Statement& stmt) noexcept
      : session_(session), previous_(std::exchange(session.names_bound, &stmt)) {}
  ~NamesBound() { session_.names_bound = previous_; }
  NamesBound(const NamesBound&) = delete;
  NamesBound& operator=(const NamesBound&) = delete;

 private:
  Session& session_;
  const frontend::Statement* previous_;
};

// What EXPLAIN ANALYZE reports as emitted: the rows changed or returned, 0
// for a statement that returns nothing.
std::uint64_t emitted_rows(const ExecutionResult& result);

// Health of a write transaction: its status error, or Interrupted when its
// token is tripped.
Result<void, SqlError> check_write_health(const WriteTxn& txn);
// The legacy-recovery refusal, when the catalog needs recovery (tested
// inline: every statement asks, almost none is refused).
SqlError legacy_refusal_error(const Session& session);
inline std::optional<SqlError> legacy_refusal(const Session& session) {
  if (!session.legacy_recovery_reason()) return std::nullopt;
  return legacy_refusal_error(session);
}
// Commits a write transaction through the executors' commit path: deferred
// foreign keys, catalog flush, commit; a failure rolls it back.
Result<std::uint64_t, SqlError> commit_write(Session& session, std::unique_ptr<WriteTxn> txn);

}  // namespace orvanta::sql::session
