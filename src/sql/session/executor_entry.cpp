// The entries between the statement road and the executors: statements on a
// read snapshot (SELECT and EXPLAIN only), read-only queries, and INSERT in a
// write transaction with its failure marking.
#include <cxxabi.h>

#include "sql/frontend/statement.h"
#include "sql/plan/explain_analyze.h"
#include "sql/session/executors.h"
#include "sql/session/statement_classes.h"
#include "sql/session/statement_road.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

using frontend::Statement;
using frontend::StatementKind;

// True only for a storage error whose inner kind is Interrupted. For any other kind of SqlError,
// get_if gives null and the answer is false. guarded_insert passes the answer to mark_failed.
bool is_interrupted(const SqlError& error) {
  const auto* storage = error.get_if<SqlError::Storage>();
  return storage != nullptr && storage->error.is<StorageError::Interrupted>();
}

}  // namespace

// The row count EXPLAIN ANALYZE reports: the affected count if there is one, else the size of the
// row set, else 0 for a result that carries neither, such as finished DDL. A query result holding
// 3 rows gives 3.
std::uint64_t emitted_rows(const ExecutionResult& result) {
  if (const auto* affected = result.as_rows_affected()) return affected->count;
  if (const auto* rows = result.as_query()) return rows->rows.size();
  return 0;
}

StatementResult execute_plain(ReadTxn& txn, Session& session, const Statement& stmt) {
  if (!allowed_during_recovery(stmt)) {
    if (auto refusal = legacy_refusal(session)) return std::unexpected(std::move(*refusal));
  }
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  switch (stmt.kind()) {
    case StatementKind::Select: return run_read_query(txn, session, *stmt.as<frontend::SelectQuery>());
    case StatementKind::Begin:
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::Savepoint:
    case StatementKind::ReleaseSavepoint:
    case StatementKind::RollbackTo:
    case StatementKind::SetTimezone:
      return std::unexpected(SqlError::Unsupported{"transaction / session control handled by Connection"});
    case StatementKind::Explain: {
      const auto& explain = *stmt.as<Statement::Explain>();
      // Refused before any planning, because ANALYZE really runs the inner statement. Plain
      // EXPLAIN of an UPDATE passes, since it only needs the plan lines.
      if (explain.analyze && is_mutating(*explain.inner)) {
        return std::unexpected(
            SqlError::Unsupported{"EXPLAIN ANALYZE of a mutating statement inside a read-only transaction"});
      }
      QueryResult plan = ORV_TRY(session.executors.explain_read(txn, session, *explain.inner));
      if (!explain.analyze) return ExecutionResult::query(std::move(plan));
      // Opened after planning and before the run, so the scope spans the inner statement alone.
      // That run goes through execute_plain again and so repeats the recovery and cancellation
      // checks. If it fails, its error is returned and the plan lines are dropped.
      const plan::ExplainAnalyzeScope scope(txn);
      const ExecutionResult ran = ORV_TRY(execute_plain(txn, session, *explain.inner));
      plan::annotate_explain_analyze(plan.rows, scope.finish(emitted_rows(ran)));
      return ExecutionResult::query(std::move(plan));
    }
    default:
      return std::unexpected(SqlError::Unsupported{"cannot execute mutating statement inside a read-only transaction"});
  }
}

StatementResult run_read_query(ReadTxn& txn, Session& session, const frontend::SelectQuery& query) {
  for (const auto& cte : query.ctes) {
    // Relies on the declaration order of QueryBodyKind: kinds after Compound count as
    // data-modifying. A new read-only kind must therefore stand before Compound. Only the query's
    // own WITH entries are looked at here, not those nested deeper.
    if (cte.body.body.kind() > frontend::QueryBodyKind::Compound) {
      return std::unexpected(SqlError::Unsupported{"DML CTE bodies require an active write transaction"});
    }
  }
  return session.executors.select_read(txn, session, query);
}

StatementResult run_insert(WriteTxn& txn, Session& session, const frontend::InsertStmt& stmt,
                           Params params) {
  return run_insert_step(txn, session, [&] { return session.executors.insert(txn, session, stmt, params); });
}

namespace {

// The insert and the guard's work after it; the result is built once in the
// caller's storage and only ever changed in place.
StatementResult guarded_insert(WriteTxn& txn, StepRef insert) {
  // Compared with the count after the insert to tell whether a failure left work behind. An error
  // with 10 before and 10 after leaves the transaction unmarked; 10 before and 12 after marks it
  // failed.
  const std::uint64_t changes_before = txn.change_count();
  StatementResult result = [&]() -> StatementResult {
    try {
      return insert();
    } catch (const abi::__forced_unwind&) {
      // Forced unwinding is how thread cancellation passes through C++ frames, and it has to be
      // rethrown. This handler stands first so that the catch-all below does not mark the
      // transaction on the way out.
      throw;
    } catch (...) {
      // An exception leaves no result to examine, so the transaction is marked even if the change
      // count did not move.
      txn.mark_failed(false);
      throw;
    }
  }();
  const bool changed = txn.change_count() != changes_before;
  // A cancel that arrives while the insert succeeds still turns the statement into a cancelled
  // error, and the transaction is marked only if rows were changed. An insert that failed by
  // itself keeps its own error and takes the other branch.
  if (result && cancel_requested(txn.cancel_token)) {
    if (changed) txn.mark_failed(true);
    result = std::unexpected(cancelled_error());
  } else if (!result && changed) {
    txn.mark_failed(is_interrupted(result.error()));
  }
  return result;
}

}  // namespace

StatementResult run_insert_step(WriteTxn& txn, Session& session, StepRef insert) {
  if (session.legacy_recovery_reason()) return std::unexpected(legacy_refusal_error(session));
  // The full health check is called only when the status is not usable or a cancel is pending, so
  // an ordinary insert pays for two cheap tests.
  if (txn.status() != WriteTxn::kUsable || cancel_requested(txn.cancel_token)) ORV_CHECK(check_write_health(txn));
  return guarded_insert(txn, insert);
}

}  // namespace orvanta::sql::session
