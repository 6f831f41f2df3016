// The executor table of this build. Each entry calls the executor of its
// layer.
#include <fmt/core.h>

#include "common/internal_error.h"
#include "core/database_core.h"
#include "sql/catalog/commit_flush.h"
#include "sql/catalog/foreign_key_check.h"
#include "sql/catalog/temp_drops.h"
#include "sql/ddl/alter_table.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/create_trigger.h"
#include "sql/ddl/drop_table.h"
#include "sql/ddl/index_ddl.h"
#include "sql/ddl/matview_ddl.h"
#include "sql/ddl/matview_refresh.h"
#include "sql/ddl/view_ddl.h"
#include "sql/frontend/statement.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/explain_statement.h"
#include "sql/select/fused/fused_select.h"
#include "sql/select/fused/index_order_roads.h"
#include "sql/select/query_execution.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "sql/write/modifying_query.h"
#include "sql/session/compiled_plan.h"
#include "sql/write/insert_executor.h"
#include "sql/write/update_delete.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

// On failure ORV_CHECK returns the error from here; success carries neither rows nor a count.
Result<ExecutionResult, SqlError> create_table(WriteTxn& txn, Session& session,
                                               const frontend::CreateTableStmt& stmt) {
  ORV_CHECK(ddl::execute_create_table(txn, session.catalog, stmt));
  return ExecutionResult::done();
}

// RETURNING rows take precedence over the count: a write of 3 rows with RETURNING becomes a query
// result of 3 rows, and without it an affected count of 3. The test is for the presence of a
// returned set, not for its size. The argument is taken by value so that its columns and rows can
// be moved out.
ExecutionResult write_result(write::WriteResult written) {
  if (written.returned) {
    return ExecutionResult::query(
        QueryResult{std::move(written.returned->columns), std::move(written.returned->rows)});
  }
  return ExecutionResult::rows_affected(written.affected);
}

Result<ExecutionResult, SqlError> insert(WriteTxn& txn, Session& session, const frontend::InsertStmt& stmt,
                                         std::span<const Value> params) {
  // Only the parameters are set; the other options keep their defaults. The span does not own the
  // values, so the caller keeps them alive during the call.
  write::InsertOptions options;
  options.params = params;
  return write_result(ORV_TRY(write::run_insert(txn, session.catalog, stmt, options)));
}

Result<ExecutionResult, SqlError> select_read(ReadTxn& txn, Session& session, const frontend::SelectQuery& query) {
  plan::QueryResult rows = ORV_TRY(select::run_read_query(txn, session.catalog, query));
  // The planner's QueryResult and the session's are separate types, so the columns and rows are
  // moved across rather than the whole object.
  return ExecutionResult::query(QueryResult{std::move(rows.columns), std::move(rows.rows)});
}

// A query body gives its rows; a data-modifying main body its count, or its
// RETURNING rows.
Result<ExecutionResult, SqlError> select_write(WriteTxn& txn, Session& session, const frontend::SelectQuery& query) {
  return write_result(ORV_TRY(write::run_modifying_query(txn, session.catalog, query)));
}

// The plan lines over the transaction's stored entry counts (a tree that
// does not exist has none).
Result<QueryResult, SqlError> explain_in(plan::EntrySource& source, Session& session,
                                         const frontend::Statement& stmt, bool allow_ann) {
  // The count callback holds a reference to the source, so the context must not outlive it. Both
  // explain_read and explain_write keep the source on their stack until this function has
  // returned.
  plan::ExplainContext context{session.catalog,
                               [&source](std::string_view tree) -> Result<std::optional<std::uint64_t>, SqlError> {
                                 auto count = source.entry_count(tree);
                                 if (count) return *count;
                                 const auto* storage = count.error().get_if<SqlError::Storage>();
                                 if (storage != nullptr && storage->error.is<StorageError::TableNotFound>()) {
                                   return std::nullopt;
                                 }
                                 // Any other error is handed on unchanged, so that a failed read
                                 // is not mistaken for a tree that does not exist.
                                 return std::unexpected(std::move(count.error()));
                               },
                               allow_ann, &select::fused_select_shape, &select::fused_index_read};
  plan::QueryResult lines = ORV_TRY(plan::explain_statement(context, stmt));
  return QueryResult{std::move(lines.columns), std::move(lines.rows)};
}

