// The SQL steps every memory write is made of: a connection of the
// operation's own, and a multi-statement change between "BEGIN" and
// "COMMIT" that runs "ROLLBACK" on any failure (its own outcome ignored) and
// returns the first failure. SQL errors come back as MemoryError.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql {
class Value;
}
namespace orvanta::sql::session {
class Connection;
struct QueryResult;
}  // namespace orvanta::sql::session

namespace orvanta::mem {

Result<sql::session::Connection, MemoryError> open_connection(
    const std::shared_ptr<DatabaseCore>& core);

// One statement without parameters, its result discarded.
Result<void, MemoryError> run_statement(sql::session::Connection& connection, std::string_view sql);

// One statement with $1..$n inside the open transaction (or one of its own),
// its result discarded.
Result<void, MemoryError> run_params(sql::session::Connection& connection, std::string_view sql,
                                     std::span<const sql::Value> params);

// The same, returning the number of rows the statement changed (0 for a
// statement that reports none).
Result<std::uint64_t, MemoryError> count_params(sql::session::Connection& connection,
                                                std::string_view sql,
                                                std::span<const sql::Value> params);

// The rows of one query.
Result<sql::session::QueryResult, MemoryError> query_rows(sql::session::Connection& connection,
                                                          std::string_view sql,
                                                          std::span<const sql::Value> params = {});

// A named fault point of the memory engine's own multi-step changes
// (core/fault_point.h), its error carried as Storage; tests break a step
// with it.
Result<void, MemoryError> fault_step(std::string_view point);

// A step a write runs once it holds the writer (after "BEGIN"), so that a
// write refused for its writer has not run it.
using UnderWriter = std::function<Result<void, MemoryError>()>;

// `begin` ("BEGIN" or "BEGIN READ ONLY"), `body`, "COMMIT". A failure of
// the body or of the commit runs "ROLLBACK" and is returned; a failed begin
// is returned as it is.
Result<void, MemoryError> run_transaction(sql::session::Connection& connection,
                                          const std::function<Result<void, MemoryError>()>& body,
                                          std::string_view begin = "BEGIN");

}  // namespace orvanta::mem
