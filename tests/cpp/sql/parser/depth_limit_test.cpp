// Nesting and chaining beyond the parser's limits fail with the
// recursion-limit error instead of building trees that later recursive walks
// (rendering, lowering, destruction) could not survive.
#include <gtest/gtest.h>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::parser {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

bool is_recursion_limit(std::string_view sql) {
  ParseResult<std::vector<Statement>> r = parse_with_dialect_fallback(sql);
  return !r && r.error().kind == ParserErrorKind::RecursionLimit && r.error().message == "recursion limit exceeded";
}

TEST(DepthLimit, NestingLimitIsFiftyLevels) {
  // SELECT takes two levels (statement, query) and each parenthesis one more
  // (the expression inside it).
  EXPECT_TRUE(parse_with_dialect_fallback("SELECT " + repeat("(", 47) + "1" + repeat(")", 47)));
  EXPECT_TRUE(is_recursion_limit("SELECT " + repeat("(", 48) + "1" + repeat(")", 48)));
  EXPECT_TRUE(is_recursion_limit("SELECT " + repeat("(", 5000) + "1" + repeat(")", 5000)));
}

TEST(DepthLimit, DeepNestingOfEveryRecursiveFormFails) {
  const std::string forms[] = {
      "SELECT " + repeat("- ", 100000) + "1",
      "SELECT " + repeat("NOT ", 100000) + "TRUE",
      "SELECT " + repeat("f(", 100000) + repeat(")", 100000),
      "SELECT " + repeat("(SELECT ", 5000) + "1" + repeat(")", 5000),
      "SELECT " + repeat("CASE WHEN ", 5000) + "1",
      "SELECT * FROM " + repeat("(", 5000) + "t" + repeat(")", 5000),
      "SELECT * FROM " + repeat("(SELECT * FROM ", 5000) + "t",
      repeat("EXPLAIN ", 100000) + "SELECT 1",
      "SELECT ARRAY" + repeat("[ARRAY", 5000) + "[1" + repeat("]", 5001),
      "WITH " + repeat("a AS (WITH ", 5000) + "SELECT 1",
      "CREATE TRIGGER t AFTER INSERT ON x " + repeat("CREATE TRIGGER t AFTER INSERT ON x ", 5000) + "SELECT 1",
  };
  for (const std::string& sql : forms) EXPECT_TRUE(is_recursion_limit(sql)) << sql.substr(0, 40);
}

TEST(DepthLimit, DeepNestingOfForeignFormsFailsUnderTheGenericDialect) {
  const std::string forms[] = {
      "SELECT " + repeat("STRUCT(", 5000) + "1" + repeat(")", 5000),
      "SELECT " + repeat("{'a': ", 5000) + "1" + repeat("}", 5000),
      "SELECT " + repeat("MAP {1: ", 5000) + "1" + repeat("}", 5000),
      "SELECT " + repeat("f(x -> ", 5000) + "1" + repeat(")", 5000),
      "SELECT " + repeat("CONVERT(", 5000) + "a" + repeat(", INT)", 5000),
      "SELECT 1 FROM t CONNECT BY " + repeat("PRIOR ", 100000) + "a",
      "SELECT " + repeat("q(1)(", 5000) + "1" + repeat(")", 5000),
      // PIVOT, UNPIVOT and MATCH_RECOGNIZE each wrap the FROM item before them.
      "SELECT * FROM t" + repeat(" PIVOT (sum(a) FOR b IN (1))", 5000),
      "SELECT * FROM t" + repeat(" UNPIVOT (v FOR n IN (a))", 5000),
      "SELECT * FROM t" + repeat(" MATCH_RECOGNIZE (PATTERN (A) DEFINE A AS true)", 5000),
      "SELECT * FROM t MATCH_RECOGNIZE (PATTERN (" + repeat("(", 5000) + "A" + repeat(")", 5000) +
          ") DEFINE A AS true)",
      "SELECT * FROM t MATCH_RECOGNIZE (PATTERN (" + repeat("(A | ", 5000) + "A" + repeat(")", 5000) +
          ") DEFINE A AS true)",
  };
  for (const std::string& sql : forms) {
    ParseResult<std::vector<Statement>> r = parse_sql_text(sql, generic_dialect());
    EXPECT_TRUE(!r && r.error().kind == ParserErrorKind::RecursionLimit) << sql.substr(0, 40);
  }
}

// Forms told from ordinary calls are decided before their arguments are
// parsed: trying one reading and re-parsing as the other at every level
// would take time exponential in the nesting.
TEST(DepthLimit, NestedCallsThatLookLikeSpecialFormsParseOnce) {
  EXPECT_TRUE(parse_with_dialect_fallback("SELECT " + repeat("POSITION(", 45) + "a" + repeat(")", 45)));
  EXPECT_TRUE(parse_sql_text("SELECT " + repeat("CONVERT(", 45) + "a" + repeat(", 'x')", 45), generic_dialect()));
  // XMLTABLE is told from a table function named xmltable by a scan, not by
  // trying one reading and then the other.
  EXPECT_TRUE(parse_with_dialect_fallback("SELECT * FROM " + repeat("xmltable((SELECT 1 FROM ", 11) + "t" +
                                          repeat("))", 11)));
}

