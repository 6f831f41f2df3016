// What the projection and the grouped output build on: a producer that
// turns one source row into one output value, the output names of a grouped
// select list, and the evaluation of an expression for one group.
//
// Layer: sql/select.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
class ColumnMap;
}  // namespace orvanta::sql

namespace orvanta::sql::eval {
struct EvalScope;
class SubqueryResolver;
}  // namespace orvanta::sql::eval

namespace orvanta::sql::frontend {
struct SelectItem;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

struct SelectContext;

// One output column of a projection: a copy of a source column, or an
// expression evaluated on the source row. An expression producer borrows its
// Expr, which must outlive it.
class OutputProducer {
 public:
  static OutputProducer column_copy(std::size_t position) { return OutputProducer(position, nullptr); }
  static OutputProducer expression(const Expr& expr) { return OutputProducer(0, &expr); }

  // The value for `row`. `scope` is the caller's scope over the source
  // columns; its row is pointed at `row` here. A copied position must lie
  // below the row's width (the caller's invariant).
  Result<Value, SqlError> produce(std::span<const Value> row, eval::EvalScope& scope,
                                  eval::SubqueryResolver* resolver) const;

 private:
  OutputProducer(std::size_t position, const Expr* expr) : position_(position), expr_(expr) {}
  std::size_t position_;
  const Expr* expr_;  // null: a column copy
};

// The output names of a grouped select list: the alias, else the expression's
// SQL text; "*", "old.*" and "new.*" for the star items.
std::vector<std::string> grouped_output_names(std::span<const frontend::SelectItem> items);

// What an expression of one group is evaluated against.
struct GroupScope {
  const ColumnMap* output_columns = nullptr;  // names of the group's output row
  std::span<const Value> output_row;          // the group's output values
  const ColumnMap* source_columns = nullptr;  // the source row layout
  std::span<const Row> group_rows;            // the rows of the group
  std::size_t source_width = 0;               // values per source row
};

// Evaluates `expr` against the group's output row. Column references resolve
// in the output scope only; a subquery slot is answered by the context's
// resolver with the group's first row (or a row of NULLs for an empty group)
// under the source columns as its outer row.
Result<Value, SqlError> eval_in_group_scope(const Expr& expr, const GroupScope& group,
                                            const SelectContext& context);

}  // namespace orvanta::sql::select
