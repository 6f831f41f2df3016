// Removal of a DML target alias (UPDATE t AS a, DELETE FROM t AS a, INSERT
// INTO t AS a): the lowered statements have no alias field, so references
// qualified by the alias are rewritten. At the statement's top level a.c
// becomes the column c; inside a subquery it becomes t.c (t lower-cased), and
// FROM sources in subqueries that would capture t.c are renamed to synthetic
// names "__orvanta_dml_scope_N".
//
// Layer: sql/frontend. Errors: ColumnNotFound / AmbiguousColumn carrying
// "q.c" for qualifiers that name nothing, Unsupported for subqueries in
// RETURNING or ON CONFLICT DO UPDATE, DML bodies inside subqueries, duplicate
// source qualifiers and joined wildcards over renamed sources.
#pragma once

#include <string>

#include "common/result.h"
#include "sql/frontend/statement.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

// `table` is the target as written, `alias` as written.
Result<void, SqlError> scope_update_alias(UpdateStmt& update, const std::string& alias);
Result<void, SqlError> scope_delete_alias(DeleteStmt& del, const std::string& alias);
Result<void, SqlError> apply_insert_target_alias(InsertStmt& insert, const std::string& table,
                                                 const std::string& alias);

}  // namespace orvanta::sql::frontend