Result<QueryResult, SqlError> explain_read(ReadTxn& txn, Session& session, const frontend::Statement& stmt) {
  plan::ReadSource source(txn);
  // The last argument allows ANN plans only when the read transaction has no overlay. With an
  // overlay it is false, the same value the write side passes.
  return explain_in(source, session, stmt, !txn.overlay);
}

Result<QueryResult, SqlError> explain_write(WriteTxn& txn, Session& session, const frontend::Statement& stmt) {
  plan::WriteSource source(txn);
  // The counts come from the write transaction itself, and ANN plans are never allowed on this
  // side.
  return explain_in(source, session, stmt, false);
}

// Dispatches by kind within the caller's transaction. DDL gives an empty done result, UPDATE and
// DELETE go through write_result, and TRUNCATE gives a count. An error from any executor returns
// at once through ORV_CHECK or ORV_TRY; marking the transaction failed is left to
// execute_in_transaction.
Result<ExecutionResult, SqlError> other_write(WriteTxn& txn, Session& session, const frontend::Statement& stmt) {
  // Asks the session rather than the catalog whether a name is taken. It captures the session by
  // reference and is handed only to DROP TABLE, CREATE VIEW, CREATE MATERIALIZED VIEW and
  // TRUNCATE.
  const ddl::NameInUse in_use = [&session](std::string_view name) { return session.table_name_taken(name); };
  switch (stmt.kind()) {
    case frontend::StatementKind::DropTable:
      ORV_CHECK(ddl::execute_drop_table(txn, session.catalog, *stmt.as<frontend::DropTableStmt>(), in_use));
      return ExecutionResult::done();
    case frontend::StatementKind::AlterTable:
      ORV_CHECK(ddl::execute_alter_table(txn, session.catalog, *stmt.as<frontend::AlterTableStmt>()));
      return ExecutionResult::done();
    case frontend::StatementKind::CreateIndex:
      // No prebuilt entries are passed here. create_index_concurrently calls the same function
      // itself, with the entries it collected on its read snapshot.
      ORV_CHECK(ddl::execute_create_index(txn, session.catalog, *stmt.as<frontend::CreateIndexStmt>()));
      return ExecutionResult::done();
    case frontend::StatementKind::DropIndex:
      ORV_CHECK(ddl::execute_drop_index(txn, session.catalog, *stmt.as<frontend::DropIndexStmt>()));
      return ExecutionResult::done();
    case frontend::StatementKind::CreateView:
      ORV_CHECK(ddl::execute_create_view(txn, session.catalog, *stmt.as<frontend::CreateViewStmt>(), in_use));
      return ExecutionResult::done();
    case frontend::StatementKind::DropView:
      ORV_CHECK(ddl::execute_drop_view(txn, session.catalog, *stmt.as<frontend::DropViewStmt>()));
      return ExecutionResult::done();
    case frontend::StatementKind::CreateMaterializedView:
      ORV_CHECK(ddl::execute_create_materialized_view(txn, session.catalog,
                                                      *stmt.as<frontend::CreateMatviewStmt>(), in_use));
      return ExecutionResult::done();
    // A CONCURRENTLY refresh outside a transaction does not come this way:
    // refresh_matview_concurrently applies it without using this table.
    case frontend::StatementKind::RefreshMaterializedView:
      ORV_CHECK(ddl::execute_refresh_materialized_view(txn, session.catalog,
                                                       *stmt.as<frontend::RefreshMatviewStmt>()));
      return ExecutionResult::done();
    case frontend::StatementKind::DropMaterializedView:
      ORV_CHECK(ddl::execute_drop_materialized_view(txn, session.catalog, *stmt.as<frontend::DropMatviewStmt>()));
      return ExecutionResult::done();
    case frontend::StatementKind::Reindex:
      ORV_CHECK(ddl::execute_reindex(txn, session.catalog, *stmt.as<frontend::ReindexTarget>()));
      return ExecutionResult::done();
    case frontend::StatementKind::CreateTrigger:
      ORV_CHECK(ddl::execute_create_trigger(txn, session.catalog, *stmt.as<frontend::CreateTriggerStmt>()));
      return ExecutionResult::done();
    case frontend::StatementKind::DropTrigger:
      ORV_CHECK(ddl::execute_drop_trigger(txn, session.catalog, *stmt.as<frontend::DropTriggerStmt>()));
      return ExecutionResult::done();
    // UPDATE and DELETE get no parameter argument, unlike INSERT. By the executor contract the
    // statement's parameters are already installed for the thread, so that state must be in place
    // before this call.
    case frontend::StatementKind::Update:
      return write_result(ORV_TRY(write::execute_update(txn, session.catalog, *stmt.as<frontend::UpdateStmt>())));
    case frontend::StatementKind::Delete:
      return write_result(ORV_TRY(write::execute_delete(txn, session.catalog, *stmt.as<frontend::DeleteStmt>())));
    // The braces give the count its own scope; without them the jump to the default label would
    // cross its initialization, which C++ rejects. One total is returned for the whole list of
    // tables.
    case frontend::StatementKind::Truncate: {
      const std::uint64_t removed =
          ORV_TRY(ddl::execute_truncate(txn, session.catalog, stmt.as<frontend::TruncateStmt>()->tables, in_use));
      return ExecutionResult::rows_affected(removed);
    }
    // Because of this label, a newly added kind that has no case here or in run_executor fails at
    // run time instead of drawing a compiler warning.
    default:
      // The session dispatches every other kind before it reaches here.
      unreachable(fmt::format("other_write received {}", statement_kind_name(stmt.kind())));
  }
}

