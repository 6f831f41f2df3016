// The tsquery text form read back by the query parser: random trees and the
// deepest shapes the limits allow come back as the same tree (the same stored
// bytes), render to the same text again and match the same documents.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/fts/text_search.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsquery_parser.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

using K = TsQueryKind;

// Lexemes holding the characters the text form must escape or keep inside
// the quotes, and some that prefix others.
const std::vector<std::string> kLexemes = {"a",    "b",   "ab",          "don't", "don''t", "'",   "''",
                                           "\\",   "a\\", "a\\'b",       "x:1",   "x:*A",  "two words",
                                           "caf\u00e9", "(", "a & b) | (c"};

// The stored bytes, or the error, of a tree.
std::string stored(const TsQueryNode& tree) {
  auto bytes = tsquery_encode(tree, nullptr);
  return bytes ? std::string((*bytes)->begin(), (*bytes)->end()) : bytes.error().message();
}

TsQueryPtr random_tree(std::mt19937& rng, int levels) {
  if (levels <= 1 || rng() % 4 == 0) {
    const std::uint8_t weights = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng() % 16) : 0;
    return TsQueryNode::lexeme(kLexemes[rng() % kLexemes.size()], rng() % 4 == 0, weights);
  }
  switch (rng() % 4) {
    case 0: return TsQueryNode::negation(random_tree(rng, levels - 1));
    case 1: return TsQueryNode::binary(K::And, random_tree(rng, levels - 1), random_tree(rng, levels - 1));
    case 2: return TsQueryNode::binary(K::Or, random_tree(rng, levels - 1), random_tree(rng, levels - 1));
    default: {
      const auto distance = static_cast<std::uint16_t>(rng() % 5 == 0 ? kMaxPosition : 1 + rng() % 3);
      return TsQueryNode::binary(K::Phrase, random_tree(rng, levels - 1), random_tree(rng, levels - 1), distance);
    }
  }
}

// Documents over the lexemes above, a few positions each, some weighted.
std::vector<SharedBytes> random_documents(std::mt19937& rng, int count) {
  std::vector<SharedBytes> docs;
  for (int d = 0; d < count; ++d) {
    LexemeMap map;
    for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n) {
      const std::string& lexeme = kLexemes[rng() % kLexemes.size()];
      EXPECT_TRUE(map.add(lexeme, static_cast<std::uint16_t>(1 + rng() % 8), static_cast<std::uint8_t>(rng() % 4)));
    }
    docs.push_back(tsvector_encode_uncancellable(map));
  }
  return docs;
}

// The outcome of `@@` (true, false or the error, as AND/OR/NOT inside a
// phrase is refused) per document.
std::string matches(const TsQueryNode& tree, const std::vector<SharedBytes>& docs) {
  const SharedBytes query = *tsquery_encode(tree, nullptr);
  std::string out;
  for (const SharedBytes& doc : docs) {
    auto matched = tsquery_match(*doc, *query, nullptr);
    out += matched ? (*matched ? "t" : "f") : "[" + matched.error().message() + "]";
  }
  return out;
}

// Reads the text form back; the tree, the text and the matches agree.
void expect_round_trip(const TsQueryNode& tree, const std::vector<SharedBytes>& docs) {
  const std::string text = format_tsquery_tree(tree);
  auto again = tsquery_parse(text, nullptr);
  ASSERT_TRUE(again) << text << "\n" << again.error().message();
  EXPECT_EQ(stored(**again), stored(tree)) << text;
  EXPECT_EQ(format_tsquery_tree(**again), text);
  if (!docs.empty()) {
    EXPECT_EQ(matches(**again, docs), matches(tree, docs)) << text;
  }
}

TEST(TsQueryTextRoundTrip, random_trees_read_back_as_themselves) {
  std::mt19937 rng(144);
  const std::vector<SharedBytes> docs = random_documents(rng, 24);
  for (int round = 0; round < 3000; ++round) {
    const TsQueryPtr tree = random_tree(rng, 2 + static_cast<int>(rng() % 6));
    expect_round_trip(*tree, docs);
    if (HasFatalFailure()) return;
  }
}

