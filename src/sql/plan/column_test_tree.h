// ColumnTestTree: a WHERE clause made of AND / OR over tests of one column
// each, answered over a decoded row without the evaluator's per-node
// dispatch and copies of column values.
//
// Layer: sql/plan. The leaves are `column op constant` (either side; the
// constant a literal or a statement parameter) and `column IS [NOT] NULL`,
// the column unqualified and resolved by the table's name map. Each node is
// answered as the evaluator answers it: both operands, left first, the first
// error returned; comparisons through the evaluator's collated comparison and
// AND / OR through its own logical operator, so NULL rules, collations and
// errors are the same.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/result.h"
#include "sql/frontend/expr.h"
#include "sql/rows/table_schema.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::plan {

class ColumnTestTree {
 public:
  // None unless `filter` has that shape with at least one AND or OR.
  // `filter` and `table` must outlive the tree.
  static std::unique_ptr<ColumnTestTree> compile(const TableSchema& table, const Expr& filter);
  // The filter's value over `row`, a full-width row holding the decoded
  // values of every column the filter names.
  Result<Value, SqlError> eval(const Row& row, const CancelFlag* interrupt) const;

 private:
  enum class Kind { And, Or, Compare, IsNull, IsNotNull };
  struct Node {
    Kind kind = Kind::Compare;
    std::size_t left = 0;  // children of And / Or, node indexes
    std::size_t right = 0;
    std::size_t position = 0;  // the tested column
    const Expr* column = nullptr;
    const Expr* constant = nullptr;  // Compare: a Literal or a Parameter
    const Expr* op_left = nullptr;   // Compare: the operands as written
    const Expr* op_right = nullptr;
    frontend::BinaryOperator op = frontend::BinaryOperator::Eq;
  };
  std::size_t add(const TableSchema& table, const Expr& e, bool& ok);
  Result<Value, SqlError> eval_node(std::size_t at, const Row& row, const CancelFlag* interrupt) const;
  const TableSchema* table_ = nullptr;
  std::vector<Node> nodes_;
  std::size_t root_ = 0;
};

}  // namespace orvanta::sql::plan
