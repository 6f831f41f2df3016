// FROM items: one parsed FROM item (a named table or table function, a
// derived table, a JSON_TABLE) into the parts the SELECT, join and DML-target
// lowerings spread into their records. Every other source kind is refused.
//
// Layer: sql/frontend.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

struct FromItem {
  // A table: its name parts joined with "." as written. A derived table: its
  // alias. A JSON_TABLE: its alias, or "json_table" without one.
  std::string name;
  std::optional<std::string> alias;         // named tables only, as written
  std::optional<std::vector<Expr>> args;    // table function in the table position
  std::optional<DerivedTable> subquery;
  std::optional<JsonTableSpec> json_table;
};

Result<FromItem, SqlError> lower_table_factor(const parser::TableFactor& factor);
Result<std::vector<JsonTableColumn>, SqlError> lower_json_table_columns(
    std::span<const parser::JsonTableColumn> columns);

}  // namespace orvanta::sql::frontend
