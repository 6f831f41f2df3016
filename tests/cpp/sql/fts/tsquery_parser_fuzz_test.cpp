// Random and adversarial inputs to the query parser, both decoders and the
// tokenizer: no crash, parsed trees within the limits, and every tree that
// encodes decodes to the same bytes. Fixed seed, bounded runs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/fts/text_search.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsquery_parser.h"
#include "sql/fts/tsvector.h"
#include "sql/value/utf8.h"

namespace orvanta::sql::fts {
namespace {

const std::vector<std::string> kCorpus = {
    "a & b | c", "!a <-> b", "a & !b <2> c", "a <00005> b", "a:*Ab & 'hello world':B",
    "((a | b) & (c <-> d)) | !(e & f:*)", "'it''s'", "'a\\'b\\\\' & '\\(':*", "caf\u00e9_2 | x\u00b2", "a <16383> b",
    "(((((a)))))", "!!!!a", "a <-> (b <3> c) <-> d", "'don't' & x:*abcd", "a\tb", "Cats & !Dogs:*A",
};

std::size_t depth(const TsQueryNode& n) {
  const std::size_t l = n.left ? depth(*n.left) : 0;
  const std::size_t r = n.right ? depth(*n.right) : 0;
  return 1 + std::max(l, r);
}

// Parses; a tree keeps the limits and survives the stored form unchanged.
void exercise_query(const std::string& text) {
  auto tree = tsquery_parse(text, nullptr);
  if (!tree) return;
  ASSERT_TRUE(tsquery_check_limits(**tree)) << text;
  ASSERT_LE(depth(**tree), kMaxQueryDepth) << text;
  const SharedBytes bytes = *tsquery_encode(**tree, nullptr);
  auto decoded = tsquery_decode(*bytes, nullptr);
  ASSERT_TRUE(decoded) << text;
  EXPECT_EQ(*tsquery_encode(**decoded, nullptr).value(), *bytes) << text;
  EXPECT_EQ(format_tsquery_tree(**decoded), format_tsquery_tree(**tree)) << text;
  // Its text form reads back as the same tree (SQL texts are valid UTF-8;
  // the form shows invalid bytes as U+FFFD).
  if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) return;
  const std::string form = format_tsquery_tree(**tree);
  auto again = tsquery_parse(form, nullptr);
  ASSERT_TRUE(again) << text << " => " << form;
  EXPECT_EQ(*tsquery_encode(**again, nullptr).value(), *bytes) << text << " => " << form;
}

TEST(TsQueryFuzz, every_prefix_of_the_corpus) {
  for (const std::string& q : kCorpus) {
    for (std::size_t n = 0; n <= q.size(); ++n) exercise_query(q.substr(0, n));
  }
}

TEST(TsQueryFuzz, random_mutations_of_the_corpus) {
  const std::string alphabet = "ab'():*&|!<->0123456789 \tABCD\xc3\xa9_\\";
  std::mt19937 random(58);
  for (int round = 0; round < 20000; ++round) {
    std::string q = kCorpus[random() % kCorpus.size()];
    for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
      const std::size_t at = q.empty() ? 0 : random() % (q.size() + 1);
      switch (random() % 3) {
        case 0: q.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 1: if (at < q.size()) q.erase(at, 1); break;
        default: q.insert(at, q.substr(0, random() % (q.size() + 1))); break;
      }
    }
    exercise_query(q);
    if (HasFatalFailure()) return;
  }
}

// Random bytes are refused or decode into trees within the limits; nothing
// in them can make a decoder read past its input.
TEST(TsQueryFuzz, random_bytes_to_both_decoders) {
  std::mt19937 random(58);
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes(random() % 40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 6 == 0 ? random() : random() % 5);
    if (auto tree = tsquery_decode(bytes, nullptr)) {
      // Re-encoding keeps everything but the unused bits of prefix bytes.
      ASSERT_TRUE(tsquery_check_limits(**tree));
      const SharedBytes again = *tsquery_encode(**tree, nullptr);
      ASSERT_EQ(again->size(), bytes.size());
      EXPECT_EQ(*tsquery_encode(**tsquery_decode(*again, nullptr), nullptr).value(), *again);
    }
    std::string text;
    (void)append_tsvector_text(bytes, nullptr, text);
    (void)tsvector_lexeme_count(bytes);
    (void)tsquery_match(bytes, bytes, nullptr);
  }
}

TEST(TsQueryFuzz, random_utf8_to_the_tokenizer) {
  const std::vector<std::string> pieces = {
      "a", "Z", "1", "_", "'", ".", ":", ",", " ", "\n", "\u00e9", "\u0301", "\u200d", "\u03a3",
      "\u6771", "\u30a2", "\U0001F1E6", "\U0001F600", "\uFB01", "\uFF21", "\u05D0", "\"", "\u00b2", "\u0130"};
  std::mt19937 random(58);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int n = static_cast<int>(random() % 16); n > 0; --n) text += pieces[random() % pieces.size()];
    for (const TextSearchConfig config : {TextSearchConfig::Simple, TextSearchConfig::English}) {
      const std::vector<TsToken> tokens = fts_tokenize(config, text);
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_EQ(tokens[i].position, i + 1) << text;
        ASSERT_EQ(tokens[i].text.empty(), tokens[i].stop_word) << text;
      }
      ASSERT_TRUE(to_tsvector(config, text, nullptr)) << text;
      (void)websearch_to_tsquery(config, text, nullptr);
      (void)ts_headline(config, text, *tsquery_encode(*TsQueryNode::lexeme("a"), nullptr).value(), nullptr);
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::fts
