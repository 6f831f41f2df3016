// REFRESH MATERIALIZED VIEW: the stored query run again and the backing
// table made equal to its result.
//
// Layer: sql/ddl. Inside a write transaction (an explicit one, or for a plain
// REFRESH the statement's own) the query runs in that transaction; the plain
// form empties the table and its indexes and reloads them, CONCURRENTLY
// writes only the rows that differ and needs a populated view whose backing
// table has a UNIQUE index. Either way the change runs under a savepoint and a
// catalog snapshot: a failure (a duplicate key, a row of a referencing table
// losing its parent, cancellation) leaves the old rows and the transaction
// usable. The first plain refresh of a view created WITH NO DATA marks it
// populated; the creation time is never changed.
//
// `apply_concurrent_refresh` is the write phase of a CONCURRENTLY refresh
// outside a transaction, whose query ran on a read snapshot: it checks that
// the definition and the backing table's schema are byte for byte what that
// phase saw, applies the difference, runs the deferred foreign-key checks and
// commits. The caller has already passed the session's legacy-recovery gate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class ReadTxn;
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct RefreshMatviewStmt;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

Result<void, SqlError> execute_refresh_materialized_view(WriteTxn& txn, catalog::Catalog& catalog,
                                                         const frontend::RefreshMatviewStmt& stmt);

struct MatviewRefreshRequest {
  std::unique_ptr<WriteTxn> txn;  // consumed: committed on success, dropped (rolled back) otherwise
  catalog::Catalog& catalog;      // loaded for `txn`
  std::string lookup_name;        // the view's name, lower-cased
  std::string display_name;       // as the statement wrote it, for messages
  Bytes expected_definition;      // its "_matviews" row as the read phase encoded it
  Bytes expected_schema;          // its backing table's "_schema" row, likewise
  std::vector<Row> rows;          // the query's result
  std::uint8_t& committed;        // set to 1 once the commit succeeded
};

// TableNotFound (the display name, or the backing table's name), "invalid
// value: materialized view definition changed during concurrent refresh",
// the UNIQUE-index refusal, row and foreign-key errors, commit errors. On
// success, the commit generation.
Result<std::uint64_t, SqlError> apply_concurrent_refresh(MatviewRefreshRequest request);

// The read phase of a CONCURRENTLY refresh outside a transaction, on a read
// snapshot and without the single writer: the view must be populated and its
// backing table hold a UNIQUE index; the stored query runs on the snapshot.
// The encodings are what the write phase compares against.
struct ConcurrentRefreshRead {
  Bytes expected_definition;
  Bytes expected_schema;
  std::vector<Row> rows;
};
Result<ConcurrentRefreshRead, SqlError> read_concurrent_refresh(ReadTxn& txn, const catalog::Catalog& catalog,
                                                                const frontend::RefreshMatviewStmt& stmt);

}  // namespace orvanta::sql::ddl
