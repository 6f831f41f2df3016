// Which collation decides a comparison, and equality under it.
#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "sql/eval/collation.h"

namespace orvanta::sql::eval::test {
namespace {

// Columns a NOCASE, b binary, r RTRIM, iv IntervalLength; row values chosen so
// that only the collation decides.
class CollationScope : public ::testing::Test {
 protected:
  // Declaration order matters here: map is initialised from defs, so defs has to be constructed
  // first.
  std::vector<TableColumn> defs = columns({{"a", Collation::NoCase},
                                           {"b", Collation::Binary},
                                           {"r", Collation::Rtrim},
                                           {"iv", Collation::IntervalLength}});
  ColumnMap map{defs};
  // Under byte comparison a, b and r all differ: 'abc', 'ABC' and 'abc' with two trailing blanks.
  // An equality between them can hold only through a collation.
  std::vector<Value> row = {Value::text("abc"), Value::text("ABC"), Value::text("abc  "),
                            Value::interval(0, 1, 0)};
  // The scope points at the fixture's own map, so it must not outlive the fixture.
  EvalScope scope() const {
    EvalScope s;
    s.columns = &map;
    s.row = row;
    return s;
  }
  // Asks for the choice alone. No row value is read, so a wrong pick shows up apart from a wrong
  // comparison.
  std::optional<Collation> chosen(const Expr& l, const Expr& r) const { return comparison_collation(l, r, map); }
};

TEST_F(CollationScope, left_column_decides_then_right_and_explicit_wins) {
  struct Case {
    const char* sql;
    Expr left, right;
    std::optional<Collation> expected;
  };
  // nullopt is the answer for Binary as well as for no collation at all. In "b = a" the left
  // Binary column still decides: if it counted as having none, a would supply NOCASE. The cast of
  // iv to TEXT drops IntervalLength, which leaves the choice to the right side.
  const std::vector<Case> cases = {
      {"a = b", col("a"), col("b"), Collation::NoCase},
      {"b = a (left Binary column decides)", col("b"), col("a"), std::nullopt},
      {"'x' = a (right only when left has none)", t("x"), col("a"), Collation::NoCase},
      {"a = b COLLATE RTRIM", col("a"), collate(col("b"), Collation::Rtrim), Collation::Rtrim},
      {"a COLLATE BINARY = b COLLATE NOCASE", collate(col("a"), Collation::Binary),
       collate(col("b"), Collation::NoCase), std::nullopt},
      {"CAST(a AS TEXT) = 'X'", cast(col("a"), TypeTag::Text), t("X"), Collation::NoCase},
      {"CAST(iv AS TEXT) = a", cast(col("iv"), TypeTag::Text), col("a"), Collation::NoCase},
      {"lower(x COLLATE RTRIM) = a", fn("LOWER", {collate(t("x"), Collation::Rtrim)}), col("a"),
       Collation::Rtrim},
      {"unknown = a", col("nope"), col("a"), Collation::NoCase},
      {"r = 'abc'", col("r"), t("abc"), Collation::Rtrim},
  };
  for (const Case& c : cases) EXPECT_EQ(chosen(c.left, c.right), c.expected) << c.sql;
}

TEST_F(CollationScope, comparisons_and_predicates_use_the_chosen_collation) {
  // Here a is 'abc' and b is 'ABC', so swapping the operands of one equality flips its result:
  // NOCASE from a, Binary from b.
  const EvalScope s = scope();
  EXPECT_EQ(eval_text(bin(col("a"), Op::Eq, col("b")), s), "BOOLEAN TRUE");
  EXPECT_EQ(eval_text(bin(col("b"), Op::Eq, col("a")), s), "BOOLEAN FALSE");
  EXPECT_EQ(eval_text(bin(col("r"), Op::Eq, t("abc")), s), "BOOLEAN TRUE");
  EXPECT_EQ(eval_text(in_list(col("a"), {t("x"), t("ABC")}), s), "BOOLEAN TRUE");
  // The bounds are chosen to fail under byte order: 'abc' sorts after 'ABD' because lower case
  // letters follow upper case ones. Without case, abb <= abc <= abd holds.
  EXPECT_EQ(eval_text(between(col("a"), t("ABB"), t("ABD")), s), "BOOLEAN TRUE");
  EXPECT_EQ(eval_text(is_distinct(col("a"), t("ABC")), s), "BOOLEAN FALSE");
  // The ELSE value 2 differs from the arm's 1, so the result tells whether the arm matched under
  // NOCASE.
  EXPECT_EQ(eval_text(simple_case(col("a"), {{t("ABC"), i(1)}}, i(2)), s), "INTEGER 1");
  EXPECT_EQ(eval_text(any(col("a"), Op::Eq, array({t("ABC")})), s), "BOOLEAN TRUE");
}

TEST_F(CollationScope, column_collation_looks_only_through_casts) {
  // A cast to INTERVAL keeps the interval collation, while the same column cast to TEXT has none.
  EXPECT_EQ(expr_column_collation(cast(col("iv"), TypeTag::Interval), map), Collation::IntervalLength);
  EXPECT_EQ(expr_column_collation(cast(col("iv"), TypeTag::Text), map), std::nullopt);
  EXPECT_EQ(expr_column_collation(bin(col("a"), Op::Concat, t("x")), map), std::nullopt);
  EXPECT_EQ(expr_column_collation(col("zz"), map), std::nullopt);
  // A bound column carries its own collation, so RTRIM is found although this map knows just the
  // column a.
  const ColumnMap short_map(columns({{"a", Collation::NoCase}}));
  EXPECT_EQ(expr_column_collation(Expr::BoundColumn{Value::text("x"), Collation::Rtrim}, short_map),
            Collation::Rtrim);
  // The explicit search, unlike the column one, descends into operands. With two COLLATE clauses
  // the left one wins.
  EXPECT_EQ(expr_explicit_collation(bin(collate(col("a"), Collation::NoCase), Op::Concat,
                                        collate(col("b"), Collation::Rtrim))),
            Collation::NoCase);
  EXPECT_EQ(expr_explicit_collation(searched_case({{b(true), collate(t("x"), Collation::Rtrim)}}, {})),
            Collation::Rtrim);
  EXPECT_EQ(expr_explicit_collation(bin(col("a"), Op::Eq, col("b"))), std::nullopt);
}

TEST(EvalEquals, collated_text_and_operator_equality) {
  EXPECT_EQ(eval_equals(Value::text("abc"), Value::text("ABC"), Collation::NoCase), true);
  EXPECT_EQ(eval_equals(Value::text("abc"), Value::text("abc  "), Collation::Rtrim), true);
  EXPECT_EQ(eval_equals(Value::text("abc"), Value::text("ABC"), std::nullopt), false);
  EXPECT_EQ(eval_equals(Value::text("abc"), Value::text("abc  "), std::nullopt), false);
  // A NULL operand compares as false here, not as an unknown result.
  EXPECT_EQ(eval_equals(Value::integer(1), Value(), std::nullopt), false);
  EXPECT_EQ(eval_equals(Value::integer(1), Value::real(1.0), std::nullopt), true);
}

TEST(ValueContainsInterval, looks_into_nested_arrays) {
  EXPECT_FALSE(value_contains_interval(Value::array({})));
  // The interval sits two arrays deep, so a check of the outer elements alone would miss it.
  EXPECT_TRUE(value_contains_interval(Value::array({Value::array({Value::interval(0, 0, 1)})})));
  EXPECT_FALSE(value_contains_interval(Value()));
}

}  // namespace
}  // namespace orvanta::sql::eval::test
