// Statements inside an open write transaction (explicit, or owned by the
// statement), and the road of a statement that finds no transaction at all.
#include <cxxabi.h>

#include "core/database_core.h"
#include "sql/ddl/index_ddl.h"
#include "sql/ddl/matview_refresh.h"
#include "sql/frontend/statement.h"
#include "sql/plan/explain_analyze.h"
#include "sql/session/executors.h"
#include "sql/session/statement_classes.h"
#include "sql/session/statement_road.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

using frontend::Statement;
using frontend::StatementKind;

bool in_transaction_is_interrupted(const SqlError& error) {
  const auto* storage = error.get_if<SqlError::Storage>();
  return storage != nullptr && storage->error.is<StorageError::Interrupted>();
}

// The catalog now matches the trees as this transaction wrote them; the
// commit that ends the transaction makes the stamp valid, so that the next
// statement does not reload what it already holds.
Result<void, SqlError> note_ddl_catalog(WriteTxn& txn, Session& session) {
  auto stamps = catalog::catalog_tree_infos(txn);
  if (!stamps) return std::unexpected(std::move(stamps.error()));
  session.catalog.set_last_check(
      catalog::CatalogCheck{std::move(*stamps), std::nullopt, session.catalog.generation()});
  return {};
}

StatementResult run_executor(WriteTxn& txn, Session& session, const Statement& stmt, Params params) {
  const Executors& ex = session.executors;
  switch (stmt.kind()) {
    case StatementKind::CreateTable:
      return ex.create_table(txn, session, *stmt.as<frontend::CreateTableStmt>());
    case StatementKind::Insert: return run_insert(txn, session, *stmt.as<frontend::InsertStmt>(), params);
    case StatementKind::Select: return ex.select_write(txn, session, *stmt.as<frontend::SelectQuery>());
    case StatementKind::Begin:
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::Savepoint:
    case StatementKind::ReleaseSavepoint:
    case StatementKind::RollbackTo:
    case StatementKind::SetTimezone:
      return std::unexpected(SqlError::Unsupported{"nested transaction control"});
    case StatementKind::Explain: {
      const auto& explain = *stmt.as<Statement::Explain>();
      QueryResult plan = ORV_TRY(ex.explain_write(txn, session, *explain.inner));
      if (!explain.analyze) return ExecutionResult::query(std::move(plan));
      // The statement runs for real in this transaction; its result is
      // dropped once measured.
      const plan::ExplainAnalyzeScope scope(txn.manager());
      const ExecutionResult ran = ORV_TRY(execute_in_transaction(txn, session, *explain.inner, params));
      plan::annotate_explain_analyze(plan.rows, scope.finish(emitted_rows(ran)));
      return ExecutionResult::query(std::move(plan));
    }
    default: return ex.other_write(txn, session, stmt);
  }
}

}  // namespace

StatementResult execute_in_transaction(WriteTxn& txn, Session& session, const Statement& stmt,
                                       Params params) {
  if (!allowed_during_recovery(stmt)) {
    if (auto refusal = legacy_refusal(session)) return std::unexpected(std::move(*refusal));
  }
  ORV_CHECK(check_write_health(txn));
  const std::uint64_t changes_before = txn.change_count();
  StatementResult result = ExecutionResult::done();
  try {
    result = run_executor(txn, session, stmt, params);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (is_mutating(stmt)) txn.mark_failed(false);
    throw;
  }
  if (result && is_ddl(stmt)) ORV_CHECK(note_ddl_catalog(txn, session));
  if (result && cancel_requested(txn.cancel_token)) result = std::unexpected(cancelled_error());
  if (!result && is_mutating(stmt) && txn.change_count() != changes_before) {
    txn.mark_failed(in_transaction_is_interrupted(result.error()));
  }
  return result;
}

