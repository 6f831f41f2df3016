// Expression lowering: every accepted form with its lowered tree, every
// refused form with its exact message, the operator map, and the literal
// readings at the integer boundary.
#include <gtest/gtest.h>

#include "lowering_test_util.h"
#include "sql/frontend/expr_walk.h"

namespace orvanta::sql::frontend {
namespace {

using test::lower_text;
using test::lowered;

// One table row. Success and failure are both compared as text, so an input that should be refused
// but lowers shows up as a plain mismatch, and so does the reverse.
struct ExprCase {
  const char* sql;
  const char* want;  // debug rendering, or the error message
};

// Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it. The input is
// printed because the rows share a single source line in the failure report.
void expect_expr_lowerings(std::initializer_list<ExprCase> cases) {
  for (const ExprCase& c : cases) EXPECT_EQ(lowered(c.sql), c.want) << "input: " << c.sql;
}

// The # operator turns the argument into text just as it is written, so LIT(42) is the string
// Literal(Integer(42)). It joins with the neighbouring raw strings at compile time. The digits
// never become a C++ number, which lets LIT(-9223372036854775808) be written without an
// out-of-range constant.
#define LIT(v) "Literal(Integer(" #v "))"

// The whole rendering is compared, so a renamed node or a new field changes many rows. Several
// spellings share one tree and cannot be told apart afterwards: LIKE and ILIKE, SOME and ANY, and
// BIGINT and INTEGER. VARCHAR(10) becomes TEXT without its length, and TIMESTAMP WITH TIME ZONE
// becomes plain TIMESTAMP. Folding touches ASCII letters only, so É keeps its case while the
// letters after it are lower case already.
TEST(LowerExpr, AcceptedFormsLowerToTheirTrees) {
  // Some rewrites move or add arguments. POSITION('b' IN 'abc') becomes INSTR with the searched
  // text first, so its operands swap places. SUBSTRING(s FOR 3) has no start, so lowering supplies
  // 1 and gives SUBSTR(s, 1, 3). TRIM picks LTRIM or RTRIM from its side word and puts the trimmed
  // characters last. In S.T.C everything before the last dot becomes the table name s.t. A cast of
  // NULL to a type such as MyType keeps the type name with its case instead of making a Cast node.
  expect_expr_lowerings({
      // identifiers: folded to ASCII lower case, quoted or not
      {"MyCol", R"(Column("mycol"))"},
      {"\"MyCol\"", R"(Column("mycol"))"},
      {"\"Émile\"", R"(Column("Émile"))"},
      {"T.X", R"(QualifiedColumn { table: "t", column: "x" })"},
      {"S.T.C", R"(QualifiedColumn { table: "s.t", column: "c" })"},
      // null and distinctness tests
      {"x IS NULL", R"(IsNull(Column("x")))"},
      {"x IS NOT NULL", R"(IsNotNull(Column("x")))"},
      {"a IS DISTINCT FROM b", R"(IsDistinctFrom { left: Column("a"), right: Column("b"), negated: false })"},
      {"a IS NOT DISTINCT FROM b", R"(IsDistinctFrom { left: Column("a"), right: Column("b"), negated: true })"},
      // lists, ranges, patterns
      {"x NOT IN (1, 2)", R"(InList { expr: Column("x"), list: [)" LIT(1) ", " LIT(2) "], negated: true }"},
      {"x NOT BETWEEN 1 AND 2",
       R"(Between { expr: Column("x"), low: )" LIT(1) ", high: " LIT(2) ", negated: true }"},
      {"x LIKE 'A%'", R"(Like { expr: Column("x"), pattern: Literal(Text("A%")), escape: None, negated: false })"},
      {"x ILIKE 'A%'", R"(Like { expr: Column("x"), pattern: Literal(Text("A%")), escape: None, negated: false })"},
      {"x NOT LIKE 'a!%' ESCAPE '!'",
       R"(Like { expr: Column("x"), pattern: Literal(Text("a!%")), escape: Some(Literal(Text("!"))), negated: true })"},
      // operators: grouping is kept by the tree, parentheses leave no node
      {"a + b * 2",
       R"(BinaryOp { left: Column("a"), op: Add, right: BinaryOp { left: Column("b"), op: Mul, right: )" LIT(2) " } }"},
      {"(a + b) * 2",
       R"(BinaryOp { left: BinaryOp { left: Column("a"), op: Add, right: Column("b") }, op: Mul, right: )" LIT(2) " }"},
      {"((a))", R"(Column("a"))"},
      {"NOT a", R"(UnaryOp { op: Not, expr: Column("a") })"},
      {"-5", "UnaryOp { op: Neg, expr: " LIT(5) " }"},
      {"a = ANY (arr)", R"(Quantified { left: Column("a"), op: Eq, quantifier: Any, right: Array(Column("arr")) })"},
      {"a < SOME (arr)", R"(Quantified { left: Column("a"), op: Lt, quantifier: Any, right: Array(Column("arr")) })"},
      {"a >= ALL (arr)", R"(Quantified { left: Column("a"), op: GtEq, quantifier: All, right: Array(Column("arr")) })"},
      // literals
      {"'it''s'", R"(Literal(Text("it's")))"},
      // X'..': two hexadecimal digits of either case per byte, as BLOB values are written
      {"X'00aBfF'", "Literal(Blob([0, 171, 255]))"},
      {"x''", "Literal(Blob([]))"},
      {"TRUE", "Literal(Boolean(TRUE))"},
      {"NULL", "Literal(Null)"},
      {"$1", "Parameter(1)"},
      {"$+2", "Parameter(2)"},
      {"ARRAY[1, NULL]", "ArrayLiteral([" LIT(1) ", Literal(Null)])"},
      // casts
      {"CAST(x AS TEXT)", R"(Cast { expr: Column("x"), data_type: TEXT })"},
      {"x::BIGINT", R"(Cast { expr: Column("x"), data_type: INTEGER })"},
      {"CAST(x AS DOUBLE PRECISION)", R"(Cast { expr: Column("x"), data_type: REAL })"},
      {"CAST(x AS VARCHAR(10))", R"(Cast { expr: Column("x"), data_type: TEXT })"},
      {"CAST(x AS TIMESTAMP WITH TIME ZONE)", R"(Cast { expr: Column("x"), data_type: TIMESTAMP })"},
      {"CAST(v AS VECTOR(3))", R"(Cast { expr: Column("v"), data_type: VECTOR(3) })"},
      {"CAST(v AS vector(+3))", R"(Cast { expr: Column("v"), data_type: VECTOR(3) })"},
      {"CAST(col AS JSONB)", R"(Cast { expr: Column("col"), data_type: JSONB })"},
      {"CAST(NULL AS MyType)", R"(TypedNullRecord("MyType"))"},
      {"NULL::vector", R"(TypedNullRecord("vector"))"},
      {"BLOB 'x'", R"(Cast { expr: Literal(Text("x")), data_type: BLOB })"},
      // special syntaxes become calls
      {"x AT TIME ZONE 'UTC'",
       R"(Function { name: "AT_TIMEZONE", args: [Column("x"), Literal(Text("UTC"))], distinct: false, filter: None })"},
      {"EXTRACT(YEAR FROM t)",
       R"(Function { name: "EXTRACT", args: [Literal(Text("year")), Column("t")], distinct: false, filter: None })"},
      {"EXTRACT(MICROSECONDS FROM t)",
       R"(Function { name: "EXTRACT", args: [Literal(Text("microseconds")), Column("t")], distinct: false, filter: None })"},
      {"CEIL(x)", R"(Function { name: "CEIL", args: [Column("x")], distinct: false, filter: None })"},
      {"FLOOR(x)", R"(Function { name: "FLOOR", args: [Column("x")], distinct: false, filter: None })"},
      {"POSITION('b' IN 'abc')",
       R"(Function { name: "INSTR", args: [Literal(Text("abc")), Literal(Text("b"))], distinct: false, filter: None })"},
      {"SUBSTRING(s FROM 2 FOR 3)",
       R"(Function { name: "SUBSTR", args: [Column("s"), )" LIT(2) ", " LIT(3) "], distinct: false, filter: None }"},
      {"SUBSTRING(s FOR 3)",
       R"(Function { name: "SUBSTR", args: [Column("s"), )" LIT(1) ", " LIT(3) "], distinct: false, filter: None }"},
      {"SUBSTRING(s, 2)", R"(Function { name: "SUBSTR", args: [Column("s"), )" LIT(2) "], distinct: false, filter: None }"},
      {"TRIM(LEADING 'x' FROM s)",
       R"(Function { name: "LTRIM", args: [Column("s"), Literal(Text("x"))], distinct: false, filter: None })"},
      {"TRIM(TRAILING FROM s)", R"(Function { name: "RTRIM", args: [Column("s")], distinct: false, filter: None })"},
      {"TRIM(s)", R"(Function { name: "TRIM", args: [Column("s")], distinct: false, filter: None })"},
      {"a COLLATE NoCase", R"(Collate { expr: Column("a"), collation: NoCase })"},
      {"a COLLATE rtrim", R"(Collate { expr: Column("a"), collation: Rtrim })"},
      // CASE
      {"CASE WHEN c THEN 1 ELSE 2 END",
       R"(Case { operand: None, conditions: [(Column("c"), )" LIT(1) ")], else_result: Some(" LIT(2) ") }"},
      {"CASE x WHEN 1 THEN 'a' END",
       R"(Case { operand: Some(Column("x")), conditions: [()" LIT(1) R"(, Literal(Text("a")))], else_result: None })"},
  });
}

// COUNT without arguments, written with or without the star, becomes CountStar. That node has no
// fields, so COUNT(*) with a FILTER stays a Function with an empty argument list and the condition
// in its filter. ALL inside a call is the default and leaves no trace, whereas DISTINCT sets a
// flag. IIF becomes a CASE with one condition, and COALESCE gets a node of its own.
TEST(LowerExpr, FunctionCallsLowerToTheirNodes) {
  // An OVER clause makes any of these calls a WindowFunction, and count(*) then has no arguments
  // rather than a CountStar inside. RESPECT NULLS is accepted there and leaves nothing in the
  // tree. A frame with only a start, such as RANGE UNBOUNDED PRECEDING, gets CurrentRow as its
  // end, while a window without a frame clause keeps None. In the same way nulls_first stays None
  // unless the SQL states it, so a later pass can tell a default from a choice.
  expect_expr_lowerings({
      {"count(*)", "CountStar"},
      {"COUNT()", "CountStar"},
      {"Count(*)", "CountStar"},
      {"COUNT(*) FILTER (WHERE x > 0)",
       R"(Function { name: "COUNT", args: [], distinct: false, filter: Some(BinaryOp { left: Column("x"), op: Gt, right: )" LIT(0) " }) }"},
      {"count(DISTINCT a)", R"(Function { name: "COUNT", args: [Column("a")], distinct: true, filter: None })"},
      {"sum(ALL a)", R"(Function { name: "SUM", args: [Column("a")], distinct: false, filter: None })"},
      {"MIN(a, b)", R"(Function { name: "MIN", args: [Column("a"), Column("b")], distinct: false, filter: None })"},
      {"pg_catalog.now()", R"(Function { name: "PG_CATALOG.NOW", args: [], distinct: false, filter: None })"},
      {"CURRENT_TIMESTAMP", R"(Function { name: "CURRENT_TIMESTAMP", args: [], distinct: false, filter: None })"},
      {"IIF(c, 1, 2)", R"(Case { operand: None, conditions: [(Column("c"), )" LIT(1) ")], else_result: Some(" LIT(2) ") }"},
      // NULLIF stays one call so that its first operand is evaluated once
      {"nullif(a, b)", R"(Function { name: "NULLIF", args: [Column("a"), Column("b")], distinct: false, filter: None })"},
      {"COALESCE(a, 1)", R"(Coalesce([Column("a"), )" LIT(1) "])"},
      {"LAG(x) RESPECT NULLS OVER (ORDER BY t)",
       R"(WindowFunction { name: "LAG", args: [Column("x")], spec: WindowSpec { partition_by: [], order_by: )"
       R"([OrderByItem { expr: Column("t"), descending: false, nulls_first: None, output_ordinal: None, )"
       "output_name: None }], frame: None } }"},
      {"sum(x) OVER (PARTITION BY g ORDER BY t DESC NULLS FIRST ROWS BETWEEN 1 PRECEDING AND UNBOUNDED FOLLOWING)",
       R"(WindowFunction { name: "SUM", args: [Column("x")], spec: WindowSpec { partition_by: [Column("g")], )"
       R"(order_by: [OrderByItem { expr: Column("t"), descending: true, nulls_first: Some(true), )"
       "output_ordinal: None, output_name: None }], frame: Some(WindowFrame { units: Rows, start: "
       "Preceding(" LIT(1) "), end: UnboundedFollowing }) } }"},
      {"ROW_NUMBER() OVER (ORDER BY t RANGE UNBOUNDED PRECEDING)",
       R"(WindowFunction { name: "ROW_NUMBER", args: [], spec: WindowSpec { partition_by: [], order_by: )"
       R"([OrderByItem { expr: Column("t"), descending: false, nulls_first: None, output_ordinal: None, )"
       "output_name: None }], frame: Some(WindowFrame { units: Range, start: UnboundedPreceding, end: "
       "CurrentRow }) } }"},
      {"count(*) OVER ()",
       R"(WindowFunction { name: "COUNT", args: [], spec: WindowSpec { partition_by: [], order_by: [], frame: None } })"},
  });
}

// The prefix gives the kind of refusal: unsupported for SQL that parses but has no lowering, parse
// error for bad placeholders, argument counts and vector sizes, and invalid value for malformed
// BLOB text. Many messages also contain the parser's own node name and rendering, as in IsTest(x
// IS TRUE), so a change to that rendering shows up here too.
TEST(LowerExpr, RefusedFormsGiveTheirMessages) {
  // Near misses are the useful rows. X'0' has an odd number of digits and X'0g' a character that
  // is not hexadecimal, yet both give one message. VECTOR(65536) and VECTOR(0) fail with different
  // messages, one for the number itself and one for the lower limit. A placeholder of twenty nines
  // does not fit 64 bits and is reported like $x. MIN with two arguments is scalar, so its FILTER
  // is refused, and RESPECT NULLS is refused without OVER. In a + ANY (arr) the operator has
  // already been mapped, so the message says Add.
  expect_expr_lowerings({
      // unary operators other than NOT and minus
      {"+1", "unsupported: unary op: +"},
      {"~a", "unsupported: unary op: ~"},
      {"|/ a", "unsupported: unary op: |/"},
      // placeholders
      {"$0", "parse error: placeholder index must be >= 1"},
      {"$x", "parse error: invalid placeholder index: $x"},
      {"$99999999999999999999", "parse error: invalid placeholder index: $99999999999999999999"},
      {"?", "parse error: invalid placeholder: ?"},
      // forms without a node
      {"x IS TRUE", "unsupported: expression: IsTest(x IS TRUE)"},
      {"x IS NOT UNKNOWN", "unsupported: expression: IsTest(x IS NOT UNKNOWN)"},
      {"x SIMILAR TO 'a'", "unsupported: expression: Like(x SIMILAR TO 'a')"},
      {"(a, b)", "unsupported: expression: Tuple((a, b))"},
      {"a[1]", "unsupported: expression: Subscript(a[1])"},
      // binary operators outside the map
      {"a ~* b", "unsupported: binary op: ~*"},
      {"a & b", "unsupported: binary op: &"},
      {"a << b", "unsupported: binary op: <<"},
      {"a <^ b", "unsupported: binary op: <^"},
      {"a + ANY (arr)", "unsupported: ANY/ALL only supports comparison operators, got Add"},
      // literals
      {"E'a'", "unsupported: value type: EscapedStringLiteral(E'a')"},
      {"$$a$$", "unsupported: value type: DollarQuotedString($$a$$)"},
      {"X'0'", "invalid value: not a hexadecimal BLOB literal: X'0'"},
      {"X'0g'", "invalid value: not a hexadecimal BLOB literal: X'0g'"},
      {"B'01'", "unsupported: value type: BitStringLiteral(B'01')"},
      {"x LIKE 'a' ESCAPE E'!'", "unsupported: ESCAPE value: EscapedStringLiteral(E'!')"},
      // types and collations
      {"CAST(a AS NUMERIC)", "unsupported: data type: DataType(NUMERIC)"},
      {"CAST(a AS FLOAT8)", "unsupported: data type: DataType(FLOAT8)"},
      {"CAST(a AS CHARACTER VARYING)", "unsupported: data type: DataType(CHARACTER VARYING)"},
      {"CAST(a AS uuid)", "unsupported: data type: DataType(UUID)"},
      {"CAST(1 AS vector)", "parse error: VECTOR requires exactly one dimension argument"},
      {"CAST(a AS VECTOR(65536))", "parse error: VECTOR dimension must be a positive integer, got '65536'"},
      {"CAST(a AS VECTOR(0))", "parse error: VECTOR dimension must be >= 1"},
      {"a COLLATE \"de_DE\"", "unsupported: collation 'de_DE' not supported (BINARY/NOCASE/RTRIM only)"},
      {"EXTRACT(YEARS FROM t)", "invalid EXTRACT field: YEARS"},
      {"x IN (WITH c AS (SELECT 1) SELECT 1)", "unsupported: CTEs in subqueries"},
      // calls
      {"NULLIF(1)", "parse error: NULLIF requires exactly two arguments"},
      {"IIF(1, 2)", "parse error: IIF requires exactly three arguments"},
      {"COALESCE()", "parse error: COALESCE requires at least one argument"},
      {"UPPER(DISTINCT a)", "unsupported: DISTINCT on scalar expressions"},
      {"SUM(DISTINCT x) OVER ()", "unsupported: DISTINCT window functions"},
      {"SUM(x) FILTER (WHERE x > 0) OVER ()", "unsupported: aggregate FILTER in window functions"},
      {"MIN(a, b) FILTER (WHERE a > 0)", "unsupported: FILTER on scalar functions"},
      {"SUM(x) FILTER (WHERE SUM(y) > 0)", "unsupported: aggregate or window functions in FILTER"},
      {"LAG(x) IGNORE NULLS OVER (ORDER BY t)", "unsupported: function NULL treatment"},
      {"SUM(x) RESPECT NULLS", "unsupported: function NULL treatment"},
      {"STRING_AGG(x, ',' ORDER BY y)", "unsupported: function argument ORDER BY"},
      {"ROW_NUMBER() OVER w", "unsupported: named windows"},
      {"SUM(x) OVER (w ORDER BY t)", "unsupported: named base windows"},
      {"SUM(x) OVER (ORDER BY t GROUPS 1 PRECEDING)", "unsupported: GROUPS window frame"},
      {"SUM(x) OVER (ORDER BY t ROWS 1 PRECEDING EXCLUDE TIES)", "unsupported: window frame EXCLUDE"},
      {"PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY x)", "unsupported: WITHIN GROUP"},
      {"f(a => 1)", "unsupported: function arg type in F"},
      {"SUM(*)", "unsupported: wildcard must be the sole argument of COUNT, got SUM"},
  });
}

// 9223372036854775807 is the largest 64-bit integer. One more no longer fits and is read as a
// Real. A minus normally stays a separate Neg node, as with -5, but -9223372036854775808 has to be
// read together with its sign, because the digits alone would be too large. For the next value
// down, ending in 809, even that does not fit, so it is a Neg over a Real.
TEST(LowerExpr, NumbersReadAsIntegerThenReal) {
  // A decimal point or an exponent makes the literal a Real even when the value is whole, so 4e2
  // is 400.0 and not 400. Values beyond the range of a double are not errors: 1e400 becomes inf
  // and 1e-400 becomes 0.0. The inputs ending in 808 and 809 show the same digits because doubles
  // of that size lie too far apart to tell them apart.
  expect_expr_lowerings({
      {"42", LIT(42)},
      {"9223372036854775807", LIT(9223372036854775807)},
      {"9223372036854775808", "Literal(Real(9223372036854776000.0))"},
      {"-9223372036854775808", LIT(-9223372036854775808)},
      {"-9223372036854775809", "UnaryOp { op: Neg, expr: Literal(Real(9223372036854776000.0)) }"},
      {"42.0", "Literal(Real(42.0))"},
      {"4e2", "Literal(Real(400.0))"},
      {".5", "Literal(Real(0.5))"},
      {"1e400", "Literal(Real(inf))"},
      {"1e-400", "Literal(Real(0.0))"},
  });
}

// One tree per SQL spelling; != and <> are one operator.
TEST(LowerExpr, EveryOperatorSpellingMapsToItsOperator) {
  // An operator may have more than one spelling, so NotEq appears twice. A new operator needs a
  // row here to have its spelling checked in both directions.
  const std::pair<const char*, BinaryOperator> cases[] = {
      {"+", BinaryOperator::Add}, {"-", BinaryOperator::Sub}, {"*", BinaryOperator::Mul},
      {"/", BinaryOperator::Div}, {"%", BinaryOperator::Mod}, {"=", BinaryOperator::Eq},
      {"<>", BinaryOperator::NotEq}, {"!=", BinaryOperator::NotEq}, {"<", BinaryOperator::Lt},
      {">", BinaryOperator::Gt}, {"<=", BinaryOperator::LtEq}, {">=", BinaryOperator::GtEq},
      {"AND", BinaryOperator::And}, {"OR", BinaryOperator::Or}, {"||", BinaryOperator::Concat},
      {"->", BinaryOperator::JsonGet}, {"->>", BinaryOperator::JsonGetText}, {"#>", BinaryOperator::JsonPath},
      {"#>>", BinaryOperator::JsonPathText}, {"@>", BinaryOperator::JsonContains},
      {"<@", BinaryOperator::JsonContainedBy}, {"?", BinaryOperator::JsonHasKey},
      {"?|", BinaryOperator::JsonHasAnyKey}, {"?&", BinaryOperator::JsonHasAllKeys},
      {"#-", BinaryOperator::JsonDeletePath}, {"@?", BinaryOperator::JsonPathExists},
      {"@@", BinaryOperator::JsonPathMatch}, {"@?_tz", BinaryOperator::JsonPathExistsTz},
      {"@@_tz", BinaryOperator::JsonPathMatchTz}, {"<->", BinaryOperator::VectorL2},
      {"<#>", BinaryOperator::VectorInner}, {"<=>", BinaryOperator::VectorCosine},
  };
  for (const auto& [spelling, op] : cases) {
    // The spaces keep the operator apart from the operands; without them AND would run into the
    // column names.
    const std::string sql = std::string("a ") + spelling + " b";
    auto e = lower_text(sql);
    ASSERT_TRUE(e) << sql << ": " << e.error().message();
    const auto* b = e->as<Expr::BinaryOp>();
    // The cast gives null when the tree is some other node, so this must stop the test before b is
    // read.
    ASSERT_NE(b, nullptr) << sql;
    EXPECT_EQ(b->op, op) << sql;
    // Checks the way back from operator to text. Each spelling has to return unchanged except !=,
    // which comes back as <> because the two share one operator. Wrapping one side in std::string
    // makes the test compare characters and not pointers.
    EXPECT_EQ(std::string(binary_operator_sql(op)), spelling == std::string("!=") ? "<>" : spelling) << sql;
  }
}

TEST(LowerExpr, IntervalTextGetsTheLeadingFieldsUnit) {
  // A single leading field adds its plural unit, so '2' HOUR gives 2 hours and the bare number 7
  // MONTH gives 7 months. With HOUR TO MINUTE the text 1:30 is kept as it is, and without any
  // field the text is also unchanged. The last three rows are refusals: a field without a unit, a
  // nested expression and an escaped string.
  const std::pair<const char*, const char*> cases[] = {
      {"INTERVAL '2' HOUR", "2 hours"},
      {"INTERVAL '1:30' HOUR TO MINUTE", "1:30"},
      {"INTERVAL '5'", "5"},
      {"INTERVAL '3' DAY", "3 days"},
      {"INTERVAL 7 MONTH", "7 months"},
      {"INTERVAL '1 day 2 hours'", "1 day 2 hours"},
      {"INTERVAL '1' CENTURY", "invalid INTERVAL literal: unsupported leading field: CENTURY"},
      {"INTERVAL (1 + 1) DAY", "invalid INTERVAL literal: unsupported inner expr: Nested((1 + 1))"},
      {"INTERVAL E'1' DAY", "invalid INTERVAL literal: unsupported inner value: EscapedStringLiteral(E'1')"},
  };
  for (const auto& [sql, want] : cases) {
    auto parsed = test::parse_expr(sql);
    ASSERT_TRUE(parsed) << sql;
    // interval_literal_text works on the parser's node, so this test parses without lowering the
    // whole expression. That way the text can be checked apart from what is later made of it.
    const auto* interval = parsed->as<parser::IntervalExpr>();
    ASSERT_NE(interval, nullptr) << sql;
    auto text = interval_literal_text(*interval);
    // The result text and the error message share one column of the table, as in the tables above.
    EXPECT_EQ(text ? *text : text.error().message(), want) << sql;
  }
}

// The lowered tree is never deeper than the parsed one plus a constant, so the
// parser's height cap bounds every later walk.
TEST(LowerExpr, DeepInputsStayWithinTheParsersCap) {
  // Addition groups to the left, so 900 additions nest about 900 levels deep. That is still within
  // the parser's cap, as the parse has to succeed for the test to go on.
  std::string chain = "1";
  for (int i = 0; i < 900; ++i) chain += " + 1";
  auto parsed = test::parse_expr(chain);
  ASSERT_TRUE(parsed);
  auto e = lower_expr(*parsed);
  ASSERT_TRUE(e);
  // The bound is relative to the depth the parser recorded. An allowance of two leaves room for a
  // rewrite that adds a level, but not for one that adds a level at each step.
  EXPECT_LE(expr_height(*e), parsed->depth + 2);

  // A tree that did not come from the parser is refused, not followed down.
  parser::Expr deep{parser::LiteralExpr{parser::Literal{parser::LiteralKind::Number, "1", "", false}}};
  // Each round moves the tree so far under a new NOT, giving 5000 levels around one literal. The
  // nodes are constructed directly, so the parser never has a chance to refuse the depth.
  for (int i = 0; i < 5000; ++i)
    deep = parser::Expr{parser::UnaryExpr{parser::UnaryOp::Not, parser::Box<parser::Expr>(std::move(deep))}};
  // Lowering has to count depth itself here and return an error before recursion uses up the
  // stack.
  auto refused = lower_expr(deep);
  ASSERT_FALSE(refused);
  // Callers see the parser's own wording for too much nesting, whichever stage noticed it.
  EXPECT_EQ(refused.error().message(), "parse error: sql parser error: recursion limit exceeded");
}

}  // namespace
}  // namespace orvanta::sql::frontend
