// The planner's choice for (schema, WHERE, parameters), shown through the
// EXPLAIN line of the chosen path.
#include <gtest/gtest.h>

#include <cmath>

#include "plan_test_support.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/explain_access.h"

namespace orvanta::sql::plan {
namespace {

using test::Col;
using test::I;
using test::Idx;
using test::make_table;
using test::pair_key;
using test::parse_where;
using test::R;
using test::T;

// Plans a WHERE clause against small schemas and checks the chosen path, either as its EXPLAIN
// line or by opening the AccessPath variant. Parameters reach the planner through statement cells,
// which have to be installed before plan_access_path runs. Later tests look at what the line does
// not show: the exact flag, the implication rule for partial indexes and the conversion of
// literals to key values. The schema functions build a new table on each call, so a test may
// change its own copy.
TableSchema int_key() { return make_table("t", {{"id", I}, {"a", I}, {"b", T}}, {0}); }
TableSchema real_key() { return make_table("t", {{"x", R}, {"v", I}}, {0}); }
// The key column compares without case. The planner is expected to use this key neither for an
// equality nor for a range on name, and to scan instead.
TableSchema nocase_key() {
  return make_table("t", {{"name", T, Collation::NoCase}, {"v", I}}, {0});
}
TableSchema abc_index() {
  // Index columns are given by position in the table, so 1, 2 and 3 are a, b and c, while the
  // primary key is column 0.
  return make_table("t", {{"id", I}, {"a", I}, {"b", I}, {"c", I}}, {0},
                    {{"i", {{1, Collation::Binary}, {2, Collation::Binary}, {3, Collation::Binary}}}});
}
// Two indexes whose scores decide between them.
TableSchema two_indexes() {
  // The order of definition matters: a = 1 suits ia and iab equally well, and the tie goes to ia
  // because it comes first. The extra true marks uc as unique.
  return make_table("t", {{"id", I}, {"a", I}, {"b", I}, {"c", I}}, {0},
                    {{"ia", {{1, Collation::Binary}}},
                     {"iab", {{1, Collation::Binary}, {2, Collation::Binary}}},
                     {"uc", {{3, Collation::Binary}}, true},
                     {"ib", {{2, Collation::Binary}}}});
}

// The schema is a function pointer, so each case names its table and the loop builds it when the
// case runs.
struct Case {
  const char* what;
  TableSchema (*schema)();
  const char* where;  // empty: no WHERE clause
  std::vector<Value> params;
  const char* line;
};

TEST(AccessPathPlanner, chooses_the_path_each_where_clause_allows) {
  // A fraction against an integer key is rounded to an equivalent bound: id > 2.5 becomes id >= 3
  // and id <= 2.5 becomes id < 3. With two equalities on the key the later one is used, and the
  // other remains for the filter. Primary key lines print the values, while index lines print ? in
  // their place. A constant that cannot be converted gives no bound, which leads to a scan unless
  // another condition helps.
  const std::vector<Case> cases = {
      {"no where", int_key, "", {}, "SCAN TABLE t"},
      {"constant on the left", int_key, "5 = id", {}, "SEARCH TABLE t USING PRIMARY KEY (id = 5)"},
      {"qualified column", int_key, "t.id = 5", {}, "SEARCH TABLE t USING PRIMARY KEY (id = 5)"},
      {"integral real", int_key, "id = 2.0", {}, "SEARCH TABLE t USING PRIMARY KEY (id = 2)"},
      {"fractional equality", int_key, "id = 2.5", {}, "SCAN TABLE t"},
      {"huge real", int_key, "id = 1e300", {}, "SCAN TABLE t"},
      {"range from a fraction", int_key, "id > 2.5", {},
       "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 3)"},
      {"upper fraction", int_key, "id <= 2.5", {}, "SEARCH TABLE t USING PRIMARY KEY RANGE (id < 3)"},
      {"flipped range", int_key, "5 < id", {}, "SEARCH TABLE t USING PRIMARY KEY RANGE (id > 5)"},
      {"between", int_key, "id BETWEEN 1 AND 10", {},
       "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 1, id <= 10)"},
      {"not between", int_key, "id NOT BETWEEN 1 AND 10", {}, "SCAN TABLE t"},
      {"two equalities", int_key, "id = 1 AND id = 2", {},
       "SEARCH TABLE t USING PRIMARY KEY (id = 2)"},
      {"or", int_key, "id = 1 OR id = 2", {}, "SCAN TABLE t"},
      {"in list", int_key, "id IN (1, 2)", {}, "SCAN TABLE t"},
      {"not equal", int_key, "id <> 1", {}, "SCAN TABLE t"},
      {"text against integer key", int_key, "id = 'x'", {}, "SCAN TABLE t"},
      {"arithmetic over constants is a constant", int_key, "id = 1 + 1", {},
       "SEARCH TABLE t USING PRIMARY KEY (id = 2)"},
      {"arithmetic over a column is no constant", int_key, "id = id + 1", {}, "SCAN TABLE t"},
      {"parameter", int_key, "id = $1", {Value::integer(7)},
       "SEARCH TABLE t USING PRIMARY KEY (id = 7)"},
      {"parameter out of range", int_key, "id = $3", {Value::integer(1), Value::integer(2)},
       "SCAN TABLE t"},
      {"composite prefix", pair_key, "a = 1", {}, "SEARCH TABLE t USING PRIMARY KEY PREFIX (a = 1)"},
      {"composite lookup", pair_key, "a = 1 AND b = 2", {},
       "SEARCH TABLE t USING PRIMARY KEY (a = 1, b = 2)"},
      {"second key column alone", pair_key, "b = 2", {}, "SCAN TABLE t"},
      {"cast is no prefix literal", pair_key, "a = CAST(1 AS INTEGER)", {}, "SCAN TABLE t"},
      {"prefix with a residual", pair_key, "a = 1 AND c = 'x'", {},
       "SEARCH TABLE t USING PRIMARY KEY PREFIX (a = 1)"},
      // A lower bound alone would seek past the negative NaNs that lead the
      // key order, though every NaN is above it.
      {"real key at zero", real_key, "x >= 0", {}, "SCAN TABLE t"},
      {"real key between", real_key, "x >= 0 AND x < 2", {},
       "SEARCH TABLE t USING PRIMARY KEY RANGE (x >= -0, x < 2)"},
      {"real key equal zero", real_key, "x = 0", {}, "SCAN TABLE t"},
      {"real key below zero", real_key, "x < 0", {}, "SEARCH TABLE t USING PRIMARY KEY RANGE (x < -0)"},
      {"nocase equality", nocase_key, "name = 'Bob'", {}, "SCAN TABLE t"},
      {"nocase range", nocase_key, "name > 'a'", {}, "SCAN TABLE t"},
      {"index with four bounds", abc_index, "a = 1 AND b = 2 AND c > 3 AND c <= 9", {},
       "SEARCH TABLE t USING INDEX i (a = ?, b = ?, c > ?, c <= ?)"},
      {"index range only", abc_index, "a >= 4", {}, "SEARCH TABLE t USING INDEX i (a >= ?)"},
      {"a negative constant bounds", abc_index, "a = -1 AND b > -(2)", {},
       "SEARCH TABLE t USING INDEX i (a = ?, b > ?)"},
      {"a negation that overflows is left to the filter", abc_index, "a = -(-9223372036854775807 - 1)", {},
       "SCAN TABLE t"},
      {"index range that does not convert", abc_index, "a < 'x'", {}, "SCAN TABLE t"},
      {"index equality that does not convert", abc_index, "a = 'x' AND a = 1", {},
       "SEARCH TABLE t USING INDEX i (a = ?)"},
      {"index needs its first column", abc_index, "b = 2", {}, "SCAN TABLE t"},
      {"more equalities win", two_indexes, "a = 1 AND b = 2", {},
       "SEARCH TABLE t USING INDEX iab (a = ?, b = ?)"},
      {"first defined wins a tie", two_indexes, "a = 1", {}, "SEARCH TABLE t USING INDEX ia (a = ?)"},
      {"bounds beat no bounds", two_indexes, "a = 1 AND b > 2", {},
       "SEARCH TABLE t USING INDEX iab (a = ?, b > ?)"},
      {"unique beats non-unique", two_indexes, "b = 1 AND c = 2", {},
       "SEARCH TABLE t USING INDEX uc (c = ?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TableSchema table = c.schema();
    // Declared before the guard, so the cells are destroyed after it and outlast their
    // installation.
    eval::StatementCells cells;
    cells.params = c.params;
    // Parameters such as $1 are looked up while planning, so the guard has to stay alive until the
    // path is chosen. Keeping it in a named variable does that for the whole iteration.
    auto guard = eval::StatementCellsGuard::install(cells);
    ASSERT_TRUE(guard);
    const std::string where_text = c.where;
    // Kept outside the if, because the planner receives a pointer to the expression; an empty text
    // leaves it unset and passes null.
    std::optional<Expr> where;
    if (!where_text.empty()) where = parse_where(where_text);
    const AccessPath path = plan_access_path(table, where ? &*where : nullptr, true);
    EXPECT_EQ(explain_access_path("t", std::nullopt, path, table, std::nullopt), c.line);
  }
}

TEST(AccessPathPlanner, exact_flags_say_when_the_key_enforces_every_conjunct) {
  const TableSchema t = int_key();
  // The parsed expression is gone once the lambda returns, so whatever the checks read from the
  // path must not point into it.
  auto lookup = [&](const char* w) {
    const Expr e = parse_where(w);
    return plan_access_path(t, &e, false);
  };
  EXPECT_TRUE(std::get<PkLookup>(lookup("id = 5")).exact);
  // The key can enforce just one of the two equalities. A lookup of id = 2 alone would return a
  // row although no row meets both, so the filter still has to run.
  EXPECT_FALSE(std::get<PkLookup>(lookup("id = 1 AND id = 2")).exact);
  // The condition on a is not part of the key, so finding the row by id does not settle it.
  EXPECT_FALSE(std::get<PkLookup>(lookup("id = 5 AND a = 1")).exact);
  const auto range = std::get<PkRangeScan>(lookup("id BETWEEN 1 AND 10"));
  EXPECT_TRUE(range.exact);
  KeyBuffer one;
  // Encodes the lower limit the way the planner should, so that the start of the range can be
  // compared as key bytes.
  ASSERT_TRUE(encode_key_value(Value::integer(1), one));
  EXPECT_EQ(range.start, one);
  EXPECT_FALSE(std::get<PkRangeScan>(lookup("id > 1 AND a = 2")).exact);
}

TEST(AccessPathPlanner, partial_index_serves_only_implied_queries) {
  TableSchema t = make_table("t", {{"id", I}, {"c", I}}, {0}, {{"pc", {{1, Collation::Binary}}}});
  // The predicate is attached by hand after the table is built, which turns pc into a partial
  // index over rows whose c is not null.
  t.indexes[0].predicate_expr = std::make_shared<Expr>(parse_where("c IS NOT NULL"));
  // A comparison of c with a constant cannot be true for a null c, so it implies the predicate and
  // the index holds every matching row. c IS NULL asks for exactly the rows that the index leaves
  // out. The qualified t.c = 5 is expected not to use the index.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"c = 5", true}, {"c <> 5 AND c = 1", true}, {"c > 5", true},
      {"t.c = 5", false}, {"c IS NULL", false},
  };
  for (const auto& [w, served] : cases) {
    SCOPED_TRACE(w);
    const Expr e = parse_where(w);
    const AccessPath p = plan_access_path(t, &e, true);
    EXPECT_EQ(std::holds_alternative<IndexScan>(p), served);
  }
}

TEST(AccessPathPlanner, bound_literal_coerces_to_the_key_type) {
  using Op = BinaryOperator;
  auto b = bound_literal(TypeTag::Integer, Op::Gt, Value::real(2.5));
  ASSERT_TRUE(b);
  // The operator changes along with the value: no integer lies between 2.5 and 3, so > 2.5 is the
  // same as >= 3.
  EXPECT_EQ(b->op, Op::GtEq);
  EXPECT_EQ(b->value.as_integer(), 3);
  b = bound_literal(TypeTag::Integer, Op::Lt, Value::real(-2.5));
  ASSERT_TRUE(b);
  // The bound is rounded up, also below zero: the integers under -2.5 are -3 and less, which are
  // just those under -2. A bound of -3 would lose the row with -3.
  EXPECT_EQ(b->value.as_integer(), -2);
  EXPECT_FALSE(bound_literal(TypeTag::Integer, Op::Eq, Value::real(9.3e18)));  // beyond i64
  EXPECT_FALSE(bound_literal(TypeTag::Integer, Op::GtEq, Value::real(1e19)));
  // A comparison with null is never true, so there is no key to look for.
  EXPECT_FALSE(bound_literal(TypeTag::Integer, Op::Eq, Value::null()));
  EXPECT_FALSE(bound_literal(TypeTag::Real, Op::Eq, Value::real(std::nan(""))));
  EXPECT_FALSE(bound_literal(TypeTag::Text, Op::Eq, Value::integer(1)));
  // An interval gets no bound even when the column and the value have the same type.
  EXPECT_FALSE(bound_literal(TypeTag::Interval, Op::Eq, Value::interval(1, 0, 0)));
  b = bound_literal(TypeTag::Real, Op::Gt, Value::integer(0));
  ASSERT_TRUE(b);
  // The sign of zero matters in a real key, where -0 sorts before +0. For x > 0 the bound has to
  // be +0, so that both zeros are passed over. The check uses signbit because -0.0 == 0.0 is true.
  EXPECT_FALSE(std::signbit(b->value.as_real()));
}

TEST(ExplainAccessLine, aliases_row_counts_and_literals) {
  const TableSchema t = pair_key();
  // The alias T differs from the table name just in case, so no AS is printed. A count of 0 is
  // still shown, because only a missing count is left out.
  EXPECT_EQ(explain_access_path("t", "T", FullScan{}, t, 0), "SCAN TABLE t rows=0");
  EXPECT_EQ(explain_access_path("t", "x", FullScan{}, t, std::nullopt), "SCAN TABLE t AS x");
  // The values follow the order of the key columns, here a and then b.
  PkLookup k{{Value::integer(1), Value::text("O'Neil")}, true};
  EXPECT_EQ(explain_access_path("t", std::nullopt, k, t, 12),
            "SEARCH TABLE t USING PRIMARY KEY (a = 1, b = 'O'Neil') of 12 rows");
  EXPECT_EQ(render_sql_literal(Value::real(3.0)), "3");
  // Small reals are written out in digits, without an exponent.
  EXPECT_EQ(render_sql_literal(Value::real(1e-7)), "0.0000001");
  // The sign of a negative zero is printed, which keeps bounds such as x < -0 readable as what
  // they are.
  EXPECT_EQ(render_sql_literal(Value::real(-0.0)), "-0");
  EXPECT_EQ(render_sql_literal(Value::blob({1, 2})), "BLOB");
  EXPECT_EQ(render_sql_literal(Value::null()), "NULL");
  EXPECT_EQ(render_sql_literal(Value::boolean(true)), "true");
}

}  // namespace
}  // namespace orvanta::sql::plan
