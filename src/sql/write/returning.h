// The RETURNING projection of INSERT (and later UPDATE and DELETE).
//
// Layer: sql/write. Each collected row pairs an optional OLD row and an
// optional NEW row, both every column of the table in column order. `*`
// reads NEW (else OLD), NEW.* and OLD.* read their row or give NULLs; an
// expression sees NEW (else OLD) as its row and both for new.x / old.x. An
// expression item without alias is named by its SQL text.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"
#include "sql/write/write_result.h"

namespace orvanta::sql::frontend {
struct SelectItem;
}

namespace orvanta::sql::write {

struct ReturningRow {
  std::optional<Row> old_row;
  std::optional<Row> new_row;
};

// The output column names of a RETURNING list.
std::vector<std::string> returning_columns(const TableSchema& schema,
                                           std::span<const frontend::SelectItem> items);

// Resolves every column the items name (new.x and old.x against the table's
// columns, other references as the projection resolves them), with the
// projection's errors, so that a misspelt name fails before any row is
// written. Subqueries keep their own scopes and are not entered.
Result<void, SqlError> check_returning_names(const TableSchema& schema,
                                             std::span<const frontend::SelectItem> items);

// Projects the collected rows; the first evaluation error ends it. The token
// is tested once per row.
Result<QueryRows, SqlError> project_returning(const TableSchema& schema,
                                              std::span<const frontend::SelectItem> items,
                                              std::span<const ReturningRow> rows,
                                              const CancelTokenRef& cancel);

}  // namespace orvanta::sql::write
