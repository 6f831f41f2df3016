// The INSERT executor: runs one lowered INSERT statement inside the
// statement's write transaction.
//
// Layer: sql/write. Entry points for the session:
//
//   run_insert(txn, catalog, stmt, options)
//       borrows the calling thread's StatementContext (a private one when the
//       thread's context is in use, e.g. a nested INSERT) and runs
//       execute_insert. The transaction must be the session's write
//       transaction, the catalog loaded for it (Catalog::load).
//   execute_insert(txn, catalog, stmt, ctx, options)
//       the same with a context the caller lends.
//
// Result: the number of rows inserted, and with RETURNING the returned rows.
// On an error the statement stops at once; what it wrote stays in the write
// transaction and the caller decides whether to roll back (a statement-level
// savepoint, or the whole transaction).
//
// Rows go through assembly (DEFAULTs, generated columns, type conversion),
// NOT NULL, CHECK and foreign-key checks, the primary-key write (an existing
// key fails with "duplicate primary key" and is left untouched), the entries
// of every secondary index, and RETURNING. An INSERT ... SELECT may gather
// its ordered-index entries and store them after its last row instead
// (deferred_index_entries.h), redoing the statement row by row when that
// meets an error. The catalog records the write for
// its commit-time bookkeeping.
//
// With ON CONFLICT the clause is resolved before the first row and each
// computed row goes to the upsert (upsert.h) in place of the plain write.
//
// Triggers (triggers.h): BEFORE row triggers fire for each row that passed
// NOT NULL, CHECK and foreign-key checks, AFTER row triggers right after
// their row is written; statement triggers fire before the first row and
// after the last, the latter with the inserted rows as NEW TABLE.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/select/named_relation.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/write/write_result.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct InsertStmt;
struct SelectQuery;
}  // namespace orvanta::sql::frontend
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

struct StatementContext;

// Runs the query of INSERT ... SELECT inside the write transaction and returns
// all of its rows before the first row is written (so INSERT INTO t SELECT *
// FROM t reads t as it was). Implemented by the SELECT executor.
class InsertQueryRunner {
 public:
  virtual ~InsertQueryRunner() = default;
  virtual Result<QueryRows, SqlError> run(WriteTxn& txn, catalog::Catalog& catalog,
                                          const frontend::SelectQuery& query,
                                          std::span<const Value> params) = 0;
};

// What a compiled INSERT computed once for its statement against one catalog
// generation, used by the executor in place of computing it per run.
struct PreparedInsert {
  // One value of the single VALUES row: a statement parameter (0-based) or a
  // constant already converted to its column's type, and its column.
  struct Slot {
    std::optional<std::size_t> parameter;
    Value constant;
    std::uint64_t position = 0;
  };
  std::vector<std::uint64_t> positions;  // the target columns, in target order
  std::vector<Slot> slots;               // empty: the source is evaluated as written
};

struct InsertOptions {
  // $1..$n of the statement. Empty: the parameters installed for the
  // statement on this thread (eval::statement_params), if any.
  std::span<const Value> params;
  // Runs query sources; null: the SELECT executor in this transaction.
  InsertQueryRunner* queries = nullptr;
  // The WITH relations of an enclosing statement, which the subqueries of
  // VALUES rows see ahead of stored tables of the same name; null: none.
  const select::CteMap* ctes = nullptr;
  // The compiled plan's material for the statement, or null.
  const PreparedInsert* prepared = nullptr;
};

Result<WriteResult, SqlError> execute_insert(WriteTxn& txn, catalog::Catalog& catalog,
                                             const frontend::InsertStmt& stmt,
                                             StatementContext& ctx, const InsertOptions& options);

Result<WriteResult, SqlError> run_insert(WriteTxn& txn, catalog::Catalog& catalog,
                                         const frontend::InsertStmt& stmt,
                                         const InsertOptions& options = {});

}  // namespace orvanta::sql::write
