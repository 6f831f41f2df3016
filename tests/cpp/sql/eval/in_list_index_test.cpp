// IN over a list of constants: the lookup-index road against the element-by-
// element road, over every operand x list x NOT pairing of a table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "eval_test_util.h"
#include "sql/eval/in_list_index.h"
#include "sql/eval/predicates.h"

namespace orvanta::sql::eval::test {
namespace {

// Answers each IN test twice, once by comparing members one at a time and once through the lookup
// index, and requires the same outcome, errors included. lists and operands supply the two sides,
// and Fixture supplies the row behind the column operands. The last argument of
// eval_in_list_indexed_from is the list length from which the index is used, so this maximum rules
// it out and 1 allows it for every list here. Two further tests pin down single answers and check
// that a copied node does not reuse an index.
constexpr std::size_t kLinearOnly = std::numeric_limits<std::size_t>::max();

Expr blob(std::vector<std::uint8_t> bytes) { return lit(Value::blob(std::move(bytes))); }

struct Named {
  const char* name;
  Expr expr;
};

// The map is built from defs, so defs must be declared first, and row follows the same column
// order. x and n hold the same text, which makes their collation the sole difference between them.
struct Fixture {
  std::vector<TableColumn> defs =
      columns({{"x", Collation::Binary}, {"n", Collation::NoCase}, {"rt", Collation::Rtrim}, {"k", Collation::Binary}});
  ColumnMap map{defs};
  std::vector<Value> row = {Value::text("A"), Value::text("A"), Value::text("c"), Value::integer(4)};
  // The scope points at this fixture's map, so the fixture must outlive it.
  EvalScope scope() const {
    EvalScope s;
    s.columns = &map;
    s.row = row;
    return s;
  }
};

// The left side i(0) is a placeholder that the test replaces with each operand.
std::vector<Named> lists() {
  std::vector<Named> out;
  out.push_back({"integers 1..10 and -3", in_list(i(0), {})});
  // The reference points into the last element of out, so it may be used only until the next
  // push_back, which can move the elements.
  auto& ints = out.back().expr.as<Expr::InList>()->list;
  for (int k = 1; k <= 10; ++k) ints.push_back(i(k));
  ints.push_back(neg(i(3)));
  out.push_back({"integers with NULL", in_list(i(0), {i(1), null(), i(2), i(3), i(4), i(5), i(6), i(7)})});
  out.push_back({"reals", in_list(i(0), {r(1.5), r(2.0), r(-0.0), r(NAN), r(1e300), r(-2.5), r(7.0), r(8.25)})});
  out.push_back({"texts", in_list(i(0), {t("a"), t("B"), t("c  "), t("\xC3\x9F"), t(""), t("x1"), t("x2"), t("x3")})});
  out.push_back({"mixed types", in_list(i(0), {i(1), t("x"), r(2.5), b(true), blob({1, 2}), null(), t("4"), i(9)})});
  // 2^53 + 1 has no exact REAL and rounds to 2^53. An index that turned INTEGER keys into REAL
  // would treat these two members as equal.
  out.push_back({"beyond 2^53", in_list(i(0), {i(9007199254740993), r(9007199254740992.0), i(1), i(2), i(3), i(5),
                                              i(6), i(7)})});
  // A single member of a type the index does not take leaves the whole list to the linear road.
  out.push_back({"a DATE member (no index)",
                 in_list(i(0), {lit(Value::date(19723)), t("a"), i(1), i(2), i(3), i(4), i(5), i(6)})});
  out.push_back({"a failing member (no index)", in_list(i(0), {i(1), i(2), i(3), i(4), failing(), i(5), i(6), i(7)})});
  // With no value to find, the index must still remember that a NULL was present.
  out.push_back({"only NULLs", in_list(i(0), {null(), null(), null(), null(), null(), null(), null(), null()})});
  return out;
}

std::vector<Named> operands() {
  std::vector<Named> out;
  auto add = [&](const char* n, Expr e) { out.push_back({n, std::move(e)}); };
  add("1", i(1));
  add("-3", neg(i(3)));
  add("11", i(11));
  add("0", i(0));
  add("k (4)", col("k"));
  add("2.0", r(2.0));
  add("1.5", r(1.5));
  add("0.0", r(0.0));
  add("-0.0", r(-0.0));
  add("NaN", r(NAN));
  add("2^53", i(9007199254740992));
  add("2^53 + 1", i(9007199254740993));
  add("2^53 as REAL", r(9007199254740992.0));
  add("'a'", t("a"));
  add("'A'", t("A"));
  add("'b'", t("b"));
  add("'c'", t("c"));
  add("'4'", t("4"));
  add("'A' COLLATE NOCASE", collate(t("A"), Collation::NoCase));
  add("'c' COLLATE RTRIM", collate(t("c"), Collation::Rtrim));
  add("'a' COLLATE BINARY", collate(t("a"), Collation::Binary));
  add("NOCASE column n ('A')", col("n"));
  add("RTRIM column rt ('c')", col("rt"));
  add("BINARY column x ('A')", col("x"));
  add("n COLLATE BINARY", collate(col("n"), Collation::Binary));
  add("TRUE", b(true));
  add("FALSE", b(false));
  add("blob 0102", blob({1, 2}));
  add("blob 01", blob({1}));
  add("NULL", null());
  add("DATE 2024-01-01", lit(Value::date(19723)));
  add("an array", array({i(1)}));
  return out;
}

TEST(InListIndex, answers_as_the_linear_road_for_every_case) {
  const Fixture f;
  const EvalScope scope = f.scope();
  const EvalEnv env{scope, nullptr};
  std::size_t indexed_hits = 0;
  for (const Named& list : lists()) {
    for (const Named& operand : operands()) {
      for (bool negated : {false, true}) {
        // Each round changes its own copy, so the list in the table stays as it was.
        Expr e = list.expr;
        auto* in = e.as<Expr::InList>();
        in->expr = boxed(operand.expr);
        in->negated = negated;
        const std::string linear = outcome(eval_in_list_indexed_from(*in, env, kLinearOnly));
        const std::string indexed = outcome(eval_in_list_indexed_from(*in, env, 1));
        EXPECT_EQ(indexed, linear) << operand.name << (negated ? " NOT IN " : " IN ") << list.name;
        // Adds 1 when an index exists. Without this count the comparison would also pass if both
        // calls took the linear road. Seven lists by 32 operands by 2 gives 448.
        indexed_hits += in_list_index(*in, env) != nullptr;
      }
    }
  }
  // Every list but the two marked "no index" took the index road.
  EXPECT_EQ(indexed_hits, 7 * operands().size() * 2);
}

TEST(InListIndex, spot_answers_of_the_index_road) {
  const Fixture f;
  const EvalScope scope = f.scope();
  struct Case {
    const char* sql;
    Expr expr;
    const char* expected;
  };
  // Fills the list up to ten members with 100, 101 and so on, long enough for the index and equal
  // to none of the operands below.
  auto many = [](std::vector<Expr> head) {
    for (int k = 100; head.size() < 10; ++k) head.push_back(i(k));
    return head;
  };
  // 2 against (NULL, 1, ...) is unknown, since the NULL might be 2, and NOT leaves unknown as
  // NULL. Once 1 is found the NULL no longer matters, so NOT IN is FALSE. Numbers compare across
  // INTEGER and REAL, but the text '1' does not equal the number 1.
  const std::vector<Case> cases = {
      {"1.0 IN (1, ...)", in_list(r(1.0), many({i(1)})), "BOOLEAN TRUE"},
      {"2 IN (NULL, 1, ...)", in_list(i(2), many({null(), i(1)})), "NULL"},
      {"2 NOT IN (NULL, 1, ...)", in_list(i(2), many({null(), i(1)}), true), "NULL"},
      {"1 NOT IN (NULL, 1, ...)", in_list(i(1), many({null(), i(1)}), true), "BOOLEAN FALSE"},
      {"NULL IN (1, ...)", in_list(null(), many({i(1)})), "NULL"},
      {"n IN ('a', ...) on a NOCASE column", in_list(col("n"), many({t("a")})), "BOOLEAN TRUE"},
      {"x IN ('a', ...) on a BINARY column", in_list(col("x"), many({t("a")})), "BOOLEAN FALSE"},
      {"'A' COLLATE NOCASE IN ('a', ...)", in_list(collate(t("A"), Collation::NoCase), many({t("a")})),
       "BOOLEAN TRUE"},
      {"'1' IN (1, ...)", in_list(t("1"), many({i(1)})), "BOOLEAN FALSE"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expr, scope), c.expected) << c.sql;
}

TEST(InListIndex, a_copied_node_builds_its_own_index) {
  std::vector<Expr> items;
  for (int k = 1; k <= 20; ++k) items.push_back(i(k));
  Expr original = in_list(i(5), items);
  EXPECT_EQ(eval_text(original), "BOOLEAN TRUE");  // builds the original's index
  // The copy is taken after the first evaluation on purpose: an index carried along with it would
  // still contain 5.
  Expr copy = original;
  // Index 4 holds the member 5, the very value searched for, so the copy must now miss.
  copy.as<Expr::InList>()->list[4] = i(50);
  EXPECT_EQ(eval_text(copy), "BOOLEAN FALSE");
  // The original keeps its own list and index, untouched by the change to the copy.
  EXPECT_EQ(eval_text(original), "BOOLEAN TRUE");
}

}  // namespace
}  // namespace orvanta::sql::eval::test
