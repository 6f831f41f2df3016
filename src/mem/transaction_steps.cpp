/*
 * Wraps connection calls as steps that return a MemoryError on failure, so callers can chain them
 * and stop at the first one that fails. A caller opens a connection, then passes run_transaction a
 * body that issues the statement helpers on that same connection. The body's result alone decides
 * whether a commit is attempted.
 */
#include "mem/transaction_steps.h"

#include "core/database_core.h"
#include "core/fault_point.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::session::Connection;

Result<Connection, MemoryError> open_connection(const std::shared_ptr<DatabaseCore>& core) {
  ORV_CHECK(core->check_process());
  auto opened = Connection::open(core);
  if (!opened) return std::unexpected(MemoryError(std::move(opened).error()));
  return std::move(*opened);
}

Result<void, MemoryError> run_statement(Connection& connection, std::string_view sql) {
  auto done = connection.execute(sql);
  if (!done) return std::unexpected(MemoryError(std::move(done).error()));
  return {};
}

Result<void, MemoryError> run_params(Connection& connection, std::string_view sql,
                                     std::span<const sql::Value> params) {
  auto done = connection.execute_params(sql, params);
  if (!done) return std::unexpected(MemoryError(std::move(done).error()));
  return {};
}

Result<std::uint64_t, MemoryError> count_params(Connection& connection, std::string_view sql,
                                                std::span<const sql::Value> params) {
  auto done = connection.execute_params(sql, params);
  if (!done) return std::unexpected(MemoryError(std::move(done).error()));
  const auto* affected = done->as_rows_affected();
  // A result of another kind gives a null pointer here, so 0 means either that no row changed or
  // that the statement carries no count.
  return affected != nullptr ? affected->count : 0;
}

Result<sql::session::QueryResult, MemoryError> query_rows(Connection& connection,
                                                          std::string_view sql,
                                                          std::span<const sql::Value> params) {
  auto rows = connection.query(sql, params);
  if (!rows) return std::unexpected(MemoryError(std::move(rows).error()));
  return std::move(*rows);
}

Result<void, MemoryError> fault_step(std::string_view point) {
  Result<void, IoError> reached = fault_point(point);
  // The error is wrapped twice, IoError into StorageError into MemoryError, so callers see a
  // broken step as a storage failure.
  if (!reached) return std::unexpected(MemoryError(StorageError(std::move(reached).error())));
  return {};
}

Result<void, MemoryError> run_transaction(Connection& connection,
                                          const std::function<Result<void, MemoryError>()>& body,
                                          std::string_view begin) {
  // A failed begin returns here, before the body has run and with no rollback.
  ORV_TRY(run_statement(connection, begin));
  Result<void, MemoryError> outcome = body();
  // The commit's result replaces the body's success, so a failed commit also reaches the rollback
  // below. If the body fails, COMMIT is skipped and the body's error stays in outcome.
  if (outcome) outcome = run_statement(connection, "COMMIT");
  if (!outcome) (void)connection.execute("ROLLBACK");
  return outcome;
}

}  // namespace orvanta::mem