namespace {

// The write half of a statement without a transaction: a fresh write
// transaction, the catalog bound to it, `step`, the deferred foreign-key
// checks and the commit; on any failure the transaction is rolled back and
// the session catalog put back as it was.
template <class Step>
StatementResult run_own_write(Session& session, const Statement& stmt, Step&& step) {
  const catalog::CatalogEngine engine = session.engine();
  std::unique_ptr<WriteTxn> write = ORV_TRY(session.database.begin_write());
  std::optional<catalog::CatalogSnapshot> snapshot = ORV_TRY(session.catalog.load(engine, *write));
  if (!snapshot && is_ddl(stmt)) snapshot = session.catalog.snapshot();
  catalog::ChangeTracking tracking = session.catalog.save_change_tracking();

  auto restore = [&] {
    if (snapshot) {
      session.catalog.restore(std::move(*snapshot));
    } else {
      session.catalog.restore_change_tracking(std::move(tracking));
    }
  };
  StatementResult result = ExecutionResult::done();
  try {
    result = step(*write);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    write.reset();
    restore();
    throw;
  }
  if (!result) {
    write.reset();
    restore();
    return result;
  }
  TxnManager& manager = write->manager();
  auto committed = commit_write(session, std::move(write));
  if (!committed) {
    restore();
    return std::unexpected(std::move(committed.error()));
  }
  session.catalog.note_commit(manager, *committed);
  return result;
}

// CREATE INDEX CONCURRENTLY: the entries are collected on a read snapshot
// without the single writer; the short write phase writes them when nothing
// was committed in between, else collects them again. Entries past the
// sort's memory budget are not kept: the write phase builds those.
StatementResult create_index_concurrently(Session& session, const Statement& stmt) {
  const auto& create = *stmt.as<frontend::CreateIndexStmt>();
  std::optional<ddl::PrebuiltIndexEntries> prebuilt;
  {
    std::unique_ptr<ReadTxn> read = session.database.begin_read();
    ORV_CHECK(session.catalog.begin_sql_txn(session.engine(), *read));
    if (auto refusal = legacy_refusal(session)) return std::unexpected(std::move(*refusal));
    prebuilt = ORV_TRY(ddl::prebuild_index_entries(*read, session.catalog, create));
  }
  return run_own_write(session, stmt, [&](WriteTxn& txn) -> StatementResult {
    if (auto refusal = legacy_refusal(session)) return std::unexpected(std::move(*refusal));
    ORV_CHECK(check_write_health(txn));
    ORV_CHECK(ddl::execute_create_index(txn, session.catalog, create, std::move(prebuilt)));
    ORV_CHECK(note_ddl_catalog(txn, session));
    return ExecutionResult::done();
  });
}

// REFRESH MATERIALIZED VIEW CONCURRENTLY: the stored query runs on a read
// snapshot without the single writer; the write phase checks that the view
// and its table are still as read, applies the difference and commits.
StatementResult refresh_matview_concurrently(Session& session, const Statement& stmt) {
  const auto& refresh = *stmt.as<frontend::RefreshMatviewStmt>();
  std::optional<ddl::ConcurrentRefreshRead> read_phase;
  {
    std::unique_ptr<ReadTxn> read = session.database.begin_read();
    ORV_CHECK(session.catalog.begin_sql_txn(session.engine(), *read));
    if (auto refusal = legacy_refusal(session)) return std::unexpected(std::move(*refusal));
    read_phase = ORV_TRY(ddl::read_concurrent_refresh(*read, session.catalog, refresh));
  }
  std::unique_ptr<WriteTxn> write = ORV_TRY(session.database.begin_write());
  std::optional<catalog::CatalogSnapshot> snapshot = ORV_TRY(session.catalog.load(session.engine(), *write));
  catalog::ChangeTracking tracking = session.catalog.save_change_tracking();
  std::uint8_t committed = 0;
  auto restore = [&] {
    if (committed != 0) return;
    if (snapshot) {
      session.catalog.restore(std::move(*snapshot));
    } else {
      session.catalog.restore_change_tracking(std::move(tracking));
    }
  };
  TxnManager& manager = write->manager();
  Result<std::uint64_t, SqlError> applied = std::unexpected(SqlError(StorageError::TransactionFailed{}));
  try {
    applied = ddl::apply_concurrent_refresh(ddl::MatviewRefreshRequest{
        std::move(write), session.catalog, refresh.name, refresh.name, std::move(read_phase->expected_definition),
        std::move(read_phase->expected_schema), std::move(read_phase->rows), committed});
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    restore();
    throw;
  }
  if (!applied) {
    restore();
    return std::unexpected(std::move(applied.error()));
  }
  session.catalog.note_commit(manager, *applied);
  return ExecutionResult::done();
}

}  // namespace

StatementResult execute_statement_own_txn(Session& session, const Statement& stmt, Params params) {
  if (cancel_requested(session.database.current_cancel_token())) {
    return std::unexpected(cancelled_error());
  }
  if (is_concurrent(stmt)) {
    if (stmt.kind() == StatementKind::CreateIndex) return create_index_concurrently(session, stmt);
    return refresh_matview_concurrently(session, stmt);
  }
  if (!is_mutating(stmt)) {
    std::unique_ptr<ReadTxn> read = session.database.begin_read();
    ORV_CHECK(session.catalog.begin_sql_txn(session.engine(), *read));
    return execute_plain(*read, session, stmt);
  }
  return run_own_write(session, stmt,
                       [&](WriteTxn& txn) { return execute_in_transaction(txn, session, stmt, params); });
}

}  // namespace orvanta::sql::session