// Adapts the catalog's function to the table's signature by picking the catalog out of the
// session.
Result<void, SqlError> deferred_foreign_keys(WriteTxn& txn, Session& session) {
  return catalog::check_deferred_foreign_keys(txn, session.catalog);
}

// Ownership passes to the catalog function, so the caller's pointer is empty afterwards, on
// success and on error. Whatever is still needed from the transaction must be taken first, as
// run_own_write does with the manager before it commits.
Result<std::uint64_t, SqlError> flush(std::unique_ptr<WriteTxn> txn, Session& session) {
  return catalog::flush_catalog_changes(std::move(txn), session.catalog);
}

void temp_drops_at_open(DatabaseCore& database) {
  // Orphaned tables are swept before the queued drops are run. The hook returns nothing, so the
  // opening connection has no result to check.
  catalog::sweep_orphan_temp_tables(database);
  catalog::run_deferred_temp_drops(database);
}

// Designated initializers must follow the order in which Executors declares its fields. A field
// left out would silently become a null pointer, and calling through it is undefined, so a new
// hook needs an entry here too.
constexpr Executors kExecutors{
    .create_table = create_table,
    .insert = insert,
    .select_read = select_read,
    .select_write = select_write,
    .explain_read = explain_read,
    .explain_write = explain_write,
    .other_write = other_write,
    .compile_fast_path_plan = compile_fast_path_plan,
    .run_compiled_plan = run_compiled_plan_body,
    .check_deferred_foreign_keys = deferred_foreign_keys,
    .flush_catalog_changes = flush,
    .run_deferred_temp_drops = catalog::run_deferred_temp_drops,
    .temp_drops_at_open = temp_drops_at_open,
    .queue_temp_drops = catalog::queue_temp_table_drops,
};

}  // namespace

// The reference is to a constant with static lifetime, so sessions can hold it without owning it.
const Executors& default_executors() { return kExecutors; }

const Executors& general_road_executors() {
  // Built at compile time as a copy of the default table with one hook replaced, so new entries in
  // kExecutors carry over by themselves. It is static because the function returns a reference to
  // it.
  static constexpr Executors kGeneral = [] {
    Executors e = kExecutors;
    // Null is the agreed answer for "no fast path". run_compiled_plan stays filled in, but this
    // table never compiles a plan for it. The lambda captures nothing, which is what lets it
    // convert to a plain function pointer.
    e.compile_fast_path_plan = [](Session&, const frontend::Statement&) -> SharedPlan { return nullptr; };
    return e;
  }();
  return kGeneral;
}

}  // namespace orvanta::sql::session
