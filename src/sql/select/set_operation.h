// Set operations: UNION, INTERSECT and EXCEPT, each with or without ALL, over
// the two materialised results of a compound query, then the compound's own
// ORDER BY, OFFSET and LIMIT.
//
// Layer: sql/select. Touches no storage, so read snapshots and the write
// transaction share it. Both inputs are consumed. Output rows are always rows
// as they came from their input (own letter case and types); the left
// operand's output collations decide which rows are equal, and the right
// operand's column names and collations play no part. Operands whose values
// in one column have types that do not resolve to one are refused
// (check_operand_types in the .cpp).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/select/query_result.h"
#include "sql/select/row_set_relation.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct TableColumn;
namespace frontend {
struct CompoundSelect;
struct QueryBody;
struct SelectStmt;
}  // namespace frontend
}  // namespace orvanta::sql

namespace orvanta::sql::select {

// The FROM columns (names and declared collations) a SELECT reads, or none
// when they cannot be described.
using FromColumnsFn =
    std::function<std::optional<std::vector<TableColumn>>(const frontend::SelectStmt& select)>;

// One collation and one answer form per output column of a query body (a
// compound: its left operand's), from the select list over the described FROM
// columns; `width` Binary or kAnswerPastLastDot entries where the body cannot
// be described or its width differs.
OutputForms query_output_forms(const frontend::QueryBody& body, std::size_t width,
                               const FromColumnsFn& from_columns);
// Its collations alone.
std::vector<Collation> query_output_collations(const frontend::QueryBody& body, std::size_t width,
                                               const FromColumnsFn& from_columns);

// `left`: the left operand's output forms (query_output_forms), which the
// compound's columns have and its ORDER BY resolves by; a list whose length
// differs from the column count gives Binary, or answers past the last '.'.
Result<QueryResult, SqlError> execute_compound(const frontend::CompoundSelect& compound, QueryResult left,
                                               QueryResult right, const CancelFlag* cancel,
                                               const OutputForms& left_forms);

}  // namespace orvanta::sql::select
