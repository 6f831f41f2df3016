// The SQL steps every memory write is made of: a connection of the
// operation's own, and a multi-statement change between "BEGIN" and
// "COMMIT" that runs "ROLLBACK" on any failure (its own outcome ignored) and
// returns the first failure. SQL errors come back as MemoryError.
//
// Layer: mem.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

Result<sql::session::Connection, MemoryError> open_connection(
    const std::shared_ptr<DatabaseCore>& core);

// One statement without parameters, its result discarded.
Result<void, MemoryError> run_statement(sql::session::Connection& connection,
                                        std::string_view sql);

// "BEGIN", `body`, "COMMIT". A failure of the body or of the commit runs
// "ROLLBACK" and is returned; a failed "BEGIN" is returned as it is.
Result<void, MemoryError> run_transaction(
    sql::session::Connection& connection,
    const std::function<Result<void, MemoryError>()>& body);

}  // namespace orvanta::mem
