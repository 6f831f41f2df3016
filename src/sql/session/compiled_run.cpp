// The run of a compiled plan: savepoint, transaction, clock, zone and
// parameters; and the compiler's dispatch on the statement kind.
#include <memory>

#include "sql/eval/eval_context.h"
#include "sql/frontend/statement.h"
#include "sql/session/compiled_insert.h"
#include "sql/session/compiled_plan.h"
#include "sql/session/compiled_select.h"
#include "sql/session/compiled_update_delete.h"
#include "sql/session/session.h"
#include "sql/session/statement_classes.h"
#include "txn/read_txn.h"

namespace orvanta::sql::session {

Result<StreamOutcome, SqlError> CompiledPlan::stream_rows(std::unique_ptr<ReadTxn> txn, Session&,
                                                          const frontend::Statement&,
                                                          std::span<const Value>) const {
  return StreamOutcome{nullptr, std::move(txn)};
}

std::optional<Result<ExecutionResult, SqlError>> CompiledPlan::execute_in_read_snapshot(
    ReadTxn&, Session&, const frontend::Statement&, std::span<const Value>) const {
  return std::nullopt;
}

namespace {

// The runs that install per-thread state, kept out of the plain run so that
// a plan needing none pays no frame for their guards.
[[gnu::noinline]] Result<ExecutionResult, SqlError> run_with_params(Session& session, const frontend::Statement& stmt,
                                                                    const CompiledPlan& plan,
                                                                    std::span<const Value> params, AdmittedTxn txn) {
  // Only the parameters change; the time cells keep what they hold.
  const eval::StatementParamsGuard installed(params);
  return plan.execute(session, stmt, params, txn);
}

[[gnu::noinline]] Result<ExecutionResult, SqlError> run_with_clock(Session& session, const frontend::Statement& stmt,
                                                                   const CompiledPlan& plan,
                                                                   std::span<const Value> params, AdmittedTxn txn) {
  const std::int64_t now = wall_clock_micros();
  eval::StatementCells cells;
  cells.start = now;
  cells.session_zone = session.time_zone.zone;
  if (plan.needs_statement_timestamp()) cells.clock = session.txn_start_micros.value_or(now);
  cells.params = plan.needs_parameter_scope() ? params : eval::statement_params();
  eval::StatementCellsGuard guard;
  ORV_CHECK(guard.activate(cells));
  return plan.execute(session, stmt, params, txn);
}

}  // namespace

Result<ExecutionResult, SqlError> run_compiled_plan_body(Session& session, const CompiledPlan& plan,
                                                         const frontend::Statement& stmt,
                                                         std::span<const Value> params) {
  if (!session.savepoints.empty() && is_mutating(stmt)) ORV_CHECK(session.materialize_pending_savepoint());
  const AdmittedTxn txn{session.txn.write(), session.txn.read()};
  if (txn.write == nullptr && txn.read == nullptr) {
    return std::unexpected(SqlError::InvalidValue{"compiled statement has no admitted transaction"});
  }
  if (!plan.is_clock_free_with(params)) return run_with_clock(session, stmt, plan, params, txn);
  if (plan.needs_parameter_scope() && (!params.empty() || !eval::statement_params().empty())) {
    return run_with_params(session, stmt, plan, params, txn);
  }
  return plan.execute(session, stmt, params, txn);
}

SharedPlan compile_fast_path_plan(Session& session, const frontend::Statement& stmt) {
  using frontend::StatementKind;
  if (stmt.kind() == StatementKind::Insert) return compile_insert_plan(session, *stmt.as<frontend::InsertStmt>());
  if (stmt.kind() == StatementKind::Update || stmt.kind() == StatementKind::Delete) {
    return compile_update_delete_plan(session, stmt);
  }
  // Every other kind but SELECT has no plan.
  // A SELECT with data-modifying WITH entries runs the general road too.
  if (stmt.kind() != frontend::StatementKind::Select || is_mutating(stmt)) return nullptr;
  return compile_select_plan(session, *stmt.as<frontend::SelectQuery>());
}

}  // namespace orvanta::sql::session
