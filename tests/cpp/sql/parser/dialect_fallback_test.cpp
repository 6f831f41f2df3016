// Statement-text parsing with the generic dialect as second chance.
#include <gtest/gtest.h>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"

namespace orvanta::sql::parser {
namespace {

TEST(DialectFallback, BackQuotedIdentifiersParseThroughTheGenericDialect) {
  EXPECT_FALSE(parse_sql_text("SELECT `a` FROM t", orvanta_dialect()));
  ParseResult<std::vector<Statement>> r = parse_with_dialect_fallback("SELECT `a` FROM t");
  ASSERT_TRUE(r) << r.error().message;
  const Select& s = *std::get<Box<Select>>((*r)[0].as<QueryStatement>()->query->body->body);
  EXPECT_EQ(s.projection[0].expr.as<Identifier>()->ident, (Ident{"a", '`'}));
}

TEST(DialectFallback, WhenBothFailTheEngineDialectErrorIsReported) {
  const char* sql = "SELECT FROM WHERE";
  ParseResult<std::vector<Statement>> engine = parse_sql_text(sql, orvanta_dialect());
  ASSERT_FALSE(engine);
  ParseResult<std::vector<Statement>> both = parse_with_dialect_fallback(sql);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), engine.error());
  // An engine-dialect success is taken as it is, without a second parse.
  ParseResult<std::vector<Statement>> engine_ok = parse_with_dialect_fallback("SELECT a <#> b");
  ASSERT_TRUE(engine_ok);
  const Select& s = *std::get<Box<Select>>((*engine_ok)[0].as<QueryStatement>()->query->body->body);
  EXPECT_EQ(s.projection[0].expr.as<BinaryExpr>()->op.text, "<#>");
}

// Scripts are tokenized as they are parsed, yet a tokenizer error anywhere in
// the text is what a failed parse reports, as when the text is tokenized first.
TEST(DialectFallback, TokenizerErrorLaterInTheScriptWinsOverASyntaxError) {
  for (const char* sql : {"SELECT FROM WHERE; SELECT 'open", "SELECT 1; SELECT 2 FROM; SELECT 0x1"}) {
    ParseResult<std::vector<Statement>> r = parse_sql_text(sql, orvanta_dialect());
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind, ParserErrorKind::Tokenizer) << sql << ": " << r.error().message;
  }
  ParseResult<std::vector<Statement>> ok = parse_sql_text("SELECT 1;\nSELECT 2; SELECT 3", orvanta_dialect());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
}

TEST(DialectFallback, IdentifierRulesDiffer) {
  ParseResult<Expr> engine = parse_expr_text(orvanta_dialect(), "price$2");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->as<Identifier>()->ident.value, "price$2");
  ParseResult<Expr> placeholder = parse_expr_text(orvanta_dialect(), "$1");
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->as<LiteralExpr>()->value.kind, LiteralKind::Placeholder);
  ParseResult<Expr> hash = parse_expr_text(generic_dialect(), "#tmp");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->as<Identifier>()->ident.value, "#tmp");
  EXPECT_FALSE(parse_expr_text(orvanta_dialect(), "#tmp") && parse_expr_text(orvanta_dialect(), "#tmp")->as<Identifier>());
}

}  // namespace
}  // namespace orvanta::sql::parser
