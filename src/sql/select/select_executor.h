// execute_select: runs one lowered SELECT in a read snapshot or in the write
// transaction and returns its output column names and rows.
//
// Layer: sql/select. The statement's shape is examined in a fixed order and
// handed to the first route that takes it:
//   1. a table function on the right of a JOIN is refused by name;
//   2. no FROM: the pipeline over one empty row (through apply_correlated
//      when a clause holds a subquery);
//   3. a table function or a derived table as the only FROM item:
//      materialised, bound under its synthetic name ("__orvanta_from_0") and
//      read as a named relation (table_function.h); a FROM list joining a
//      LATERAL derived table goes to lateral_join.h after the other derived
//      tables are bound;
//   4. a FROM name bound in the CteMap, else a system relation: the grouped
//      path over the relation's rows (group_by_select.h);
//   5. a view: merged into the statement when it is a star-select of one
//      table (plan/view_merge.h), else materialised (view_relation.h) and
//      read like a bound relation;
//   6. a base table (else "table '{}' not found", the name as written):
//      COUNT(*) from the stored entry count, the whole-table projection scan,
//      else the planned scan (select_table_scan.h) and the pipeline.
// Subqueries (correlated_select.h): a statement whose subqueries read its FROM
// rows (or sit inside CASE or COALESCE) is finished by apply_correlated over
// the scanned rows; any other has its subqueries run once first and then takes
// the routes above. Both forms give the
// same rows;
// the write form sees the transaction's uncommitted changes. The cancel
// flag and the transaction's token end the statement with "the operation was
// cancelled" and no partial result.
#pragma once

#include "common/cancel_token.h"
#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/plan/entry_source.h"
#include "sql/select/named_relation.h"
#include "sql/select/query_result.h"
#include "sql/select/set_operation.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::catalog {
class Catalog;
}
namespace orvanta::sql::frontend {
struct SelectStmt;
struct SelectQuery;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

enum class TxnForm : std::uint8_t { Read, Write };

class DmlBodyRunner;

// The transaction a statement runs in, as the routes need it. Borrowed.
struct SelectEnv {
  plan::EntrySource& source;          // ReadSource or WriteSource over the transaction
  const catalog::Catalog& catalog;    // loaded for that transaction
  TxnForm form = TxnForm::Read;
  const CancelFlag* cancel = nullptr;  // the flag of `token`, or null
  CancelTokenRef token;                // the transaction's token, or null
  // Runs data-modifying WITH bodies in the write transaction; null: they
  // are refused.
  const DmlBodyRunner* dml = nullptr;
};

Result<QueryResult, SqlError> execute_select(const SelectEnv& env, const frontend::SelectStmt& select,
                                             const CteMap& ctes);

// The FROM columns of a SELECT over one table or bound relation, for the
// output-collation analysis; borrows `env` and `ctes`.
FromColumnsFn from_columns_of(const SelectEnv& env, const CteMap& ctes);

// SELECT without FROM: the pipeline over one row without columns.
Result<QueryResult, SqlError> select_without_from(const frontend::SelectStmt& select,
                                                  const CancelFlag* cancel);

}  // namespace orvanta::sql::select
