// SAVEPOINT, RELEASE SAVEPOINT and ROLLBACK TO SAVEPOINT, run by the
// dispatcher on the session's savepoint stack (Session::savepoints).
//
// Layer: sql/session (internal). SAVEPOINT needs a write transaction
// ("no active transaction" otherwise); RELEASE and ROLLBACK TO need any
// transaction and find the newest entry of the name ("savepoint '{}' does
// not exist"). None of them is refused because the write transaction was
// marked failed: ROLLBACK TO a point taken while it was usable makes it
// usable again.
#pragma once

#include <string_view>

#include "sql/session/statement_road.h"

namespace orvanta::sql::session {

StatementResult execute_savepoint(Session& session, std::string_view name);
// Removes the entry and every newer one; the transaction keeps its changes.
StatementResult execute_release_savepoint(Session& session, std::string_view name);
// Returns the write transaction, the catalog, the TEMP-table list and the
// session zones to the entry's point; the entry stays (pending), newer ones
// go.
StatementResult execute_rollback_to(Session& session, std::string_view name);

}  // namespace orvanta::sql::session
