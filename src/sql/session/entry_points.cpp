// The statement entry points of Connection: execute (with the SHOW rewrites
// and the literal INSERT parameterisation), execute_params, query (bounded
// under a read budget) and execute_script.
#include "core/database_core.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/session/cached_execution.h"
#include "sql/session/connection.h"
#include "sql/rows/row_encoding.h"
#include "sql/session/read_budget_scope.h"
#include "sql/session/session_borrow.h"
#include "sql/session/statement_classes.h"
#include "sql/session/text_rewrites.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {

namespace {

// A bounded query charges what it returns, not the stored rows it passes:
// each result row, by its values' stored sizes, against what remains of the
// budget. The per-value limit is left to the callers that hand values on as
// items of their own (an atom, a hit): a read that tests, counts or sorts
// rows must not fail on the size of a row it does not return.
Result<void, SqlError> charge_result(const ReadBudgetRef& budget, const QueryResult& result) {
  for (const Row& row : result.rows) {
    std::uint64_t bytes = 0;
    for (const Value& value : row) bytes += stored_value_size(value);
    if (auto charged = charge_read_total(budget, bytes); !charged) return std::unexpected(SqlError(charged.error()));
  }
  return {};
}

Result<QueryResult, SqlError> run_bounded(Session& session, std::string_view sql, Params params,
                                          const ReadBudgetRef& budget) {
  Prepared prepared = ORV_TRY(prepare_cached(session, sql));
  if (prepared.param_count != params.size()) {
    return std::unexpected(SqlError::ParameterCountMismatch{prepared.param_count, params.size()});
  }
  const frontend::Statement& stmt = *prepared.statement;
  if (stmt.kind() != frontend::StatementKind::Select || is_mutating(stmt)) {
    return std::unexpected(SqlError::Unsupported{"bounded queries accept read-only SELECT statements only"});
  }
  // Once refused or admitted as a read, the query takes the road of any
  // other: its compiled plan, and a result kept from an earlier run at the
  // same generation. Only what it returns is charged, so the road it took
  // makes no difference to the budget.
  ExecutionResult executed = ORV_TRY(execute_params(session, sql, params));
  QueryResult result = ORV_TRY(std::move(executed).into_query_result());
  ORV_CHECK(charge_result(budget, result));
  return result;
}

QueryResult rows_of(ExecutionResult result) {
  if (QueryResult* rows = result.as_query()) return std::move(*rows);
  QueryResult out;
  if (const auto* count = result.as_rows_affected()) {
    out.columns.push_back("rows_affected");
    out.rows.push_back(Row{Value::integer(static_cast<std::int64_t>(count->count))});
  }
  return out;
}

}  // namespace

Result<ExecutionResult, SqlError> Connection::execute(std::string_view sql) {
  SessionBorrow borrow(*this, true);
  Session& session = *session_;
  if (const std::optional<std::string> query = show_rewrite(sql)) {
    return session::execute_params(session, *query, {});
  }
  if (std::optional<ParameterizedInsert> rewritten = parameterize_insert(sql)) {
    Prepared prepared = ORV_TRY(prepare_cached(session, rewritten->text));
    // A head that itself holds a $n cannot take the literals' numbering.
    if (prepared.param_count == rewritten->params.size()) {
      const TextRequest request{rewritten->text, std::move(prepared.statement), rewritten->params, sql};
      return execute_text(session, request);
    }
  }
  return session::execute_params(session, sql, {});
}

namespace {

// Keeps a receiver in the session for one statement, and takes it back on
// every way out.
class ReceiverScope {
 public:
  ReceiverScope(Session& session, RowReceiver& receiver) : session_(session) {
    session_.row_receiver = &receiver;
  }
  ~ReceiverScope() { session_.row_receiver = nullptr; }
  ReceiverScope(const ReceiverScope&) = delete;
  ReceiverScope& operator=(const ReceiverScope&) = delete;
  // Whether a plan took the receiver and streamed the rows itself.
  bool taken() const { return session_.row_receiver == nullptr; }

 private:
  Session& session_;
};

}  // namespace

Result<ExecutionResult, SqlError> Connection::execute_streamed(std::string_view sql, RowReceiver& receiver) {
  ReceiverScope scope(*session_, receiver);
  Result<ExecutionResult, SqlError> result = execute(sql);
  if (!result || scope.taken()) return result;
  if (QueryResult* rows = result->as_query()) {
    if (receiver.columns(rows->columns)) {
      for (Row& row : rows->rows) {
        if (!receiver.row(row)) break;
      }
    }
    rows->rows = {};
  }
  return result;
}

Result<ExecutionResult, SqlError> Connection::execute_params(std::string_view sql,
                                                             std::span<const Value> params) {
  SessionBorrow borrow(*this, true);
  return session::execute_params(*session_, sql, params);
}

Result<QueryResult, SqlError> Connection::query(std::string_view sql, std::span<const Value> params) {
  const ReadBudgetRef budget = innermost_read_budget();
  SessionBorrow borrow(*this, true);
  if (!budget) return rows_of(ORV_TRY(session::execute_params(*session_, sql, params)));
  return run_bounded(*session_, sql, params, budget);
}

ScriptOutcome Connection::execute_script(std::string_view sql) {
  ScriptOutcome outcome;
  ++session_->parse_count;
  auto parsed = frontend::parse_sql(sql, false);
  if (!parsed) {
    outcome.error = std::move(parsed.error());
    return outcome;
  }
  for (const frontend::Statement& stmt : *parsed) {
    SessionBorrow borrow(*this, true);
    StatementResult result = run_statement_txn(*session_, stmt, {});
    if (!result) {
      outcome.error = std::move(result.error());
      break;
    }
    outcome.results.push_back(std::move(*result));
  }
  return outcome;
}

}  // namespace orvanta::sql::session
