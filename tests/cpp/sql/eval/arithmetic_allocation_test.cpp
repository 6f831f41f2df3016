// Integer and real arithmetic and comparisons, evaluated over a row, allocate
// nothing. This file replaces the global allocation functions of the test
// program to count calls; the count is only read around one evaluation.
#include <gtest/gtest.h>

#include "counting_allocator.h"
#include "eval_test_util.h"
#include "sql/eval/operators.h"

namespace orvanta::sql::eval::test {
namespace {

using orvanta::test::allocations_in;

TEST(ArithmeticAllocation, numeric_operators_and_comparisons_allocate_nothing) {
  const std::vector<TableColumn> defs = columns({{"a", Collation::Binary}, {"b", Collation::Binary},
                                                 {"x", Collation::Binary}});
  const ColumnMap map(defs);
  const std::vector<Value> row = {Value::integer(40), Value::integer(-3), Value::real(2.5)};
  EvalScope scope;
  scope.columns = &map;
  scope.row = row;
  // (a * 3 + b) % 7 > 2 AND (x / 2 - a) <= 100.5 OR NOT (a = b), with
  // unary minus, BETWEEN and IN over numbers.
  const Expr filter = bin(
      bin(bin(bin(bin(bin(col("a"), Op::Mul, i(3)), Op::Add, col("b")), Op::Mod, i(7)), Op::Gt, i(2)), Op::And,
          bin(bin(bin(col("x"), Op::Div, i(2)), Op::Sub, col("a")), Op::LtEq, r(100.5))),
      Op::Or, not_(bin(col("a"), Op::Eq, neg(col("b")))));
  const Expr ranges = bin(between(col("a"), i(1), r(50.0)), Op::And, in_list(col("b"), {i(1), i(-3)}));
  Result<Value, SqlError> out = Value();
  EXPECT_EQ(allocations_in([&] { out = eval_expr_in_context(filter, EvalEnv{scope, nullptr}); }), 0u);
  EXPECT_EQ(outcome(out), "BOOLEAN TRUE");
  EXPECT_EQ(allocations_in([&] { out = eval_expr_in_context(ranges, EvalEnv{scope, nullptr}); }), 0u);
  EXPECT_EQ(outcome(out), "BOOLEAN TRUE");

  const Value l = Value::real(1.5), rgt = Value::integer(4);
  EXPECT_EQ(allocations_in([&] {
              for (const Op op : {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Mod, Op::Eq, Op::NotEq, Op::Lt,
                                  Op::Gt, Op::LtEq, Op::GtEq, Op::And, Op::Or}) {
                out = eval_binary_op(l, op, rgt, nullptr);
                out = eval_binary_op(rgt, op, rgt, nullptr);
              }
              out = eval_unary_op(UnaryOperator::Neg, l);
            }),
            0u);
  // The counter sees what does allocate: a long concatenation.
  const Value long_text = Value::text(std::string(100, 'a'));
  EXPECT_GT(allocations_in([&] { out = eval_binary_op(long_text, Op::Concat, long_text, nullptr); }), 0u);
}

}  // namespace
}  // namespace orvanta::sql::eval::test
