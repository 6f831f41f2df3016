// The classes the statement road sorts statements into.
//
// Layer: sql/session. EXPLAIN ANALYZE stands for the statement it explains
// (through nested EXPLAIN ANALYZE); a plain EXPLAIN is read-only and not DDL.
#pragma once

#include <cstdint>

namespace orvanta::sql::frontend {
struct Statement;
}

namespace orvanta::sql::session {

// COMMIT, ROLLBACK, SAVEPOINT, RELEASE, ROLLBACK TO (not BEGIN or SET TIME ZONE).
bool is_transaction_control(const frontend::Statement& stmt);
// BEGIN, transaction control or SET TIME ZONE: the statements that never get
// a transaction of their own.
bool is_session_statement(const frontend::Statement& stmt);
// CREATE TABLE through ALTER TABLE.
bool is_ddl(const frontend::Statement& stmt);
// DDL, INSERT, UPDATE, DELETE, TRUNCATE, and a SELECT with a data-modifying
// body or WITH entry.
bool is_mutating(const frontend::Statement& stmt);
// DROP TABLE, DROP INDEX, COMMIT, ROLLBACK, SET TIME ZONE and ALTER TABLE
// DROP COLUMN: what runs while the catalog needs legacy recovery.
bool allowed_during_recovery(const frontend::Statement& stmt);
// CREATE INDEX or REFRESH MATERIALIZED VIEW with CONCURRENTLY.
bool is_concurrent(const frontend::Statement& stmt);
// The seven kinds the statement cache never keeps.
bool never_cached(const frontend::Statement& stmt);
// The highest $n of the statement, 0 without parameters.
std::uint64_t param_count(const frontend::Statement& stmt);
// The legacy-recovery refusal with its reason.
const char* legacy_recovery_text();

}  // namespace orvanta::sql::session
