// Lexical rules of the engine dialect's tokenizer.
#include <gtest/gtest.h>

#include "sql/parser/dialect.h"
#include "sql/parser/tokenizer.h"

namespace orvanta::sql::parser {
namespace {

// Tokens as "KIND:text" joined with spaces (quoted words show their quote).
std::string describe(std::string_view sql, const Dialect& dialect = orvanta_dialect()) {
  TokenizeResult r = tokenize(sql, dialect);
  // An error replaces the token list, so a case that fails unexpectedly shows the tokenizer's
  // message in the mismatch.
  if (r.error) return "error: " + r.error->message;
  std::string out;
  for (const Token& t : r.tokens) {
    // Eof closes the list and is not printed, so an input without tokens gives an empty string.
    if (t.kind == TokenKind::Eof) break;
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      // An unquoted word has a zero quote character and prints as W. A quoted one shows its
      // delimiter, so "x" and `x` differ in the output.
      case TokenKind::Word: out += t.quote ? std::string("Q") + t.quote + ":" : "W:"; break;
      case TokenKind::Number: out += "N:"; break;
      case TokenKind::String: out += "S:"; break;
      case TokenKind::DollarString: out += "D[" + t.tag + "]:"; break;
      case TokenKind::EscapedString: out += "E:"; break;
      case TokenKind::UnicodeString: out += "U:"; break;
      case TokenKind::HexString: out += "X:"; break;
      case TokenKind::BitString: out += "B:"; break;
      case TokenKind::NationalString: out += "NS:"; break;
      case TokenKind::Placeholder: out += "P:"; break;
      case TokenKind::Symbol: out += "O:"; break;
      // Kinds without a label, such as comments, would show up as ?: and fail the comparison.
      default: out += "?:"; break;
    }
    out += t.text;
  }
  return out;
}

// For most tests the second member is the full output of describe; the numeric junk test stores
// just the column part of the message.
struct TokensCase {
  const char* sql;
  const char* tokens;
};

TEST(TokenizerLexicalRules, TokensOfTheEngineDialect) {
  const TokensCase cases[] = {
      {"é_name price$2 _x a1", "W:é_name W:price$2 W:_x W:a1"},
      {"\"My \"\"Col\"\"\"", "Q\":My \"Col\""},
      {"'it''s' ''", "S:it's S:"},
      {"$$a;b$$ $tag$x$y$tag$", "D[]:a;b D[tag]:x$y"},
      {"E'a\\'b' e'x'", "E:a\\'b E:x"},
      {"U&'d\\0061' X'1F' B'101' N'nat' n'x'", "U:d\\0061 X:1F B:101 NS:nat NS:x"},
      {"e x n", "W:e W:x W:n"},
      {"$1 $+2 $x $ ?", "P:$1 P:$+2 P:$x P:$ O:?"},
      {"1.50 1e5 .5 1.e3 4e-2 1..2 1.5.x 2+e", "N:1.50 N:1e5 N:.5 N:1.e3 N:4e-2 N:1 O:. N:.2 N:1.5 O:. W:x N:2 O:+ W:e"},
      {"a -- comment ; here\nb", "W:a W:b"},
      {"a /* c /* not nested */ b", "W:a W:b"},
      {"a<#>b a < #> b", "W:a O:<#> W:b W:a O:< O:#> W:b"},
      {"a=-1 a<-1 a*-b a||-1", "W:a O:= O:- N:1 W:a O:< O:- N:1 W:a O:* O:- W:b W:a O:|| O:- N:1"},
      {"a=? x!=-1 a<>?", "W:a O:= O:? W:x O:!= O:- N:1 W:a O:<> O:?"},
      {"a=??? ???? a<>?-? a|/-?", "W:a O:= O:? O:? O:? O:? O:? O:? O:? W:a O:<> O:?- O:? W:a O:|/ O:- O:?"},
      {"x*-+-1 a!~~*?|b", "W:x O:* O:- O:+ O:- N:1 W:a O:!~~*?| W:b"},
      {"@@_tz ->> #>> <=> ::int :=", "O:@@ W:_tz O:->> O:#>> O:<=> O::: W:int O::="},
      {"a*/*x*/b", "W:a O:* W:b"},
      {"`a`", "O:` W:a O:`"},
  };
  for (const TokensCase& c : cases) EXPECT_EQ(describe(c.sql), c.tokens) << c.sql;
}

TEST(TokenizerLexicalRules, GenericDialectQuotesWithBackticksAndAllowsHashIdentifiers) {
  // A doubled backtick inside the quotes stands for one, just as doubled double quotes do. The
  // engine dialect reads the backtick as a plain symbol instead, as the last row of its table
  // shows.
  EXPECT_EQ(describe("`a``b` #x @y", generic_dialect()), "Q`:a`b W:#x W:@y");
}

TEST(TokenizerLexicalRules, MalformedTokensAreErrorsWithPositions) {
  // Positions count from 1 and name the start of the broken token, not the end of the input: in
  // SELECT 'abc the quote is the eighth character. In the E string the backslash escapes the
  // closing quote, which leaves the literal open.
  const TokensCase cases[] = {
      {"SELECT 'abc", "error: Unterminated string literal at Line: 1, Column: 8"},
      {"SELECT\n  /* x", "error: Unexpected EOF while in a multi-line comment at Line: 2, Column: 3"},
      {"SELECT $a$ x", "error: Unterminated dollar-quoted string at Line: 1, Column: 8"},
      {"\"abc", "error: Expected close delimiter '\"' before EOF. at Line: 1, Column: 1"},
      {"E'\\'", "error: Unterminated string literal at Line: 1, Column: 1"},
  };
  for (const TokensCase& c : cases) EXPECT_EQ(describe(c.sql), c.tokens) << c.sql;
  // 0xC3 announces a two-byte sequence, but 0x28 is no continuation byte, so the text is not valid
  // UTF-8 even though the quotes match.
  const std::string invalid = std::string("SELECT '") + "\xC3\x28" + "'";
  TokenizeResult r = tokenize(invalid, orvanta_dialect());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ParserErrorKind::Tokenizer);
  EXPECT_NE(r.error->message.find("invalid UTF-8"), std::string::npos);
}

