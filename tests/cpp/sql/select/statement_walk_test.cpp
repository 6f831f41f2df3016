// Statement walkers: parameters, subqueries, session dependence, range bounds
// and primary-key equalities.
#include <gtest/gtest.h>

#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/plan/plan_test_support.h"
#include "sql/select/statement_walk.h"

namespace orvanta::sql::select {
namespace {

using plan::test::make_table;
using plan::test::parse_select;
using plan::test::parse_where;

frontend::Statement statement(std::string_view sql) {
  auto st = frontend::parse_statement(sql, false);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
  return std::move(*st);
}

// The result is the largest parameter number, not how many appear: $2 and $5 give 5. The cases
// place parameters where a walker could fail to descend: under EXPLAIN, in a derived table, in an
// IN subquery, in the LIMIT of a compound and in VALUES.
TEST(StatementWalk, parameter_count_is_the_highest_number) {
  struct Case {
    const char* sql;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", 0},
      {"SELECT * FROM t WHERE a = $2 OR b = $5", 5},
      {"EXPLAIN SELECT * FROM t WHERE a = $2 OR b = $5", 5},
      {"SELECT * FROM (SELECT $1) AS s", 1},
      {"SELECT a FROM t UNION SELECT b FROM u LIMIT $2", 2},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE c = $3)", 3},
      {"INSERT INTO t VALUES ($1, $4)", 4},
      {"CREATE TABLE t (a INTEGER)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const frontend::Statement st = statement(c.sql);
    EXPECT_EQ(statement_param_count(st), c.count);
    // The second walker reports through a reference, so the flag starts false. It must agree with
    // the count: found exactly when the count is above zero.
    bool found = false;
    statement_has_parameter(st, found);
    EXPECT_EQ(found, c.count > 0);
  }
}

// A derived table in FROM does not count, but a subquery in the select list, WHERE, HAVING or
// ORDER BY does. ANY over an array looks similar and must not be taken for one.
TEST(StatementWalk, subqueries_count_outside_from_only) {
  struct Case {
    const char* sql;
    bool has;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM (SELECT 1) AS s", false},
      {"SELECT (SELECT 1)", true},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1)", true},
      {"SELECT a FROM t ORDER BY (SELECT 1)", true},
      {"SELECT a FROM t GROUP BY a HAVING a > ANY (SELECT 1)", true},
      {"SELECT a FROM t WHERE a = ANY (ARRAY[1, 2])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(select_has_subquery(parse_select(c.sql)), c.has);
  }
}

TEST(StatementWalk, session_dependence) {
  struct Case {
    const char* sql;
    bool stable;
  };
  const std::vector<Case> cases = {
      {"SELECT a + 1 FROM t WHERE a = $1", true},
      {"SELECT a FROM t WHERE ts < now()", false},
      {"SELECT random()", false},
      {"SELECT (SELECT 1)", false},
      {"SELECT upper(b) FROM t", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The flag starts true and the walker is expected to clear it. A subquery clears it even when
    // it is as constant as SELECT 1, while a parameter leaves it set.
    bool stable = true;
    select_depends_on_session(parse_select(c.sql), stable);
    EXPECT_EQ(stable, c.stable);
  }
}

TEST(StatementWalk, column_range_bounds_need_an_and_chain_on_one_column) {
  std::vector<RangeBound> bounds;
  // The column is asked for as "A" and written as a, so names match without regard to case. Bounds
  // come out in the order of the text, and a parameter operand is held as its number.
  EXPECT_TRUE(column_range_bounds(parse_where("a > 1 AND a <= $2"), "A", bounds));
  ASSERT_EQ(bounds.size(), 2u);
  EXPECT_EQ(bounds[0].op, frontend::BinaryOperator::Gt);
  EXPECT_EQ(bounds[1].op, frontend::BinaryOperator::LtEq);
  EXPECT_EQ(std::get<std::size_t>(bounds[1].operand), 2u);
  bounds.clear();
  // With the constant on the left the comparison is mirrored: 5 > a is recorded as a < 5.
  EXPECT_TRUE(column_range_bounds(parse_where("5 > a"), "a", bounds));
  EXPECT_EQ(bounds.at(0).op, frontend::BinaryOperator::Lt);
  // One unfit term rejects the whole condition: a second column, an equality, a bound that is
  // itself a column, or an OR.
  for (const char* where : {"a > 1 AND b < 2", "a = 1", "a > b", "a > 1 OR a < 0"}) {
    bounds.clear();
    EXPECT_FALSE(column_range_bounds(parse_where(where), "a", bounds)) << where;
  }
}

// The key is (id, k), so slot 0 belongs to id and slot 1 to k. Each slot holds either a constant
// or a parameter number, and there is a result only when both are filled.
TEST(StatementWalk, primary_key_equalities_fill_every_key_slot) {
  const TableSchema t = make_table("t", {{"id", TypeTag::Integer}, {"k", TypeTag::Text}, {"v", TypeTag::Integer}}, {0, 1});
  // This scope's column K collides with k when case is ignored.
  const std::vector<std::vector<std::string>> other = {{"v2", "K"}};
  auto slots = [&](const char* where, std::span<const std::vector<std::string>> scopes = {},
                   std::string_view reference = "t") {
    // The parsed condition lives only for this call, so the returned slots must hold their values
    // themselves.
    const Expr e = parse_where(where);
    return primary_key_equalities(reference, t, scopes, &e);
  };
  auto r = slots("id = $1 AND id = 7 AND k = 'a'");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Value>((*r)[0]).as_integer(), 7);  // the right-hand equality is met first
  EXPECT_EQ(std::get<Value>((*r)[1]).to_display(), "a");
  // Equalities count with the column on either side, and a qualifier is accepted when it equals
  // the reference name.
  r = slots("7 = t.id AND $2 = k");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<std::size_t>((*r)[1]), 2u);
  EXPECT_FALSE(slots("id = 1"));                    // k unset
  EXPECT_FALSE(slots("id = 1 OR k = 'a'"));
  EXPECT_FALSE(slots("t.id = 1 AND k = 'a'", {}, "u"));  // another table's column
  EXPECT_FALSE(slots("id = 1 AND k = 'a'", other));  // k is ambiguous with another scope
}

TEST(StatementWalk, select_column_positions_follow_the_select_list) {
  const TableSchema t = make_table("t", {{"a", TypeTag::Integer}, {"b", TypeTag::Integer}}, {0});
  // The star expands to the table's columns in order, and a repeated column is kept, so *, b gives
  // 0, 1, 1.
  EXPECT_EQ(select_column_positions(parse_select("SELECT *, b FROM t").columns, t.columns),
            (std::vector<std::uint16_t>{0, 1, 1}));
  EXPECT_EQ(select_column_positions(parse_select("SELECT t.B, a FROM t").columns, t.columns),
            (std::vector<std::uint16_t>{1, 0}));
  // An expression or an unknown column leaves the whole list without positions, not just that
  // entry.
  EXPECT_FALSE(select_column_positions(parse_select("SELECT a + 1 FROM t").columns, t.columns));
  EXPECT_FALSE(select_column_positions(parse_select("SELECT c FROM t").columns, t.columns));
  EXPECT_TRUE(select_has_aggregate_or_subquery(parse_select("SELECT a, count(b) FROM t").columns));
  EXPECT_FALSE(select_has_aggregate_or_subquery(parse_select("SELECT a, b FROM t").columns));
}

}  // namespace
}  // namespace orvanta::sql::select
