// Operator binding under the engine dialect and the generic dialect, as
// tables of texts and their groupings.
#include <gtest/gtest.h>

#include "grouping.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"

namespace orvanta::sql::parser {
namespace {

// `grouped` is compared character by character with the output of grouping(), so its spacing,
// upper-case type names and square brackets must match that helper exactly.
struct GroupingCase {
  const char* text;
  const char* grouped;
};

// A text that does not parse ends this helper through ASSERT_TRUE, so later rows of the same table
// are skipped and the calling test carries on after the call. A wrong grouping is only an EXPECT
// failure, and the remaining rows still run.
void expect_groupings(const Dialect& dialect, std::initializer_list<GroupingCase> cases) {
  for (const GroupingCase& c : cases) {
    ParseResult<Expr> e = parse_expr_text(dialect, c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().message;
    EXPECT_EQ(testing::grouping(*e), c.grouped) << c.text;
  }
}

// Many rows come in pairs that place one operator from both sides: "-a * b" and "-a ^ b" put unary
// minus between the two, and "a = b IS NULL" with "a IS NULL = b" show that the left operand is
// taken whole either way. "2 ^ 3 ^ 2" fixes left association, so it means 64 and not 512. ISNULL
// and NOTNULL come back in the IS spelling, because that is how the parsed node renders.
TEST(PrecedenceTable, EngineDialectGroupsByThePostgresTable) {
  expect_groupings(orvanta_dialect(), {
      {"a OR b AND c", "(a OR (b AND c))"},
      {"NOT a AND b", "((NOT a) AND b)"},
      {"NOT a = b", "(NOT (a = b))"},
      {"a = b IS NULL", "((a = b) IS NULL)"},
      {"a IS NULL = b", "((a IS NULL) = b)"},
      {"a < b BETWEEN c AND d", "(a < (b BETWEEN c AND d))"},
      {"a LIKE b = c", "((a LIKE b) = c)"},
      {"a NOT IN (1) = b", "((a NOT IN (1)) = b)"},
      {"a || b = c", "((a || b) = c)"},
      {"a || b + c", "(a || (b + c))"},
      {"a -> b || c", "((a -> b) || c)"},
      {"a + b * c", "(a + (b * c))"},
      {"a - b - c", "((a - b) - c)"},
      {"a * b ^ c", "(a * (b ^ c))"},
      {"2 ^ 3 ^ 2", "((2 ^ 3) ^ 2)"},
      {"-a * b", "((- a) * b)"},
      {"-a ^ b", "(- (a ^ b))"},
      {"a XOR b + c", "(a XOR (b + c))"},
      {"a & b + c", "(a & (b + c))"},
      {"a @> b = c", "((a @> b) = c)"},
      {"x::int + 1", "((x::INT) + 1)"},
      {"a + b AT TIME ZONE 'UTC'", "(a + (b AT TIME ZONE 'UTC'))"},
      {"a || b COLLATE \"C\"", "(a || (b COLLATE \"C\"))"},
      {"x COLLATE \"C\"", "(x COLLATE \"C\")"},
      {"x COLLATE \"C\" = 'a'", "((x COLLATE \"C\") = 'a')"},
      {"a <-> b < c", "((a <-> b) < c)"},
      {"5 ! + 1", "((5 !) + 1)"},
      {"a NOTNULL AND b", "((a IS NOT NULL) AND b)"},
      {"a ISNULL AND b", "((a IS NULL) AND b)"},
      {"a = b ISNULL", "((a = b) IS NULL)"},
  });
}

// The engine's infix rules: the spaced "< #>" binds at the level of "<", the
// glued "<#>" as a custom operator; "@@ _tz" is one operator, "@@ (_tz)" not.
TEST(PrecedenceTable, EngineInfixHookQuirks) {
  // Both spellings print as "<#>", so only a neighbouring operator reveals the level: "a < #> b ||
  // c" takes "b || c" as its right side, while "a <#> b || c" closes before the "||". The "_tz"
  // suffix is accepted in other letter cases and in double quotes, but in parentheses it is an
  // ordinary operand and prints as "[_tz]".
  expect_groupings(orvanta_dialect(), {
      {"a <#> b", "(a <#> b)"},
      {"a < #> b", "(a <#> b)"},
      {"a <#>b", "(a <#> b)"},
      {"a < #> b + c", "(a <#> (b + c))"},
      {"a <#> b < c", "((a <#> b) < c)"},
      {"a < #> b || c", "(a <#> (b || c))"},
      {"a <#> b || c", "((a <#> b) || c)"},
      {"j @@ _tz p", "(j @@_tz p)"},
      {"j @@_TZ p", "(j @@_tz p)"},
      {"j @? _tz p", "(j @?_tz p)"},
      {"j @@ \"_tz\" p", "(j @@_tz p)"},
      {"j @@ (_tz)", "(j @@ [_tz])"},
      {"j @@ _tz p || q", "((j @@_tz p) || q)"},
  });
  // The table above compares text only, and a built-in operator with the same spelling would print
  // alike. This loop looks at the node itself: all three spellings must yield a Custom operator
  // whose text is the glued "<#>", even though the spaced form binds at another level.
  for (const char* text : {"a <#> b", "a < #> b", "a <#>b"}) {
    ParseResult<Expr> e = parse_expr_text(orvanta_dialect(), text);
    ASSERT_TRUE(e);
    const BinaryExpr* b = e->as<BinaryExpr>();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->op.kind, BinOp::Custom);
    EXPECT_EQ(b->op.text, "<#>");
  }
}

// After DEFAULT in a column definition, a bare COLLATE ends the default expression and becomes an
// option of its own, so column `a` has three options in source order. Inside parentheses it stays
// part of the expression, so column `b` has a single option.
TEST(PrecedenceTable, CollateIsAColumnOptionInsideAColumnDefinition) {
  ParseResult<std::vector<Statement>> s =
      parse_sql_text("CREATE TABLE t (a TEXT DEFAULT 'x' COLLATE \"C\" NOT NULL, b TEXT DEFAULT ('y' COLLATE \"C\"))",
                     orvanta_dialect());
  ASSERT_TRUE(s) << s.error().message;
  const CreateTable* ct = (*s)[0].as<CreateTable>();
  ASSERT_NE(ct, nullptr);
  const auto& a = ct->columns[0].options;
  // The size is asserted, not merely expected, because the lines below index into the vector.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].option.kind, ColumnOption::Kind::Default);
  EXPECT_NE(a[0].option.expr->as<LiteralExpr>(), nullptr);
  EXPECT_EQ(a[1].option.kind, ColumnOption::Kind::Collate);
  EXPECT_EQ(a[2].option.kind, ColumnOption::Kind::NotNull);
  const auto& b = ct->columns[1].options;
  ASSERT_EQ(b.size(), 1u);
  // The source parentheses survive as a Nested node, so the Collate has to be looked for one level
  // further in.
  const Nested* n = b[0].option.expr->as<Nested>();
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n->inner->as<Collate>(), nullptr);
}

// The fallback dialect binds shared operators as the engine dialect does: a
// back-quoted table name must not change how the WHERE clause groups.
TEST(PrecedenceTable, GenericDialectGroupsSharedOperatorsAsTheEngineDialect) {
  const GroupingCase cases[] = {
      {"j ->> 'k' = 'v'", "((j ->> 'k') = 'v')"},
      {"a || b * c", "(a || (b * c))"},
      {"x LIKE y = z", "((x LIKE y) = z)"},
      {"a OR b AND c", "(a OR (b AND c))"},
      {"a || b + c", "(a || (b + c))"},
      {"a * b ^ c", "(a * (b ^ c))"},
      {"a = b || c", "(a = (b || c))"},
      {"a -> b = c", "((a -> b) = c)"},
      {"a IS NULL AND b", "((a IS NULL) AND b)"},
      {"a | b & c", "((a | b) & c)"},
      {"a & b + c", "(a & (b + c))"},
      {"a NOT LIKE b || c", "(a NOT LIKE (b || c))"},
      {"a BETWEEN b AND c = d", "((a BETWEEN b AND c) = d)"},
      {"a = b ISNULL", "((a = b) IS NULL)"},
      {"x::int + 1", "((x::INT) + 1)"},
  };
  for (const GroupingCase& c : cases) {
    // The same WHERE text runs against a plain and a back-quoted table name with one expected
    // grouping. The back quotes are what send the statement to the fallback dialect, so each row
    // compares the two dialects.
    for (const std::string table : {"t", "`t`"}) {
      const std::string sql = "SELECT 1 FROM " + table + " WHERE " + c.text;
      ParseResult<std::vector<Statement>> r = parse_with_dialect_fallback(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message;
      // std::get throws if the query body is anything but a plain SELECT. `sel` refers into the
      // tree owned by `r`, so it is valid only within this iteration.
      const Select& sel = *std::get<Box<Select>>((*r)[0].as<QueryStatement>()->query->body->body);
      ASSERT_TRUE(sel.selection) << sql;
      EXPECT_EQ(testing::grouping(*sel.selection), c.grouped) << sql;
    }
  }
  // Fails only if the text parses and the root of the tree is a Collate, which would mean that
  // COLLATE had swallowed "= 1 AND y". A refused parse passes too. The second call runs only when
  // the first succeeded, since && stops early.
  EXPECT_FALSE(parse_expr_text(generic_dialect(), "x COLLATE \"C\" = 1 AND y") &&
               parse_expr_text(generic_dialect(), "x COLLATE \"C\" = 1 AND y")->as<Collate>() != nullptr);
}

// Trailing text is not an error for parse_expr_text, so a successful parse does not show that the
// whole input was read. Tests that use it have to compare the resulting tree as well, as
// expect_groupings does.
TEST(PrecedenceTable, ExpressionTextStopsAfterOneExpression) {
  ParseResult<Expr> e = parse_expr_text(orvanta_dialect(), "1 + 2 extra");
  ASSERT_TRUE(e);
  EXPECT_EQ(testing::grouping(*e), "(1 + 2)");
}

}  // namespace
}  // namespace orvanta::sql::parser
