// The tsquery's parser, limits, stored bytes, decoder and text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/fts/tsquery.h"
#include "sql/fts/tsquery_parser.h"

namespace orvanta::sql::fts {
namespace {

// The tree with every operator bracketed, so shapes the text form leaves
// ambiguous can be told apart.
std::string shape(const TsQueryNode& n) {
  switch (n.kind) {
    case TsQueryKind::Lexeme:
      return n.text + (n.prefix ? "*" : "") + (n.weights ? "/" + std::to_string(n.weights) : "");
    // NOT keeps its single operand in the left child, so the right one must not be read here.
    case TsQueryKind::Not: return "!(" + shape(*n.left) + ")";
    case TsQueryKind::And: return "(" + shape(*n.left) + " & " + shape(*n.right) + ")";
    case TsQueryKind::Or: return "(" + shape(*n.left) + " | " + shape(*n.right) + ")";
    case TsQueryKind::Phrase:
      return "(" + shape(*n.left) + " <" + std::to_string(n.distance) + "> " + shape(*n.right) + ")";
  }
  // Reached only if the kind is none of the enumerators handled above.
  return "?";
}

// Gives the bracketed tree or the error message, so one string comparison covers both accepted and
// refused input.
std::string parsed(std::string_view text) {
  auto r = tsquery_parse(text, nullptr);
  return r ? shape(**r) : r.error().message();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TsQueryParser, precedence_and_lexemes) {
  // A phrase binds tightest, then NOT, AND and OR, so "!a <-> b" negates the whole phrase. Equal
  // AND operators group to the left. "<->" means distance 1, and leading zeros in a distance are
  // ignored. The parser does not fold case or stem: "Cats" is kept as written. Inside quotes, a
  // doubled quote or a backslash makes the next character literal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a & b | c", "((a & b) | c)"},
      {"a | b & c", "(a | (b & c))"},
      {"a & b & c", "((a & b) & c)"},
      {"!a & b", "(!(a) & b)"},
      {"!a <-> b", "!((a <1> b))"},
      {"a & !b <2> c", "(a & !((b <2> c)))"},
      {"a<->b", "(a <1> b)"},
      {"a&b|c", "((a & b) | c)"},
      {"a <00005> b", "(a <5> b)"},
      {"a <16383> b", "(a <16383> b)"},
      {"a:*", "a*"},
      {"a:*Ab", "a*/12"},
      {"a:", "a"},
      {"'hello world':B", "hello world/4"},
      {"'it''s'", "it's"},
      {"'''a\\\\b\\''", "'a\\b'"},
      {"'\\a\\(':*", "a(*"},
      {"Cats", "Cats"},
      {"caf\u00e9_2 & x\u00b2", "(caf\u00e9_2 & x\u00b2)"},
      {"(a)", "a"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), expected) << text;
}

TEST(TsQueryParser, errors) {
  // NOT binds looser than a phrase, so it cannot start the right operand of one without brackets.
  // Distance 16384 is read as a number and then fails the range check, while 70000 gets a
  // different message. A doubled quote is a literal quote, so "'it'' s" never closes. The ":"
  // suffix must touch its lexeme, and a vertical tab does not count as a space between tokens.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a <-> !b", "expected lexeme at: !b"},
      {"a <- b", "expected '<->' phrase op"},
      {"a < 2> b", "expected distance after '<' in phrase op"},
      {"a <x> b", "expected distance after '<' in phrase op"},
      {"a <", "expected distance after '<' in phrase op"},
      {"a <2 b", "expected '>' after distance"},
      {"a <0> b", "phrase distance 0 out of range 1..=16383"},
      {"a <16384> b", "phrase distance 16384 out of range 1..=16383"},
      {"a <70000> b", "invalid phrase distance: 70000"},
      {"a:x", "unexpected trailing input in tsquery: x"},
      {"a :*", "unexpected trailing input in tsquery: :*"},
      {"''", "empty lexeme in tsquery"},
      {"'abc", "unterminated quoted lexeme in tsquery"},
      {"'it'' s", "unterminated quoted lexeme in tsquery"},
      {"'a\\", "unterminated quoted lexeme in tsquery"},
      {"'''", "unterminated quoted lexeme in tsquery"},
      {"'' & a", "empty lexeme in tsquery"},
      {"foo-bar", "unexpected trailing input in tsquery: -bar"},
      {"", "expected lexeme at: "},
      {"   ", "expected lexeme at: "},
      {"!", "expected lexeme at: "},
      {"(", "expected lexeme at: "},
      {"()", "expected lexeme at: )"},
      {"(a", "missing closing paren"},
      {"a b", "unexpected trailing input in tsquery: b"},
      {"a\vb", "unexpected trailing input in tsquery: \vb"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), "invalid value: " + expected) << text;
}

