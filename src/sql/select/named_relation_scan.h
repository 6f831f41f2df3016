// Reading a relation named in FROM, and running a derived SELECT into a
// relation, in the statement's transaction: what FROM-item evaluation needs
// of the transaction.
//
// Layer: sql/select. Results are owned by the caller; the CteMap passed in
// is only read.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/select/named_relation.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

// A materialised FROM item: its schema and every row, in scan order.
struct ScannedRelation {
  TableSchema schema;
  std::vector<Row> rows;
};

// A table (every row, full width, primary-key order; a copy of its schema),
// else a view (its query's rows, view_relation.h), else a system relation
// (every column Binary), the schema of the last two named `name`; else
// "table '{}' not found" with `name` as passed.
Result<ScannedRelation, SqlError> scan_named_relation(const SelectEnv& env, std::string_view name);

// A SELECT run in the transaction, with one output collation per column.
Result<NamedRelation, SqlError> run_select_relation(const SelectEnv& env, const frontend::SelectStmt& select,
                                                    const CteMap& ctes);

}  // namespace orvanta::sql::select
