// The tokenizer: positions, stop words, stems, normalisation, and the lexeme
// length and cancellation checks of tokenize_to_tsvector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/fts/tokenizer.h"

namespace orvanta::sql::fts {
namespace {

// Joins tokens with spaces as text@position and writes a stop word as "-". Its position still
// shows, so "The cats" in English reads "-@1 cat@2".
std::string render(const std::vector<TsToken>& tokens) {
  std::string out;
  for (const TsToken& t : tokens) {
    if (!out.empty()) out += ' ';
    out += (t.stop_word ? std::string("-") : t.text) + "@" + std::to_string(t.position);
  }
  return out;
}

TEST(Tokenizer, tokens_and_positions) {
  using enum TextSearchConfig;
  // Stop words use up positions, which is why "mats" is at 6 and not 3. They are matched whatever
  // their case, and "don't" stays one token although "don" alone is a stop word. The ligature and
  // the full-width letters come out as plain lower-case ones.
  const std::vector<std::tuple<TextSearchConfig, std::string, std::string>> cases = {
      {English, "The cats sat on the mats", "-@1 cat@2 sat@3 -@4 -@5 mat@6"},
      {Simple, "Hello, World!", "hello@1 world@2"},
      {Simple, " .,;!? ", ""},
      {Simple, "", ""},
      {English, "A THE don don't", "-@1 -@2 -@3 don't@4"},
      {Simple, "\uFB01 \uFF21\uFF22\uFF23", "fi@1 abc@2"},
      // Full lower-casing with the final-sigma rule.
      {Simple, "\u039F\u0394\u039F\u03A3", "\u03bf\u03b4\u03bf\u03c2@1"},
      {English, "Running QUICKLY", "run@1 quick@2"},
  };
  for (const auto& [config, text, expected] : cases) EXPECT_EQ(render(fts_tokenize(config, text)), expected) << text;
}

TEST(Tokenizer, positions_stop_at_one_past_the_stored_range) {
  std::string text;
  // Each "w " is one word, so the token at index i would have position i + 1. Index 16382 reaches
  // 16383, the last value that can be stored; from index 16383 on, each checked position stays at
  // 16384, and no token is dropped.
  for (int i = 0; i < 20000; ++i) text += "w ";
  const std::vector<TsToken> tokens = fts_tokenize(TextSearchConfig::Simple, text);
  ASSERT_EQ(tokens.size(), 20000u);
  EXPECT_EQ(tokens[16382].position, 16383);
  EXPECT_EQ(tokens[16383].position, 16384);
  EXPECT_EQ(tokens.back().position, 16384);
}

TEST(Tokenizer, query_words_are_not_split) {
  EXPECT_EQ(normalize_query_word(TextSearchConfig::English, "Running"), "run");
  EXPECT_EQ(normalize_query_word(TextSearchConfig::English, "The"), std::nullopt);
  // The space stays inside the lexeme: the whole input is one word here, unlike in fts_tokenize.
  EXPECT_EQ(normalize_query_word(TextSearchConfig::Simple, "Hello World"), "hello world");
  EXPECT_TRUE(is_english_stop_word("yourselves"));
  EXPECT_FALSE(is_english_stop_word("yourselve"));
  // The lookup expects lower case. "The" is refused here yet dropped by normalize_query_word
  // above.
  EXPECT_FALSE(is_english_stop_word("The"));
}

TEST(Tokenizer, tsvector_tokens_refuse_long_lexemes_and_cancellation) {
  const std::string long_word(65536, 'x');
  auto r = tokenize_to_tsvector(TextSearchConfig::Simple, "a " + long_word, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
  // Cutting one character leaves 65535 bytes, the longest lexeme accepted.
  EXPECT_TRUE(tokenize_to_tsvector(TextSearchConfig::Simple, long_word.substr(1), nullptr));

  CancelFlag flag{true};
  auto cancelled = tokenize_to_tsvector(TextSearchConfig::Simple, "a b", &flag);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "storage error: the operation was cancelled");
  // The same pipeline with and without a flag.
  CancelFlag idle{false};
  const std::string text = "Stra\u00dfe \u00c9t\u00e9 caf\u00e9s, don't 3.14";
  // fts_tokenize takes no flag and serves as the reference for the version that can be cancelled.
  EXPECT_EQ(render(*tokenize_to_tsvector(TextSearchConfig::English, text, &idle)),
            render(fts_tokenize(TextSearchConfig::English, text)));
}

}  // namespace
}  // namespace orvanta::sql::fts
