// Statements that must all take effect or none, and that a cancellation must
// not interrupt: the memory engine's deletions, ANN key bindings, cleanup
// batches and re-embedding marks. They run as the statements of one explicit
// write transaction that carries no cancel token.
#include <cxxabi.h>

#include <exception>

#include "common/internal_error.h"
#include "core/database_core.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "sql/session/session_borrow.h"
#include "sql/session/statement_classes.h"
#include "sql/session/statement_road.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

using frontend::Statement;
using frontend::StatementKind;

constexpr const char* kOnlyDml = "uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE";

struct PreparedItem {
  Statement statement;
  std::span<const Value> params;
};

Result<std::vector<PreparedItem>, SqlError> prepare_items(std::span<const UncancelledItem> items) {
  std::vector<PreparedItem> prepared;
  prepared.reserve(items.size());
  for (const UncancelledItem& item : items) {
    Statement stmt = ORV_TRY(frontend::parse_statement(item.sql, false));
    const std::uint64_t expected = param_count(stmt);
    if (expected != item.params.size()) {
      return std::unexpected(SqlError::ParameterCountMismatch{expected, item.params.size()});
    }
    switch (stmt.kind()) {
      case StatementKind::Insert:
      case StatementKind::Update:
      case StatementKind::Delete: break;
      default: return std::unexpected(SqlError::Unsupported{kOnlyDml});
    }
    prepared.push_back(PreparedItem{std::move(stmt), item.params});
  }
  return prepared;
}

// The end of the batch's explicit transaction, committed or not.
void end_batch_transaction(Session& session, bool committed) {
  session.end_explicit_transaction(committed);
  session.run_deferred_temp_drops();
}

// Runs the items in the session's write transaction and commits them
// together; the first failure rolls the whole batch back.
Result<std::vector<ExecutionResult>, SqlError> commit_recovery_batch(Session& session,
                                                                     std::span<const PreparedItem> items) {
  std::vector<ExecutionResult> results;
  results.reserve(items.size());
  for (const PreparedItem& item : items) {
    // Straight to the clock and the dispatcher: the gate would attach the
    // engine's cancel token to the transaction.
    StatementResult ran = with_statement_clock(session, item.statement, item.params);
    if (!ran) {
      session.txn.take().reset();
      end_batch_transaction(session, false);
      return std::unexpected(std::move(ran.error()));
    }
    results.push_back(std::move(*ran));
  }
  TransactionSlot slot = session.txn.take();
  Result<std::uint64_t, SqlError> committed = std::unexpected(SqlError::NoActiveTransaction{});
  if (slot.kind() == TransactionSlot::Kind::Write) {
    TxnManager& manager = slot.write()->manager();
    committed = commit_write(session, slot.take_write());
    if (committed) session.catalog.note_commit(manager, *committed);
  }
  slot.reset();
  end_batch_transaction(session, committed.has_value());
  if (!committed) return std::unexpected(std::move(committed.error()));
  return results;
}

}  // namespace

Result<std::vector<ExecutionResult>, SqlError> Session::execute_uncancelled_batch(
    std::span<const UncancelledItem> items,
    const std::function<Result<void, SqlError>()>& under_writer) {
  if (!txn.empty()) return std::unexpected(SqlError::TransactionAlreadyActive{});
  run_deferred_temp_drops();
  const std::vector<PreparedItem> prepared = ORV_TRY(prepare_items(items));
  if (prepared.empty() && !under_writer) return std::vector<ExecutionResult>{};

  std::unique_ptr<WriteTxn> write = ORV_TRY(database.begin_write());
  write->cancel_token = nullptr;
  std::optional<catalog::CatalogSnapshot> snapshot = ORV_TRY(catalog.load(engine(), *write));
  // A failed batch leaves the catalog and the changed-table records as they
  // were, so that the next commit does not count the batch's tables.
  catalog::ChangeTracking tracking = catalog.save_change_tracking();
  auto restore = [&] {
    if (snapshot) {
      catalog.restore(std::move(*snapshot));
    } else {
      catalog.restore_change_tracking(std::move(tracking));
    }
  };
  if (auto refusal = legacy_refusal(*this)) {
    write.reset();
    restore();
    return std::unexpected(std::move(*refusal));
  }
  txn.reset();
  txn = TransactionSlot::of(std::move(write));
  save_time_zones();
  txn_start_micros = wall_clock_micros();

  Result<std::vector<ExecutionResult>, SqlError> result = std::vector<ExecutionResult>{};
  try {
    if (under_writer) {
      if (Result<void, SqlError> step = under_writer(); !step) {
        txn.take().reset();
        end_batch_transaction(*this, false);
        restore();
        return std::unexpected(std::move(step).error());
      }
    }
    result = commit_recovery_batch(*this, prepared);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abort_transaction();
    restore();
    throw;
  }
  if (!result) restore();
  return result;
}

Result<ExecutionResult, SqlError> Connection::execute_uncancelled(std::string_view sql,
                                                                  std::span<const Value> params) {
  SessionBorrow borrow(*this, true);
  const UncancelledItem item{std::string(sql), std::vector<Value>(params.begin(), params.end())};
  std::vector<ExecutionResult> results = ORV_TRY(session_->execute_uncancelled_batch(std::span(&item, 1)));
  if (results.empty()) unreachable("one recovery statement returns one result");
  return std::move(results.back());
}

}  // namespace orvanta::sql::session