TEST(DepthLimit, LongFlatFromSourceListsAreNotDepth) {
  // Pattern concatenation and alternation, PIVOT value lists and table paths
  // are flat lists.
  const std::string pattern = "SELECT * FROM t MATCH_RECOGNIZE (PATTERN (" + repeat("A* ", 5000) +
                              repeat("| B ", 5000) + ") DEFINE A AS true)";
  ParseResult<std::vector<Statement>> r = parse_sql_text(pattern, generic_dialect());
  ASSERT_TRUE(r) << r.error().message;
  ParseResult<std::vector<Statement>> again = parse_sql_text(to_sql((*r)[0]), generic_dialect());
  ASSERT_TRUE(again);
  EXPECT_EQ(*r, *again);
  EXPECT_TRUE(parse_sql_text("SELECT * FROM t PIVOT (sum(a) FOR b IN (1" + repeat(", 1", 5000) + "))",
                             generic_dialect()));
  EXPECT_TRUE(parse_sql_text("SELECT * FROM t" + repeat("[1].a", 5000), generic_dialect()));
}

TEST(DepthLimit, LongChainsFailInsteadOfBuildingDeepTrees) {
  const std::string chains[] = {
      "SELECT 1" + repeat(" + 1", 100000),
      "SELECT x" + repeat("::int", 100000),
      "SELECT x" + repeat("[1]", 100000),
      "SELECT x" + repeat(" COLLATE \"C\"", 100000),
      "SELECT x" + repeat(" IS NULL", 100000),
      "SELECT x" + repeat(" AT TIME ZONE 'UTC'", 100000),
      "SELECT (x)" + repeat(".f", 100000),
      "SELECT 1" + repeat(" UNION SELECT 1", 100000),
      "SELECT 1::int" + repeat("[]", 1000),
  };
  for (const std::string& sql : chains) EXPECT_TRUE(is_recursion_limit(sql)) << sql.substr(0, 40);
}

TEST(DepthLimit, TreeHeightCountsAcrossParenthesesAndSubqueries) {
  // Each parenthesis level stacks a chain of 400 on top of the one inside it:
  // no single chain is long, the whole tree is.
  const std::string level = repeat(" + a", 400) + ")";
  EXPECT_TRUE(is_recursion_limit("SELECT " + repeat("(", 10) + "1" + repeat(level, 10)));
  EXPECT_TRUE(is_recursion_limit("SELECT " + repeat("(SELECT ", 10) + "1" + repeat(level, 10)));
  // Chains hanging side by side do not add up.
  EXPECT_TRUE(parse_with_dialect_fallback("SELECT " + repeat(repeat("a + ", 400) + "(", 10) + "1" + repeat(")", 10)));
}

TEST(DepthLimit, ChainsWithinTheLimitParseRenderAndRoundTrip) {
  const std::string sql = "SELECT * FROM t WHERE " + repeat("a = 1 OR ", 500) + "a = 2";
  ParseResult<std::vector<Statement>> first = parse_with_dialect_fallback(sql);
  ASSERT_TRUE(first) << first.error().message;
  ParseResult<std::vector<Statement>> second = parse_with_dialect_fallback(to_sql((*first)[0]));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Flat lists are not depth: a long IN list is fine.
  std::string in_list = "SELECT a IN (1";
  for (int i = 0; i < 100000; ++i) in_list += ", 1";
  EXPECT_TRUE(parse_with_dialect_fallback(in_list + ")"));
}

// AND and OR are associative: a long run of one of them is a balanced tree,
// its terms left to right, and renders back to the same terms.
TEST(DepthLimit, LongAndOrRunsParseAsShallowTreesInTermOrder) {
  for (const char* op : {" OR ", " AND "}) {
    std::string sql = "a = 0";
    for (int i = 1; i < 100000; ++i) sql += op + ("a = " + std::to_string(i));
    ParseResult<Expr> e = parse_expr_text(orvanta_dialect(), sql);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_LT(e->depth, 40u);
    EXPECT_EQ(to_sql(*e), sql);
  }
  // A run ends where another operator or a quantifier takes over.
  ParseResult<Expr> mixed = parse_expr_text(orvanta_dialect(), repeat("a OR ", 40) + "a AND b" + repeat(" OR c", 40));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(to_sql(*mixed), repeat("a OR ", 40) + "a AND b" + repeat(" OR c", 40));
  // Parentheses still nest.
  EXPECT_TRUE(is_recursion_limit("SELECT " + repeat("(a OR ", 5000) + "a" + repeat(")", 5000)));
}

TEST(DepthLimit, ExpressionTextHasTheSameLimits) {
  ParseResult<Expr> e = parse_expr_text(orvanta_dialect(), "1" + repeat(" + 1", 100000));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ParserErrorKind::RecursionLimit);
  EXPECT_TRUE(parse_expr_text(orvanta_dialect(), repeat("(", 48) + "1" + repeat(")", 48)));
  EXPECT_FALSE(parse_expr_text(orvanta_dialect(), repeat("(", 60) + "1" + repeat(")", 60)));
}

}  // namespace
}  // namespace orvanta::sql::parser
