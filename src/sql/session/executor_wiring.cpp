// The executor table of this build. Each entry calls the executor of its
// layer; an executor that has not landed answers "unsupported: <what>".
#include "core/database_core.h"
#include "sql/frontend/statement.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

SqlError unsupported(const char* what) { return SqlError::Unsupported{what}; }

Result<ExecutionResult, SqlError> create_table(WriteTxn&, Session&, const frontend::CreateTableStmt&) {
  return std::unexpected(unsupported("CREATE TABLE"));
}

Result<ExecutionResult, SqlError> insert(WriteTxn&, Session&, const frontend::InsertStmt&,
                                         std::span<const Value>) {
  return std::unexpected(unsupported("INSERT"));
}

Result<ExecutionResult, SqlError> select_read(ReadTxn&, Session&, const frontend::SelectQuery&) {
  return std::unexpected(unsupported("SELECT"));
}

Result<ExecutionResult, SqlError> select_write(WriteTxn&, Session&, const frontend::SelectQuery&) {
  return std::unexpected(unsupported("SELECT"));
}

Result<QueryResult, SqlError> explain_read(ReadTxn&, Session&, const frontend::Statement&) {
  return std::unexpected(unsupported("EXPLAIN"));
}

Result<QueryResult, SqlError> explain_write(WriteTxn&, Session&, const frontend::Statement&) {
  return std::unexpected(unsupported("EXPLAIN"));
}

Result<ExecutionResult, SqlError> other_write(WriteTxn&, Session&, const frontend::Statement& stmt) {
  return std::unexpected(unsupported(frontend::statement_kind_name(stmt.kind())));
}

SharedPlan no_fast_path(Session&, const frontend::Statement&) { return nullptr; }

Result<ExecutionResult, SqlError> run_no_plan(Session&, const CompiledPlan&, const frontend::Statement&,
                                              std::span<const Value>) {
  return std::unexpected(unsupported("compiled statement plans"));
}

Result<void, SqlError> no_deferred_checks(WriteTxn&, Session&) { return {}; }

// Catalog rows are written by the DDL executors themselves, so the commit is
// all that remains.
Result<std::uint64_t, SqlError> commit_only(std::unique_ptr<WriteTxn> txn, Session&) {
  return WriteTxn::commit(std::move(txn));
}

void no_temp_drops(DatabaseCore&) {}
void forget_temp_drops(DatabaseCore&, std::vector<std::string>) {}

constexpr Executors kExecutors{
    create_table,       insert,      select_read,    select_write,    explain_read,
    explain_write,      other_write, no_fast_path,   run_no_plan,     no_deferred_checks,
    commit_only,        no_temp_drops, forget_temp_drops,
};

}  // namespace

const Executors& default_executors() { return kExecutors; }

}  // namespace orvanta::sql::session
