// The single-pass UPDATE: for a table where changing a row has no
// consequence beyond the row itself (no secondary index, no foreign key on
// either side, no CHECK, no trigger, no RETURNING, primary key not assigned),
// the stored row values are rewritten straight from the tree: only the cells
// the SET and generation expressions read are decoded, fixed-width cells are
// patched in place, and on a primary-key range that alone decides the WHERE
// the rows are rewritten inside their leaf pages during the walk.
//
// Layer: sql/write. It declines rather than fails: whatever it does not take
// (and it has written nothing then), the general road does with the same
// result.
#pragma once

#include <optional>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/write/write_result.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct UpdateStmt;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// The statement's result, or none when it declines.
Result<std::optional<WriteResult>, SqlError> compute_updated_rows(WriteTxn& txn, const catalog::Catalog& catalog,
                                                                 const frontend::UpdateStmt& stmt,
                                                                 const TableSchema& schema);

}  // namespace orvanta::sql::write