TEST(TsQueryParser, limits) {
  const std::string complex = "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  // Brackets add no node to the tree, but their nesting is limited to 64 as well.
  EXPECT_EQ(parsed(repeat("(", 64) + "a" + repeat(")", 64)), "a");
  EXPECT_EQ(parsed(repeat("(", 65) + "a" + repeat(")", 65)), complex);
  // The lexeme is a level of its own: 63 NOTs above it make depth 64, and one more exceeds the
  // limit.
  EXPECT_NE(parsed(repeat("!", 63) + "a"), complex);
  EXPECT_EQ(parsed(repeat("!", 64) + "a"), complex);
  // These chains lean to the left, so each operator adds a level. 63 operators over the first
  // lexeme give depth 64, and 64 give 65, far below the node limit.
  for (const std::string op : {" & ", " | ", " <-> "}) {
    EXPECT_NE(parsed("a" + repeat(op + "a", 63)), complex) << op;
    EXPECT_EQ(parsed("a" + repeat(op + "a", 64)), complex) << op;
  }
  const std::string long_lexeme(65536, 'x');
  EXPECT_EQ(parsed(long_lexeme), "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
  // Bare and quoted lexemes must meet the same length limit.
  EXPECT_EQ(parsed("'" + long_lexeme + "'"), "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
}

TEST(TsQuery, stored_bytes_round_trip) {
  const TsQueryPtr q = TsQueryNode::binary(
      TsQueryKind::And, TsQueryNode::lexeme("cat"), TsQueryNode::negation(TsQueryNode::lexeme("dog", true)));
  const Bytes expected = {0x01, 0x00, 0x03, 0x00, 0x63, 0x61, 0x74, 0x00, 0x00,
                          0x03, 0x00, 0x03, 0x00, 0x64, 0x6f, 0x67, 0x00, 0x01};
  // The bytes are compared with a fixed expectation before they are decoded. A round trip alone
  // would not notice a matching change in both encoder and decoder.
  const SharedBytes bytes = *tsquery_encode(*q, nullptr);
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(shape(**tsquery_decode(*bytes, nullptr)), "(cat & !(dog*))");
  EXPECT_EQ(*format_tsquery_bytes(*bytes, nullptr), "'cat' & !'dog':*");
}

TEST(TsQuery, decoder_errors) {
  // The input must hold exactly one complete tree: bytes that end early and bytes left over after
  // it are both refused.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "truncated tsquery"},
      {{0x00}, "truncated tsquery lex"},
      {{0x00, 0x05, 0x00, 0x61}, "truncated tsquery lex body"},
      {{0x04}, "truncated phrase distance"},
      {{0x05}, "unknown tsquery tag: 5"},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, "truncated tsquery"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "trailing tsquery bytes"},
  };
  for (const auto& [bytes, expected] : cases) {
    auto r = tsquery_decode(bytes, nullptr);
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error().message(), "invalid value: " + expected);
  }
  // Prefix byte: only bit 0 counts; the weight byte is kept as stored.
  EXPECT_EQ(shape(**tsquery_decode(Bytes{0, 1, 0, 0x61, 0xFF, 3}, nullptr)), "a*/255");
  EXPECT_EQ(shape(**tsquery_decode(Bytes{0, 1, 0, 0x61, 0, 2}, nullptr)), "a");
  // The decoder accepts an empty lexeme, and the text form shows it as two quotes, although the
  // parser refuses that same text.
  EXPECT_EQ(*format_tsquery_bytes(Bytes{0, 0, 0, 0, 0}, nullptr), "''");
}

