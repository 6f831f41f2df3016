// The direct row program of compiled INSERT plans.
//
// Layer: sql/session. For a single VALUES row of parameters and constants
// into a plain table (primary-key columns INTEGER, BLOB, BOOLEAN or binary
// TEXT, each fed by a parameter; other columns INTEGER, REAL, TEXT, BLOB,
// BOOLEAN, JSON or JSONB; indexes only non-unique B-trees over plain
// columns without predicate; no foreign key, CHECK, generated column,
// enabled trigger or RETURNING; every column not named is nullable without
// DEFAULT) the row is encoded straight from the parameters into its stored
// form: no row of values is assembled. A conflict clause is taken only on a
// table without index or child table: ON CONFLICT on the primary key DO
// UPDATE setting every other column to its `excluded` value, which stores
// the proposed row whether or not its key was taken. A parameter the program
// does not serve as it stands (another type than its column's, NULL into
// NOT NULL, one missing) or a key or row over the size limits sends the row
// to the executor arm unwritten, which converts or refuses it as the general
// road does.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/session/insert_target_memo.h"
#include "sql/session/statement_road.h"
#include "sql/value/value.h"
#include "sql/write/insert_executor.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::frontend {
struct InsertStmt;
}

namespace orvanta::sql::write {
struct StatementContext;
}

namespace orvanta::sql::session {

struct DirectInsertProgram {
  // One stored slot of the row: a parameter, a constant, or NULL.
  struct Slot {
    std::optional<std::size_t> parameter;
    Value constant;  // when no parameter; NULL for a column not named
    DataType type;                    // the column's
    bool nullable = true;
  };
  std::vector<Slot> slots;  // in stored slot order
  // The parameter and type of each primary-key column, in key order.
  std::vector<std::size_t> key_parameters;
  std::vector<DataType> key_types;
  bool integer_key = false;  // one INTEGER key column
  // Every column's feed by position, for the index entries; empty without
  // index.
  std::vector<Slot> columns;
  bool replace_on_conflict = false;
};

// The program for `stmt` and its prepared slots, or none.
std::optional<DirectInsertProgram> build_direct_insert(const catalog::Catalog& catalog, const TableSchema& schema,
                                                       const frontend::InsertStmt& stmt,
                                                       const write::PreparedInsert& prepared);

// Writes the row; none (nothing written) when a parameter leaves the program.
// `memo` is the plan's memo of the target table.
std::optional<StatementResult> run_direct_insert(const DirectInsertProgram& program, WriteTxn& txn,
                                                 catalog::Catalog& catalog, const frontend::InsertStmt& stmt,
                                                 std::span<const Value> params, write::StatementContext& ctx,
                                                 InsertTargetMemo& memo);

}  // namespace orvanta::sql::session
