// CREATE TABLE and column definitions, shared with ALTER TABLE ADD COLUMN.
//
// Layer: sql/frontend (internal).
#pragma once

#include <optional>

#include "common/result.h"
#include "sql/frontend/statement.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

struct LoweredColumn {
  ColumnSpec spec;  // spec.is_primary_key marks a PRIMARY KEY column
  bool unique = false;
  std::optional<ForeignKeyDef> foreign_key;
};

// Options apply in written order, a later one overriding an earlier one of
// its kind, except that a PRIMARY KEY column is never nullable.
Result<LoweredColumn, SqlError> lower_column_def(const parser::ColumnDef& column);

}  // namespace orvanta::sql::frontend
