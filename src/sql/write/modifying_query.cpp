/*
 * Runs a query that writes, inside the caller's transaction. The kind of the main body picks the
 * path: a reading body goes to the select layer, which gets a runner to call for the WITH items
 * that write, while a writing body has its WITH items evaluated here first and then runs itself.
 * Both paths use the same runner, whose `run_body` hands a statement to the insert, update or
 * delete executor with the WITH rows in scope.
 */
#include "sql/write/modifying_query.h"

#include "common/internal_error.h"
#include "sql/frontend/query.h"
#include "sql/plan/entry_source.h"
#include "sql/select/subquery/cte_evaluation.h"
#include "sql/select/query_execution.h"
#include "sql/select/row_set_cancel.h"
#include "sql/write/insert_executor.h"
#include "sql/write/update_delete.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {
namespace {

using frontend::QueryBody;
using frontend::QueryBodyKind;
using select::CteMap;
using select::SelectEnv;

// The query source of an INSERT body, run with the WITH items before it in
// scope (and without data-modifying items of its own).
class ScopedInsertQueries final : public InsertQueryRunner {
 public:
  // The runner is cleared in this object's own copy, so the caller's environment keeps its runner.
  // `ctes` is kept by reference and must outlive the object.
  ScopedInsertQueries(const SelectEnv& env, const CteMap& ctes) : env_(env), ctes_(ctes) { env_.dml = nullptr; }

  Result<QueryRows, SqlError> run(WriteTxn&, catalog::Catalog&, const frontend::SelectQuery& query,
                                  std::span<const Value>) override {
    // The statement's parameters are installed on the thread already.
    QueryRows rows = ORV_TRY(select::execute_query(env_, query, ctes_));
    // Tested once the rows are in, so a cancel that came while the query ran ends the INSERT
    // before it gets any of them.
    ORV_CHECK(select::check_cancel(env_.cancel));
    if (cancel_requested(env_.token)) return std::unexpected(cancelled_error());
    return rows;
  }

 private:
  SelectEnv env_;
  const CteMap& ctes_;
};

class WriteDmlRunner final : public select::DmlBodyRunner {
 public:
  WriteDmlRunner(WriteTxn& txn, catalog::Catalog& catalog) : txn_(txn), catalog_(catalog) {}

  Result<select::QueryResult, SqlError> run(const SelectEnv& env, const QueryBody& body,
                                            const CteMap& ctes) const override {
    WriteResult result = ORV_TRY(run_body(env, body, ctes));
    // The affected count is dropped here, and a body without returned rows becomes an empty
    // result.
    if (!result.returned) return select::QueryResult{};
    return std::move(*result.returned);
  }

  Result<WriteResult, SqlError> run_body(const SelectEnv& env, const QueryBody& body, const CteMap& ctes) const {
    if (const frontend::InsertStmt* insert = body.as_insert()) {
      // `options` holds only pointers to `queries` and `ctes`, so both have to live until
      // `run_insert` returns.
      ScopedInsertQueries queries(env, ctes);
      InsertOptions options;
      options.queries = &queries;
      options.ctes = &ctes;
      return run_insert(txn_, catalog_, *insert, options);
    }
    if (const frontend::UpdateStmt* update = body.as_update()) return execute_update(txn_, catalog_, *update, &ctes);
    if (const frontend::DeleteStmt* del = body.as_delete()) return execute_delete(txn_, catalog_, *del, &ctes);
    unreachable("a data-modifying query body is INSERT, UPDATE or DELETE");
  }

 private:
  WriteTxn& txn_;
  catalog::Catalog& catalog_;
};

}  // namespace

Result<WriteResult, SqlError> run_modifying_query(WriteTxn& txn, catalog::Catalog& catalog,
                                                  const frontend::SelectQuery& query) {
  const WriteDmlRunner runner(txn, catalog);
  // Relies on the order of the enum: kinds up to Compound read, those after it write. A new
  // writing kind has to follow Compound.
  if (query.body.kind() <= QueryBodyKind::Compound) {
    QueryRows rows = ORV_TRY(select::run_write_query(txn, catalog, query, &runner));
    return WriteResult{0, std::move(rows)};
  }
  plan::WriteSource source(txn);
  const SelectEnv env{source, catalog, select::TxnForm::Write, token_flag(txn.cancel_token), txn.cancel_token,
                      &runner};
  const CteMap ctes = ORV_TRY(select::evaluate_ctes(env, query, {}));
  WriteResult result = ORV_TRY(runner.run_body(env, query.body, ctes));
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  return result;
}

}  // namespace orvanta::sql::write
