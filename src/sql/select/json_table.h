// JSON_TABLE in FROM: one document turned into rows by a row path, each row
// holding values found by the columns' own paths below its context node,
// ordinal numbers, existence tests and the cross product of NESTED groups.
//
// Layer: sql/select. Paths are dollar paths of member keys, indexes (negative
// from the end) and [*]; a step that does not fit the node matches nothing.
// A final [*] flattens arrays once more. The source sees no columns; a NULL
// source gives the columns and no rows. NESTED lists deeper than
// kMaxJsonTableNesting are refused.
#pragma once

#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/named_relation.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

inline constexpr int kMaxJsonTableNesting = 64;

// The column names (ORDINALITY and named columns, NESTED ones in place) and
// the rows; every column Binary.
Result<NamedRelation, SqlError> json_table_rows(const SelectEnv& env, const frontend::JsonTableSpec& spec);

}  // namespace orvanta::sql::select
