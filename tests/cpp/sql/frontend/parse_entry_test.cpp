// The parse entries: splitting a script, empty texts, the dialect fallback,
// the recursion limit, extra statements, WITH NO DATA markers, and the
// single-statement entry's count check.
#include <gtest/gtest.h>

#include "sql/parser/statement_splitter.h"
#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

using test::kSelect1;
using test::parsed;

const std::string kSelect2 = [] {
  std::string s = kSelect1;
  s.replace(s.find("Integer(1)"), 10, "Integer(2)");
  return s;
}();

TEST(ParseSql, SplitsAScriptOutsideQuotesCommentsAndTriggerBodies) {
  struct Case {
    const char* sql;
    std::size_t pieces;
  };
  const Case cases[] = {
      {"SELECT 1; SELECT 2;", 2},
      {"SELECT ';'; SELECT 2", 2},
      {"SELECT \";\" FROM t; SELECT 2", 2},
      {"SELECT $$a;b$$", 1},
      {"SELECT $tag$ ; $tag$; SELECT 2", 2},
      {"SELECT $1; SELECT 2", 2},
      {"SELECT 1 -- ; not a split\n; SELECT 2", 2},
      {"SELECT 1 /* ; */", 1},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO a VALUES (1); DELETE FROM b; END; SELECT 1", 2},
      {";;", 0},
      {"  \n\t", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parser::split_statements(c.sql).size(), c.pieces) << c.sql;

  // Through parse_sql, in text order.
  EXPECT_EQ(parsed("SELECT 1; SELECT 2;"), kSelect1 + "; " + kSelect2);
  EXPECT_EQ(parsed("SELECT ';'; SELECT 2").find("Literal(Text(\";\"))") != std::string::npos, true);
  // The dollar-quoted text reaches the lowering whole (which refuses the literal kind).
  EXPECT_EQ(parsed("SELECT $$a;b$$"), "unsupported: value type: DollarQuotedString($$a;b$$)");
  // The trigger body is one statement: both inner statements stay in it.
  const std::string trigger =
      parsed("CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO a VALUES (1); DELETE FROM b; END");
  EXPECT_EQ(trigger.rfind("CreateTrigger", 0), 0u) << trigger;
  EXPECT_NE(trigger.find("INSERT INTO a VALUES (1);DELETE FROM b"), std::string::npos) << trigger;
}

TEST(ParseSql, TextsWithoutStatementsAreEmptySql) {
  for (const char* sql : {"", "   \n", ";", ";;", "-- c", "/* c */ ;"}) {
    EXPECT_EQ(parsed(sql), "parse error: empty SQL") << "input: " << sql;
    auto one = parse_statement(sql, false);
    ASSERT_FALSE(one) << sql;
    EXPECT_EQ(one.error().message(), "parse error: empty SQL") << sql;
  }
}

TEST(ParseSql, TheFirstFailingStatementFailsTheWholeScript) {
  // The first statement lowers; only the second's error comes back.
  EXPECT_EQ(parsed("SELECT 1; SELECT 1 FETCH FIRST 1 ROWS ONLY"), "unsupported: FETCH");
  EXPECT_EQ(parsed("SELECT 1; SELEC 2"),
            "parse error: sql parser error: Expected: an SQL statement, found: SELEC at Line: 1, Column: 2");
  // The qualifier check runs on each statement.
  EXPECT_EQ(parsed("SELECT 1; SELECT t.a FROM u"), "column 't.a' not found");
}

TEST(ParseSql, FallsBackToTheGenericDialectAndKeepsTheEngineError) {
  EXPECT_EQ(test::parsed_compact("SELECT `a` FROM t"),
            "Select(SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: "
            "Column(\"a\"), alias: None }], from: Some(\"t\") }) })");
  const std::string nested = "SELECT " + std::string(60, '(') + "1" + std::string(60, ')');
  EXPECT_EQ(parsed(nested), "parse error: sql parser error: recursion limit exceeded");
  EXPECT_EQ(parse_statement(nested, false).error().message(),
            "parse error: sql parser error: recursion limit exceeded");
}

TEST(ParseSql, ExtraStatementsAndWithNoDataMarkers) {
  EXPECT_EQ(parsed("REFRESH MATERIALIZED VIEW CONCURRENTLY M; REINDEX TABLE t; REINDEX"),
            "RefreshMaterializedView(RefreshMatviewStmt { name: \"m\", concurrently: true }); "
            "Reindex(Table(\"t\")); Reindex(All)");
  EXPECT_EQ(parsed("REINDEX TABLE"), "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name");

  // Markers go to the materialized views in order; a view without the clause
  // keeps with_data.
  auto r = parse_sql(
      "CREATE MATERIALIZED VIEW a AS SELECT 1 WITH NO DATA; CREATE MATERIALIZED VIEW b AS SELECT 2; "
      "CREATE MATERIALIZED VIEW c AS SELECT 3 with no data",
      false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const bool expected_with_data[] = {false, true, false};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* m = (*r)[i].as<CreateMatviewStmt>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->with_data, expected_with_data[i]) << i;
  }
  auto one = parse_statement("CREATE MATERIALIZED VIEW a AS SELECT 1 WITH NO DATA", false);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_FALSE(one->as<CreateMatviewStmt>()->with_data);
}

TEST(ParseStatement, ExactlyOneStatement) {
  auto one = parse_statement("SELECT 1;", false);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(debug_string(*one), kSelect1);
  EXPECT_EQ(parse_statement("SELECT 1; SELECT 2", false).error().message(), "unsupported: multiple statements");
  // A refused statement is not lowered when a second one follows.
  EXPECT_EQ(parse_statement("SELECT 1 FETCH FIRST 1 ROWS ONLY; SELECT 2", false).error().message(),
            "unsupported: multiple statements");
  // Extra statements answer directly.
  EXPECT_EQ(debug_string(*parse_statement("REINDEX i", false)), "Reindex(TableOrIndex(\"i\"))");
  // Strict and lenient parses of an unresolved qualifier.
  EXPECT_EQ(parse_statement("SELECT x.a FROM t", false).error().message(), "column 'x.a' not found");
  auto lenient = parse_statement("SELECT x.a FROM t", true);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_NE(debug_string(*lenient).find("QualifiedColumn { table: \"x\", column: \"a\" }, alias: None"),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta::sql::frontend
