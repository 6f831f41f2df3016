// Table functions as the first FROM item: the JSON set-returning functions,
// JSONB_POPULATE_RECORD(SET) and JSON_TABLE are evaluated once, before the
// statement runs, and their rows bound under the synthetic FROM name, so the
// rest of the statement reads them like a WITH item.
//
// Layer: sql/select. Arguments see no columns of any FROM item. Every column
// of the produced relation is Binary. The cancel flag is tested every 256
// arguments, elements and populated columns.
#pragma once

#include <optional>
#include <utility>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/named_relation.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

struct TableFunctionRewrite {
  frontend::SelectStmt select;  // reads the synthetic name under the alias, else the function's name
  CteMap ctes;                  // `ctes` with the relation bound
};

// None when the first FROM item is no table function (also an unknown name
// written without arguments, which is read as a relation); an unknown name with
// arguments is "unsupported: table function: {name}".
Result<std::optional<TableFunctionRewrite>, SqlError> eval_table_function(const SelectEnv& env,
                                                                          const frontend::SelectStmt& select,
                                                                          const CteMap& ctes);

}  // namespace orvanta::sql::select