// A number glued to letters, digits' separators or an exponent without digits
// is refused rather than read as a number and an alias.
TEST(TokenizerLexicalRules, TrailingJunkAfterANumberIsAnError) {
  // The column is where the number starts, not where the junk does: in LIMIT 10offset it is 23,
  // the position of the 1. Note that 1.x is refused because the dot belongs to the number, while
  // 1.5.x is accepted in the token table above.
  const TokensCase cases[] = {
      {"SELECT 0x10", "Column: 8"},
      {"SELECT 1_000_000", "Column: 8"},
      {"SELECT 123abc", "Column: 8"},
      {"SELECT 1e", "Column: 8"},
      {"SELECT 1e+", "Column: 8"},
      {"SELECT 1.5e3x", "Column: 8"},
      {"SELECT .5e-x", "Column: 8"},
      {"SELECT 1.x", "Column: 8"},
      {"SELECT a FROM t LIMIT 10offset 5", "Column: 23"},
      {"SELECT 1é", "Column: 8"},
  };
  // The casts give both entries the type const Dialect*, which the braced list needs to have one
  // element type.
  for (const Dialect* d : {static_cast<const Dialect*>(&orvanta_dialect()), static_cast<const Dialect*>(&generic_dialect())}) {
    for (const TokensCase& c : cases) {
      TokenizeResult r = tokenize(c.sql, *d);
      ASSERT_TRUE(r.error) << c.sql;
      EXPECT_EQ(r.error->kind, ParserErrorKind::Tokenizer);
      EXPECT_EQ(r.error->message, std::string("trailing junk after numeric literal at Line: 1, ") + c.tokens) << c.sql;
    }
  }
}

// The stream hands out exactly what tokenize returns, Eof included, and ends
// with the same error.
TEST(TokenizerLexicalRules, TokenStreamYieldsTheTokensOfTokenize) {
  // The bad bytes come in the second statement, so good tokens precede the error.
  const std::string bad_utf8 = std::string("SELECT 'a';\nSELECT ") + "\xC3\x28";
  for (const Dialect* d : {static_cast<const Dialect*>(&orvanta_dialect()), static_cast<const Dialect*>(&generic_dialect())}) {
    for (std::string_view sql : {std::string_view("SELECT a, 1.5 FROM t; /*+ hint */ SELECT ?? -- c\n;"),
                                 std::string_view("SELECT 1; SELECT 'open"), std::string_view(""),
                                 std::string_view("SELECT 1e"), std::string_view(bad_utf8)}) {
      const TokenizeResult all = tokenize(sql, *d);
      TokenStream stream(sql, *d);
      for (const Token& expected : all.tokens) {
        const Token t = stream.next();
        EXPECT_EQ(t.kind, expected.kind) << sql;
        EXPECT_EQ(t.text, expected.text) << sql;
        EXPECT_EQ(t.offset, expected.offset) << sql;
        EXPECT_EQ(t.line, expected.line) << sql;
      }
      // On success the loop has already taken the Eof token, so this asks once more and must get
      // Eof again. After an error the stream also reports Eof, which means that callers have to
      // look at error() to tell the two endings apart.
      EXPECT_EQ(stream.next().kind, TokenKind::Eof) << sql;
      // Compared after the stream is drained, since a token-by-token reader meets the error just
      // when it reaches it.
      EXPECT_EQ(stream.error(), all.error) << sql;
    }
  }
}

TEST(TokenizerLexicalRules, TriviaIsKeptOnRequest) {
  const std::string_view sql = "a -- c\n/* d */ b";
  // The third argument asks for white space and comments to be kept as tokens; the other tests
  // leave it out and never see them.
  TokenizeResult r = tokenize(sql, orvanta_dialect(), true);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.tokens.size(), 8u);  // a ws comment ws comment ws b Eof
  // Cuts the token out of the source by its offsets, with end being one past the last byte. This
  // checks the positions and not the stored text.
  const auto span = [&](const Token& t) { return sql.substr(t.offset, t.end - t.offset); };
  EXPECT_EQ(r.tokens[2].kind, TokenKind::Comment);
  EXPECT_EQ(span(r.tokens[2]), "-- c");
  EXPECT_EQ(r.tokens[4].kind, TokenKind::Comment);
  EXPECT_EQ(span(r.tokens[4]), "/* d */");
  // The newline that ends a line comment is not part of the comment but a white space token of its
  // own.
  EXPECT_EQ(span(r.tokens[3]), "\n");
}

}  // namespace
}  // namespace orvanta::sql::parser
