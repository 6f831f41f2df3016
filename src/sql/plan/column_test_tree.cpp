/*
 * Flattens a filter of AND, OR and single-column tests into a vector of nodes, and evaluates it
 * over one row at a time. Compilation is all or nothing: one part of another shape discards the
 * whole tree. Nodes keep pointers into the filter expression and name their children by index.
 * Evaluation starts at the root, reads column values from the row by position, and looks up
 * statement parameters on each call, so one tree can serve several sets of parameter values.
 */
#include "sql/plan/column_test_tree.h"

#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/operators.h"
#include "sql/rows/column_map.h"

namespace orvanta::sql::plan {

namespace {

// Only a bare literal or parameter counts. An expression such as `1 + 1` is refused even though
// its value is fixed.
bool is_column_constant(const Expr& e) { return e.is<Expr::Literal>() || e.is<Expr::Parameter>(); }

}  // namespace

std::unique_ptr<ColumnTestTree> ColumnTestTree::compile(const TableSchema& table, const Expr& filter) {
  const auto* top = filter.as<Expr::BinaryOp>();
  // A lone test such as `a = 1` gives null, even though add could handle it as a leaf.
  if (top == nullptr ||
      (top->op != frontend::BinaryOperator::And && top->op != frontend::BinaryOperator::Or))
    return nullptr;
  auto tree = std::unique_ptr<ColumnTestTree>(new ColumnTestTree());
  tree->table_ = &table;
  bool ok = true;
  tree->root_ = tree->add(table, filter, ok);
  if (!ok) return nullptr;
  return tree;
}

// Appends children before their parent and returns the new node's index. `a = 1 AND b IS NULL`
// gives the comparison index 0, the null test 1 and the AND 2, which becomes the root. Indexes
// stay valid when the vector grows, where pointers to nodes would not. Once `ok` is false it stays
// false, and the nodes built so far are of no use.
std::size_t ColumnTestTree::add(const TableSchema& table, const Expr& e, bool& ok) {
  Node node;
  // Writes to the node only when the name resolves, so a failed try on the left operand leaves it
  // clean for the try on the right.
  auto column_position = [&](const Expr& c) -> bool {
    const auto* column = c.as<Expr::Column>();
    if (column == nullptr) return false;
    const auto position = table.column_map().resolve(column->name);
    if (!position) return false;
    node.position = *position;
    node.column = &c;
    return true;
  };
  if (const auto* b = e.as<Expr::BinaryOp>()) {
    if (b->op == frontend::BinaryOperator::And || b->op == frontend::BinaryOperator::Or) {
      node.kind = b->op == frontend::BinaryOperator::And ? Kind::And : Kind::Or;
      node.left = add(table, *b->left, ok);
      node.right = add(table, *b->right, ok);
    } else if (frontend::is_comparison(b->op)) {
      node.kind = Kind::Compare;
      node.op = b->op;
      node.op_left = b->left.get();
      node.op_right = b->right.get();
      // Exactly one side must be a column and the other a constant. `a = b` and `1 = 2` fail both
      // tests.
      if (column_position(*b->left) && is_column_constant(*b->right)) {
        node.constant = b->right.get();
      } else if (is_column_constant(*b->left) && column_position(*b->right)) {
        node.constant = b->left.get();
      } else {
        ok = false;
      }
    } else {
      ok = false;
    }
  } else if (const auto* n = e.as<Expr::IsNull>()) {
    node.kind = Kind::IsNull;
    ok = ok && column_position(*n->expr);
  } else if (const auto* n = e.as<Expr::IsNotNull>()) {
    node.kind = Kind::IsNotNull;
    ok = ok && column_position(*n->expr);
  } else {
    ok = false;
  }
  nodes_.push_back(node);
  return nodes_.size() - 1;
}

Result<Value, SqlError> ColumnTestTree::eval(const Row& row, const CancelFlag* interrupt) const {
  return eval_node(root_, row, interrupt);
}

Result<Value, SqlError> ColumnTestTree::eval_node(std::size_t at, const Row& row,
                                                  const CancelFlag* interrupt) const {
  const Node& node = nodes_[at];
  switch (node.kind) {
    case Kind::And:
    case Kind::Or: {
      const Value l = ORV_TRY(eval_node(node.left, row, interrupt));
      const Value r = ORV_TRY(eval_node(node.right, row, interrupt));
      return eval::eval_binary_op(
          l, node.kind == Kind::And ? frontend::BinaryOperator::And : frontend::BinaryOperator::Or, r,
          interrupt);
    }
    case Kind::IsNull: return Value::boolean(row[node.position].is_null());
    case Kind::IsNotNull: return Value::boolean(!row[node.position].is_null());
    case Kind::Compare: break;
  }
  const Value* constant = nullptr;
  if (const auto* literal = node.constant->as<Expr::Literal>()) {
    constant = &literal->value;
  } else {
    const std::size_t index = node.constant->as<Expr::Parameter>()->index;
    const std::span<const Value> params = eval::statement_params();
    // Parameters are numbered from 1. With two values bound, index 2 reads params[1], while 0 and
    // 3 give the error.
    if (index < 1 || index > params.size())
      return std::unexpected(SqlError::ParameterCountMismatch{index, params.size()});
    constant = &params[index - 1];
  }
  // Both pointers were taken from the same expression node, so comparing addresses tells which
  // side the column was on. `5 < a` then keeps 5 on the left and the operator needs no reversing.
  const bool column_on_left = node.op_left == node.column;
  const Value& l = column_on_left ? row[node.position] : *constant;
  const Value& r = column_on_left ? *constant : row[node.position];
  // The collation depends on the operand expressions as well as the values, which is why the node
  // keeps both operands as written.
  const auto collation =
      eval::text_comparison_collation(l, r, *node.op_left, *node.op_right, table_->column_map());
  return eval::eval_comparison_collated(l, node.op, r, collation, interrupt);
}

}  // namespace orvanta::sql::plan
