// Placement rules: aggregates and windows where only row values make sense,
// volatile and session-time-zone-dependent calls in stored expressions, the
// stored-predicate categories, bound parameters, static types, and the
// runtime-bound check behind the schema writer.
#include <gtest/gtest.h>

#include <memory>

#include "lowering_test_util.h"
#include "sql/frontend/expr_placement.h"
#include "sql/rows/schema_encoding.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::frontend {
namespace {

using test::lowered_expr;

template <class T>
std::string outcome(const Result<T, SqlError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(ExprPlacement, AggregatesAndWindowsAreRefusedWhereTheCheckLooks) {
  const std::pair<const char*, const char*> cases[] = {
      {"SUM(x) + 1", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"ROW_NUMBER() OVER ()", "unsupported: window functions are not allowed in GENERATED"},
      {"CASE WHEN a THEN string_agg(b, ',') END", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"upper(CAST(count(*) AS TEXT))", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"pg_catalog.max(a)", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"-(bool_or(a))", "unsupported: aggregate functions are not allowed in GENERATED"},
      // forms the check does not enter
      {"a IN (SUM(x))", "ok"},
      {"SUM(x) BETWEEN 1 AND 2", "ok"},
      {"SUM(x) IS NULL", "ok"},
      {"CASE SUM(x) WHEN 1 THEN 2 END", "ok"},
      {"upper(a) || lower(b)", "ok"},
      // MIN and MAX of several arguments are the scalar least and greatest
      {"MIN(a, b) + max(a, b, 1)", "ok"},
      {"min(max(a, b))", "unsupported: aggregate functions are not allowed in GENERATED"},
  };
  for (const auto& [sql, want] : cases) {
    auto parsed = test::parse_expr(sql);
    ASSERT_TRUE(parsed) << sql;
    EXPECT_EQ(outcome(check_aggregate_window_placement(*parsed, "GENERATED")), want) << sql;
  }
}

TEST(ExprPlacement, VolatileAndSessionTimeZoneCallsAreRefusedInStoredExpressions) {
  const std::pair<const char*, const char*> cases[] = {
      {"now()", "unsupported: volatile function NOW() not allowed in GENERATED expression"},
      {"a + coalesce(b, random())", "unsupported: volatile function RANDOM() not allowed in GENERATED expression"},
      {"jsonb_path_exists_tz(j, '$.a')",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      {"jsonb_path_exists(j, p)",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      {"jsonb_path_query_first(j)",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      {"jsonb_path_exists(j, '$.a.time_tz()')",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      {"j @?_tz '$.a'", "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      {"j @? p", "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      // @@ over a column and a text is a path match; over a tsquery it is not
      {"j @@ '$.time_tz() == 1'",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      {"doc @@ to_tsquery('time_tz')", "ok"},
      {"CAST(j AS TEXT) @@ '$.time_tz()'", "ok"},  // a TEXT left operand is no JSON
      {"jsonb_path_exists(j, '$.a')", "ok"},
      {"jsonb_path_exists(j, CAST('$.a' AS TEXT) COLLATE nocase)", "ok"},
      {"j @? '$.a'", "ok"},
      {"date('2024-01-01')", "ok"},
      {"upper(a)", "ok"},
  };
  for (const auto& [sql, want] : cases)
    EXPECT_EQ(outcome(check_session_tz_jsonpath(lowered_expr(sql), "GENERATED expression")), want) << sql;
}

// The stored-predicate categories, as a partial-index predicate reports them.
TEST(ExprPlacement, StoredPredicateCategories) {
  Expr subquery_all{Expr::Quantified{boxed(make_column("a")), BinaryOperator::Gt, Quantifier::All,
                                     Expr::Quantified::Subquery{boxed(SelectStmt{})}}};
  EXPECT_EQ(check_stored_expr_rules(subquery_all), "subqueries");
  EXPECT_EQ(check_stored_expr_rules(Expr(Expr::Exists{boxed(SelectStmt{}), true})), "subqueries");

  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"t.a > 0", "cross-table references"},
      {"a > $1", "bound parameters"},
      {"a > random()", "non-deterministic functions"},
      {"date('now') > a", "non-deterministic functions"},
      {"count(*) > 1", "aggregates"},
      {"sum(a) > 1", "aggregates"},
      {"row_number() OVER () > 1", "window functions"},
      {"a > 0 AND b IN (1, 2)", std::nullopt},
      {"a = ANY (arr)", std::nullopt},
      {"max(a, b) > 0", std::nullopt},
      // the first finding in walk order wins
      {"$1 > t.a", "bound parameters"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(check_stored_expr_rules(lowered_expr(sql)), want) << sql;
}

TEST(ExprPlacement, BoundParametersAreRefusedInStoredExpressions) {
  const std::pair<const char*, const char*> cases[] = {
      {"a + $1", "unsupported: DEFAULT expression cannot contain bound parameters"},
      {"CASE WHEN a THEN coalesce(b, $2) END", "unsupported: DEFAULT expression cannot contain bound parameters"},
      {"a + 1", "ok"},
  };
  for (const auto& [sql, want] : cases)
    EXPECT_EQ(outcome(refuse_bound_parameters(lowered_expr(sql), "DEFAULT expression")), want) << sql;
}

TEST(ExprPlacement, StaticTypesWhereTheyAreFixed) {
  const std::pair<const char*, std::optional<DataType>> cases[] = {
      {"1", TypeTag::Integer},
      {"'x'", TypeTag::Text},
      {"NULL", TypeTag::Null},
      {"CAST(a AS VECTOR(4))", DataType::vector(4)},
      {"CAST(a AS TEXT) COLLATE nocase", TypeTag::Text},
      {"to_tsvector(a)", TypeTag::TsVector},
      {"setweight(strip(a), 'A')", TypeTag::TsVector},
      {"websearch_to_tsquery(a)", TypeTag::TsQuery},
      {"upper(a)", std::nullopt},
      {"a", std::nullopt},
      {"1 + 2", std::nullopt},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(lowered_expr(sql).infer_type(), want) << sql;
  EXPECT_EQ(Expr(Expr::BoundColumn{Value::real(1.5), Collation::Binary}).infer_type(), DataType(TypeTag::Real));
}

// The schema writer refuses an expression bound to runtime row positions,
// anywhere in the tree, once the front end is linked.
TEST(ExprPlacement, RuntimeBoundExpressionsCannotBeStored) {
  const auto table_with_default = [](Expr e) {
    TableColumn c;
    c.name = "a";
    c.data_type = TypeTag::Integer;
    c.default_expr = std::make_shared<const Expr>(std::move(e));
    c.default_sql = "1";
    auto s = TableSchema::create("t", {std::move(c)}, {}, {}, {}, {}, {});
    EXPECT_TRUE(s);
    return std::move(*s);
  };
  EXPECT_TRUE(encode_table_schema(table_with_default(lowered_expr("coalesce(b, 1) + 1"))));

  SelectStmt inner;
  inner.where_clause = Expr(Expr::InputRef{0, std::nullopt});
  const Expr cases[] = {
      Expr(Expr::BoundColumn{Value::integer(1), Collation::Binary}),
      make_binary(make_column("b"), BinaryOperator::Add,
                  Expr::Case{{}, {{make_column("c"), Expr(Expr::InputRef{2, std::nullopt})}}, {}}),
      Expr(Expr::Exists{boxed(std::move(inner)), false}),
  };
  for (const Expr& e : cases) {
    auto bytes = encode_table_schema(table_with_default(e));
    ASSERT_FALSE(bytes) << debug_string(e);
    EXPECT_EQ(bytes.error().message(), "invalid value: runtime-bound columns cannot be stored in schema definitions");
  }
}

}  // namespace
}  // namespace orvanta::sql::frontend
