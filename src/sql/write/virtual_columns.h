// Which VIRTUAL generated columns an INSERT computes, and when.
//
// Layer: sql/write. A VIRTUAL column is not stored. An INSERT computes it
// before the write when a NOT NULL flag, a CHECK, a foreign key, an index or a
// BEFORE ROW trigger reads it, and after the write when only AFTER triggers or
// RETURNING read it; one that nothing reads is not computed at all. Decided
// once per statement.
#pragma once

#include <cstddef>
#include <vector>

#include "sql/rows/table_schema.h"

namespace orvanta::sql {
struct Expr;
}
namespace orvanta::sql::frontend {
struct InsertStmt;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

struct VirtualColumnNeeds {
  std::vector<std::size_t> before_write;  // ascending column positions
  std::vector<std::size_t> after_write;   // ascending; none of them in before_write
};

VirtualColumnNeeds virtual_column_needs(const catalog::Catalog& catalog, const TableSchema& schema,
                                        const frontend::InsertStmt& stmt);

// Marks (marks[position] = true) every column of `schema` that a column
// reference anywhere in `expr` names, subqueries included: the bare name or the
// column part of a qualified one, matched ASCII case-insensitively, first
// column of that name. With `skip_old`, references qualified by "old" are
// skipped. `marks` has one entry per column.
void mark_referenced_columns(const Expr& expr, const TableSchema& schema, std::vector<bool>& marks,
                             bool skip_old);

// A generated column computed before the write: every STORED one and every
// VIRTUAL one in `before_write`, in column order.
struct GeneratedEntry {
  const Expr* expr = nullptr;
  std::size_t position = 0;
};
std::vector<GeneratedEntry> collect_generated_columns(const TableSchema& schema,
                                                      const std::vector<std::size_t>& before_write);

}  // namespace orvanta::sql::write
