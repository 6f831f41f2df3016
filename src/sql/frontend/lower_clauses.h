// The clauses around queries and data-modifying statements: the WITH list,
// RETURNING lists, the UPDATE / DELETE target, SET assignments and ON
// CONFLICT.
//
// Layer: sql/frontend. Refusals are SqlError::Unsupported unless noted; the
// first error of a list ends its lowering.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

struct LoweredCtes {
  std::vector<CteDefinition> ctes;  // in written order
  bool recursive = false;
};
// Names and column aliases ASCII-lower-cased; a name used twice is
// SqlError::DuplicateCteName. FROM on a CTE, MATERIALIZED / NOT MATERIALIZED
// and a CTE body with its own WITH are refused.
Result<LoweredCtes, SqlError> lower_ctes(const parser::With& with);

// A WHERE condition of SELECT, UPDATE or DELETE: aggregate calls are refused
// with the label "WHERE" before it is lowered.
Result<Expr, SqlError> lower_where(const parser::Expr& condition);

// One RETURNING item. `target` is the DML target's alias when the statement
// has one: then target.* means every column; otherwise only *, old.* and
// new.* are wildcards. Aggregates and window calls are refused.
Result<SelectItem, SqlError> lower_returning(const parser::SelectItem& item,
                                            const std::optional<std::string>& target);
Result<std::vector<SelectItem>, SqlError> lower_returning_list(std::span<const parser::SelectItem> items,
                                                               const std::optional<std::string>& target);
// None without RETURNING.
Result<std::optional<std::vector<SelectItem>>, SqlError> lower_insert_returning(
    const std::optional<std::vector<parser::SelectItem>>& returning, const std::optional<std::string>& alias);

struct DmlTarget {
  std::string name;  // parts joined with "." as written
  std::optional<std::string> alias;
};
// The target of UPDATE or DELETE; `word` is "UPDATE" or "DELETE" and names
// the statement in the refusals.
Result<DmlTarget, SqlError> lower_dml_target(const parser::TableWithJoins& target, std::string_view word);

// SET column = value; the column keeps its case. A tuple target is refused.
Result<Assignment, SqlError> lower_update_assignment(const parser::Assignment& assignment);

// ON CONFLICT [target] DO NOTHING | DO UPDATE SET ... [WHERE ...]. Target
// names and DO UPDATE columns are ASCII-lower-cased. ON DUPLICATE KEY UPDATE
// and a qualified constraint name are SqlError::Parse.
Result<OnConflictClause, SqlError> lower_on_conflict_clause(const parser::OnInsert& on);

}  // namespace orvanta::sql::frontend