TEST(TsQuery, structural_limits_on_decode_and_encode) {
  const std::string complex = "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  // Builds the stored form of n NOTs over one lexeme, which has depth n + 1. It is written by hand
  // because tsquery_encode refuses a tree beyond the limits, so it could not supply the failing
  // case.
  auto nots = [](int n) {
    Bytes b(static_cast<std::size_t>(n), 0x03);
    b.insert(b.end(), {0x00, 0x01, 0x00, 0x61, 0x00, 0x00});
    return b;
  };
  EXPECT_TRUE(tsquery_decode(nots(63), nullptr));
  EXPECT_EQ(tsquery_decode(nots(64), nullptr).error().message(), complex);
  // A balanced AND tree of 2048 lexemes has 4095 nodes; one more lexeme
  // (chained on the right) makes 4097.
  std::vector<TsQueryPtr> level;
  for (int i = 0; i < 2048; ++i) level.push_back(TsQueryNode::lexeme("a"));
  // Each pass joins neighbours and halves the level. 2048 is a power of two, so the count stays
  // even until one root is left and i + 1 is always in range. The result has 2048 lexemes plus
  // 2047 operators and is only 12 levels deep, so the node count alone is tested.
  while (level.size() > 1) {
    std::vector<TsQueryPtr> next;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      next.push_back(TsQueryNode::binary(TsQueryKind::And, std::move(level[i]), std::move(level[i + 1])));
    }
    level = std::move(next);
  }
  const SharedBytes ok = *tsquery_encode(*level[0], nullptr);
  EXPECT_TRUE(tsquery_decode(*ok, nullptr));
  // This moves the root out of the vector, so the 4095-node tree must be encoded before this
  // point. The new OR and its lexeme bring the count to 4097.
  TsQueryPtr over = TsQueryNode::binary(TsQueryKind::Or, std::move(level[0]), TsQueryNode::lexeme("b"));
  EXPECT_EQ(tsquery_encode(*over, nullptr).error().message(), complex);
  // TsQueryNode::lexeme builds an overlong lexeme without complaint; the limit check is what
  // refuses it.
  EXPECT_EQ(tsquery_check_limits(*TsQueryNode::lexeme(std::string(65536, 'x'))).error().message(),
            "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
}

TEST(TsQuery, text_form) {
  using K = TsQueryKind;
  auto lex = [](const char* t) { return TsQueryNode::lexeme(t); };
  std::vector<std::pair<TsQueryPtr, std::string>> cases;
  // Mask 12 is 8 for A plus 4 for B, and the star is written before the letters.
  cases.emplace_back(TsQueryNode::lexeme("supern", true, 12), "'supern':*AB");
  cases.emplace_back(TsQueryNode::binary(K::And, TsQueryNode::binary(K::Or, lex("a"), lex("b")), lex("c")),
                     "('a' | 'b') & 'c'");
  // An OR gets brackets even at the top of the tree. The AND inside it needs none, because it
  // binds tighter.
  cases.emplace_back(TsQueryNode::binary(K::Or, lex("a"), TsQueryNode::binary(K::And, lex("b"), lex("c"))),
                     "('a' | 'b' & 'c')");
  cases.emplace_back(TsQueryNode::binary(K::Phrase, lex("a"), lex("b"), 3), "'a' <3> 'b'");
  cases.emplace_back(TsQueryNode::negation(TsQueryNode::binary(K::And, lex("a"), lex("b"))), "!('a' & 'b')");
  cases.emplace_back(TsQueryNode::lexeme("don't"), "'don''t'");
  // A byte that is not valid UTF-8 is shown as the replacement character, so the text stays valid.
  cases.emplace_back(TsQueryNode::lexeme("\xff"), "'\uFFFD'");
  for (const auto& [tree, expected] : cases) EXPECT_EQ(format_tsquery_tree(*tree), expected);
}

}  // namespace
}  // namespace orvanta::sql::fts