// Chains of 64 levels leaning either way, with every operator, and the same
// through NOT: the brackets the text adds stay within the parser's nesting.
TEST(TsQueryTextRoundTrip, the_deepest_trees_read_back) {
  for (const K kind : {K::And, K::Or, K::Phrase, K::Not}) {
    for (const bool lean_right : {false, true}) {
      TsQueryPtr tree = TsQueryNode::lexeme("z'");
      for (int level = 1; level < static_cast<int>(kMaxQueryDepth); ++level) {
        TsQueryPtr leaf = TsQueryNode::lexeme(level % 2 ? "a" : "b\\");
        if (kind == K::Not) {
          // NOT over alternately an AND and a phrase of the tree so far.
          tree = level % 2 ? TsQueryNode::negation(std::move(tree))
                           : TsQueryNode::binary(level % 4 ? K::And : K::Phrase, std::move(tree), std::move(leaf), 2);
        } else if (lean_right) {
          tree = TsQueryNode::binary(kind, std::move(leaf), std::move(tree), 3);
        } else {
          tree = TsQueryNode::binary(kind, std::move(tree), std::move(leaf), 3);
        }
      }
      ASSERT_TRUE(tsquery_check_limits(*tree));
      expect_round_trip(*tree, {});
    }
  }
}

// What the text form writes for the shapes it used to leave ambiguous, and
// for lexemes with quotes and backslashes; shapes that were unambiguous keep
// their text.
TEST(TsQueryTextRoundTrip, text_of_each_grouping) {
  auto lex = [](const char* t) { return TsQueryNode::lexeme(t); };
  auto bin = [](K kind, TsQueryPtr l, TsQueryPtr r, std::uint16_t distance = 1) {
    return TsQueryNode::binary(kind, std::move(l), std::move(r), distance);
  };
  std::vector<std::pair<TsQueryPtr, std::string>> cases;
  cases.emplace_back(TsQueryNode::negation(bin(K::And, lex("a"), lex("b"))), "!('a' & 'b')");
  cases.emplace_back(TsQueryNode::negation(bin(K::Or, lex("a"), lex("b"))), "!('a' | 'b')");
  cases.emplace_back(TsQueryNode::negation(bin(K::Phrase, lex("a"), lex("b"))), "!'a' <-> 'b'");
  cases.emplace_back(bin(K::Phrase, bin(K::And, lex("a"), lex("b")), lex("c")), "('a' & 'b') <-> 'c'");
  cases.emplace_back(bin(K::Phrase, lex("a"), TsQueryNode::negation(lex("b"))), "'a' <-> (!'b')");
  cases.emplace_back(bin(K::Phrase, TsQueryNode::negation(lex("a")), lex("b")), "(!'a') <-> 'b'");
  cases.emplace_back(bin(K::Phrase, lex("a"), bin(K::Phrase, lex("b"), lex("c"), 2)), "'a' <-> ('b' <2> 'c')");
  cases.emplace_back(bin(K::Phrase, bin(K::Phrase, lex("a"), lex("b")), lex("c"), 3), "'a' <-> 'b' <3> 'c'");
  cases.emplace_back(bin(K::And, lex("a"), bin(K::And, lex("b"), lex("c"))), "'a' & ('b' & 'c')");
  cases.emplace_back(bin(K::And, bin(K::And, lex("a"), lex("b")), lex("c")), "'a' & 'b' & 'c'");
  cases.emplace_back(bin(K::And, TsQueryNode::negation(lex("a")), bin(K::Phrase, lex("b"), lex("c"))),
                     "!'a' & 'b' <-> 'c'");
  cases.emplace_back(bin(K::Or, lex("a"), bin(K::Or, lex("b"), lex("c"))), "('a' | ('b' | 'c'))");
  cases.emplace_back(TsQueryNode::lexeme("don't", true, 8), "'don''t':*A");
  cases.emplace_back(lex("a\\'b"), "'a\\\\''b'");
  cases.emplace_back(lex("two words"), "'two words'");
  for (const auto& [tree, expected] : cases) {
    EXPECT_EQ(format_tsquery_tree(*tree), expected);
    expect_round_trip(*tree, {});
  }
}

}  // namespace
}  // namespace orvanta::sql::fts
