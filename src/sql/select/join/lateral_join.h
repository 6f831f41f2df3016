// execute_lateral_from: a SELECT whose FROM list joins at least one LATERAL
// derived table, in the read snapshot or in the write transaction.
//
// Layer: sql/select. The FROM items are taken left to right into one running
// set of joined rows. A named item is read whole and joined with hash_join; a
// LATERAL derived table is run once per joined row with that row's values
// bound for its outer references (once in all when it reads none), each
// inner row paired with the outer row and kept when the ON condition holds;
// a LEFT join keeps an outer row without pairs, padded with NULLs. The other
// clauses then run over the joined rows (apply_correlated when they hold
// subqueries). Non-LATERAL derived tables are bound in `ctes` by the caller.
// A join condition's subqueries run once, those inside CASE or COALESCE only
// when a candidate reaches them (slots answered per candidate); one that reads
// a joined row answers "unsupported". The cancel flag and the transaction's
// token are polled every 256 rows.
#pragma once

#include "common/result.h"
#include "sql/select/named_relation.h"
#include "sql/select/query_result.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

Result<QueryResult, SqlError> execute_lateral_from(const SelectEnv& env, const frontend::SelectStmt& select,
                                                   const CteMap& ctes);

}  // namespace orvanta::sql::select
