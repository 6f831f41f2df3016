// The walks over lowered trees: volatile calls, qualified columns, references
// to one table, subqueries and aggregates, and the reach of the walk into
// subqueries, WITH bodies and statements.
#include <gtest/gtest.h>

#include "lowering_test_util.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/statement.h"

namespace orvanta::sql::frontend {
namespace {

using test::lowered_expr;
using test::select_of;

// Sets only the body, so the query starts without WITH entries and a test adds its own. The
// statement is moved in, since callers hand over freshly built trees.
SelectQuery query_of(SelectStmt s) {
  SelectQuery q;
  q.body.node = std::move(s);
  return q;
}

// The optional goes in empty, so nullopt afterwards means that the walk met no volatile call;
// otherwise it holds the name of the call that was found.
std::optional<std::string> first_volatile(const Expr& e) {
  std::optional<std::string> found;
  e.contains_volatile_function(found);
  return found;
}

// The volatile classes: the name list, AGE by its arity, and DATE / TIME /
// DATETIME without arguments or over the literal 'now'.
TEST(ExprWalk, VolatileCallsAreClassifiedByNameAndArguments) {
  const std::pair<const char*, bool> cases[] = {
      {"now()", true}, {"NOW()", true}, {"nOw()", true},
      {"age(t)", true}, {"age(a, b)", false},
      {"rand()", true}, {"random()", true}, {"localtime", true}, {"localtimestamp", true},
      {"current_date", true}, {"current_time", true}, {"current_timestamp", true},
      {"clock_timestamp()", true}, {"statement_timestamp()", true}, {"transaction_timestamp()", true},
      {"x AT TIME ZONE 'UTC'", true},
      {"date()", true}, {"date('now')", true}, {"date('NOW')", true}, {"datetime('Now')", true},
      {"time('now', 'utc')", true},
      {"date('now ')", false}, {"date(' now')", false}, {"date(col)", false}, {"date('2024-01-01')", false},
      {"date(DATE '2024-01-01')", false},
      {"upper(x)", false}, {"length('now')", false}, {"1 + 2", false},
  };
  for (const auto& [sql, volatile_call] : cases) {
    auto e = test::lower_text(sql);
    // Only InvalidDateLiteral is tolerated here. Any other error fails the row, and the loop moves
    // on because e then holds no tree to walk.
    if (!e) {
      // DATE '...' needs the date kernel; without it the literal does not lower.
      EXPECT_TRUE(e.error().is<SqlError::InvalidDateLiteral>()) << sql << ": " << e.error().message();
      continue;
    }
    EXPECT_EQ(first_volatile(*e).has_value(), volatile_call) << sql;
  }
  // Built by hand, so this case runs whether or not a DATE literal lowers. The argument is a date
  // value and not the text 'now', so the call counts as fixed.
  const Expr date_of_date{Expr::Function{"DATE", {make_literal(Value::date(0))}, false, {}}};
  EXPECT_EQ(first_volatile(date_of_date), std::nullopt);
  EXPECT_TRUE(is_volatile_function_name("AGE", 1));
  EXPECT_FALSE(is_volatile_function_name("AGE", 2));
  EXPECT_FALSE(is_volatile_function_name("now", 0));  // the name test is exact: callers upper-case
}

TEST(ExprWalk, TheFirstVolatileCallInWalkOrderIsReportedAsWritten) {
  // The left operand of + is walked first, down through the coalesce arguments, so random() is met
  // before now(). The name is in upper case because lowering had already changed it.
  EXPECT_EQ(first_volatile(lowered_expr("coalesce(x, random()) + now()")), "RANDOM");
  // This tree skips lowering. The walk still recognises Now, although the bare name test is exact,
  // and it reports the node's own spelling and not the upper-case form.
  EXPECT_EQ(first_volatile(Expr(Expr::Function{"Now", {}, false, {}})), "Now");
  EXPECT_EQ(first_volatile(lowered_expr("upper(x) || lower(y)")), std::nullopt);
}

TEST(ExprWalk, WalksReachSubqueriesWithBodiesAndInsertSources) {
  // Takes whole queries and statements through the free function, where first_volatile starts from
  // a single expression.
  const auto volatile_in = [](const auto& tree) {
    std::optional<std::string> found;
    contains_volatile_function(tree, found);
    return found;
  };
  // scalar subquery and EXISTS inside an expression
  const Expr scalar = make_binary(make_column("a"), BinaryOperator::Lt,
                                  Expr::ScalarSubquery{boxed(select_of(lowered_expr("now()")))});
  EXPECT_EQ(first_volatile(scalar), "NOW");
  SelectStmt where_random;
  where_random.where_clause = lowered_expr("random() > 0.5");
  // The volatile call sits in the WHERE of the subquery, so a walk that looked only at select
  // lists would not find it.
  EXPECT_EQ(first_volatile(Expr(Expr::Exists{boxed(std::move(where_random)), false})), "RANDOM");

  // a WITH body
  SelectQuery with_query = query_of(select_of(make_column("x")));
  // The main body selects just x, which leaves the WITH body as the only place the name can come
  // from.
  with_query.ctes.push_back(CteDefinition{"c", {}, query_of(select_of(lowered_expr("clock_timestamp()")))});
  EXPECT_EQ(volatile_in(with_query), "CLOCK_TIMESTAMP");

  // the SELECT source of an INSERT, and through EXPLAIN
  InsertStmt insert;
  insert.table = "t";
  insert.source.source = InsertSource::Select{query_of(select_of(lowered_expr("current_timestamp")))};
  // To reach the call the walk has to pass from EXPLAIN to the INSERT, then to its source query
  // and that query's select list.
  const Statement explain = make_statement(Statement::Explain{boxed(make_statement(std::move(insert))), false});
  EXPECT_EQ(volatile_in(explain), "CURRENT_TIMESTAMP");

  // an ON CONFLICT DO UPDATE value
  InsertStmt upsert;
  // With an empty VALUES source, the DO UPDATE assignment is the only expression in the statement.
  upsert.source.source = InsertSource::Values{};
  ConflictAction::DoUpdate update;
  update.assignments.emplace_back("a", lowered_expr("now()"));
  upsert.on_conflict = OnConflictClause{std::nullopt, ConflictAction{std::move(update)}};
  EXPECT_EQ(volatile_in(make_statement(std::move(upsert))), "NOW");

  // statements without expressions have nothing to visit
  EXPECT_EQ(volatile_in(make_statement(Statement::Commit{})), std::nullopt);
}

TEST(ExprWalk, QualifiedColumnsAndReferencesToOneTable) {
  // The walk sets this flag and the same variable serves both calls. It is still false after the
  // first, so the later true comes from T.b inside coalesce.
  bool found = false;
  lowered_expr("a + upper(b)").has_qualified_column(found);
  EXPECT_FALSE(found);
  lowered_expr("a + coalesce(1, T.b)").has_qualified_column(found);
  EXPECT_TRUE(found);

  // The result starts as true and is cleared by the first reference that does not fit. Without a
  // name list, any column of t passes; with one, the column must also be in the list.
  const auto refs_only = [](const Expr& e, std::optional<std::vector<std::string>> names) {
    ReferencesOnly ctx{true, std::move(names), "t"};
    e.references_only(ctx);
    return ctx.result;
  };
  // A column without a qualifier is taken to belong to the table, so a and t.a are judged alike.
  EXPECT_TRUE(refs_only(lowered_expr("a"), std::nullopt));
  EXPECT_TRUE(refs_only(lowered_expr("t.a"), std::nullopt));
  // The qualifier is compared without regard to case, unlike column names. The node is built by
  // hand because lowering would have folded T to t.
  EXPECT_TRUE(refs_only(Expr(Expr::QualifiedColumn{"T", "a"}), std::nullopt));
  EXPECT_FALSE(refs_only(lowered_expr("a + u.a"), std::nullopt));
  const std::vector<std::string> only_a = {"a"};
  EXPECT_TRUE(refs_only(lowered_expr("a + t.a"), only_a));
  EXPECT_FALSE(refs_only(lowered_expr("b"), only_a));
  EXPECT_FALSE(refs_only(make_column("A"), only_a));  // names match byte for byte
  EXPECT_TRUE(refs_only(lowered_expr("1 + 2"), only_a));

  // the flag only ever clears, so it accumulates over expressions
  ReferencesOnly ctx{true, std::nullopt, "t"};
  // u.x clears the result. The column a would pass on its own, but it cannot set the flag back to
  // true, so one context can collect the verdict over several expressions.
  lowered_expr("u.x").references_only(ctx);
  lowered_expr("a").references_only(ctx);
  EXPECT_FALSE(ctx.result);
}

TEST(ExprWalk, SelectIteratorYieldsTopLevelExpressionsInOrder) {
  SelectStmt s;
  // A star carries no expression, so the iterator passes over it and the first one returned is c1.
  s.columns.push_back(SelectItem{SelectItem::AllColumns{}});
  s.columns.push_back(SelectItem{SelectItem::Expression{make_column("c1"), std::nullopt}});
  s.where_clause = make_column("w");
  s.group_by.push_back(make_column("g1"));
  s.group_by.push_back(make_column("g2"));
  s.having = make_column("h");
  s.order_by.push_back(OrderByItem{make_column("o"), false, std::nullopt, std::nullopt, std::nullopt});
  s.limit = make_column("l");
  s.offset = make_column("off");  // left to the caller
  std::vector<std::string> seen;
  ExprIter it(s);
  while (const Expr* e = it.next()) seen.push_back(e->to_sql());
  EXPECT_EQ(seen, (std::vector<std::string>{"c1", "w", "g1", "g2", "h", "o", "l"}));
}

TEST(ExprWalk, MergedWithItemsReplaceTheStarUnlessTheBodySelectedStar) {
  // Here reading holds x and a star, and body holds a AS b and c. The star gives way to the body's
  // items at its own position, so the merged list is x, a, c. The alias does not show, as only the
  // expressions are rendered.
  const std::vector<SelectItem> reading = {SelectItem{SelectItem::Expression{make_column("x"), std::nullopt}},
                                           SelectItem{SelectItem::AllColumns{}}};
  const std::vector<SelectItem> body = {SelectItem{SelectItem::Expression{make_column("a"), "b"}},
                                        SelectItem{SelectItem::Expression{make_column("c"), std::nullopt}}};
  std::vector<std::string> names;
  for (const SelectItem& item : collect_items(reading, body))
    names.push_back(item.expression() ? item.expression()->expr.to_sql() : "*");
  EXPECT_EQ(names, (std::vector<std::string>{"x", "a", "c"}));

  // When the body itself selected a star there is nothing to put in its place, and the result
  // still has two items.
  const std::vector<SelectItem> star_body = {SelectItem{SelectItem::AllColumns{}}};
  EXPECT_EQ(collect_items(reading, star_body).size(), 2u);
}

TEST(ExprWalk, SubqueriesAndAggregatesAreFoundWhereTheRulesLook) {
  const Expr subquery = make_binary(make_column("a"), BinaryOperator::Gt,
                                    Expr::ScalarSubquery{boxed(select_of(lowered_expr("max(b)")))});
  EXPECT_TRUE(subquery.contains_aggregate(false) == false);  // aggregates inside subqueries do not count
  EXPECT_TRUE(contains_subquery(subquery));
  EXPECT_FALSE(contains_subquery(lowered_expr("a = ANY (arr)")));  // over an array: no subquery
  // Lowered ANY and ALL keep either an array or a subquery on the right. Only the subquery form
  // counts, in contrast to the array case above.
  const Expr quantified_sub{Expr::Quantified{boxed(make_column("a")), BinaryOperator::Gt, Quantifier::All,
                                             Expr::Quantified::Subquery{boxed(select_of(make_literal(Value::integer(1))))}}};
  EXPECT_TRUE(contains_subquery(quantified_sub));

  // The argument count matters: max(a) is an aggregate, while max(a, b) is a scalar call.
  // Aggregates are also found below scalar calls and inside IN lists.
  const std::pair<const char*, bool> aggregates[] = {
      {"count(*)", true},  {"upper(sum(x))", true}, {"max(a)", true},   {"max(a, b)", false},
      {"avg(x) + 1", true}, {"a IN (min(x))", true}, {"coalesce(a, 1)", false},
  };
  for (const auto& [sql, want] : aggregates) EXPECT_EQ(lowered_expr(sql).contains_aggregate(false), want) << sql;

  // The flag passed to contains_aggregate decides whether a window call counts as an aggregate;
  // the same tree gives false without it and true with it.
  const Expr window = lowered_expr("row_number() OVER ()");
  EXPECT_FALSE(window.contains_aggregate(false));
  EXPECT_TRUE(window.contains_aggregate(true));
  // a scalar call's FILTER is not entered
  const Expr scalar_filter{Expr::Function{"F", {make_column("x")}, false, boxed(lowered_expr("sum(y)"))}};
  EXPECT_FALSE(scalar_filter.contains_aggregate(false));

  // Unlike the volatile name test, this one ignores case. The second argument is the number of
  // call arguments: MAX with two is not an aggregate, and JSON_OBJECT_AGG is one with two but not
  // with one.
  EXPECT_TRUE(is_aggregate_function_name("count", 3));
  EXPECT_TRUE(is_aggregate_function_name("JSONB_AGG", 1));
  EXPECT_FALSE(is_aggregate_function_name("MAX", 2));
  EXPECT_FALSE(is_aggregate_function_name("JSON_OBJECT_AGG", 1));
  EXPECT_TRUE(is_aggregate_function_name("json_object_agg", 2));
}

}  // namespace
}  // namespace orvanta::sql::frontend
