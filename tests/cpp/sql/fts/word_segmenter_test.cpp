// Word segmentation: Unicode's own boundary test file, and the ASCII path
// against the full rules.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sql/fts/word_segmenter.h"
#include "test_data_path.h"

namespace orvanta::sql::fts {
namespace {

// Every line of WordBreakTest.txt (Unicode 15.0): "÷" marks a boundary, "×"
// none, between hexadecimal code points.
TEST(WordSegmenter, follows_the_unicode_boundary_tests) {
  std::ifstream file(test::test_data_path("WordBreakTest.txt"));
  ASSERT_TRUE(file) << "tests/data/WordBreakTest.txt is missing";
  std::string line;
  int checked = 0;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string field, text;
    std::vector<std::size_t> expected;
    while (fields >> field) {
      if (field == "\xC3\xB7") {  // ÷
        if (!text.empty()) expected.push_back(text.size());
      } else if (field != "\xC3\x97") {  // ×
        icu::UnicodeString(static_cast<UChar32>(std::stoul(field, nullptr, 16))).toUTF8String(text);
      }
    }
    std::vector<std::size_t> got;
    for (const TextSpan& s : word_break_segments(text)) got.push_back(s.end);
    EXPECT_EQ(got, expected) << line;
    ++checked;
  }
  EXPECT_GT(checked, 1800);
}

TEST(WordSegmenter, words_are_segments_with_a_letter_or_a_number) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"3.14 a_b x:y 1,000 a,b", {"3.14", "a_b", "x:y", "1,000", "a", "b"}},
      {"___ , . don't", {"don't"}},
      // A superscript digit is a number but no Numeric joiner: its own word.
      {"caf\u00e9_2 x\u00b2 \u2164", {"caf\u00e9_2", "x", "\u00b2", "\u2164"}},
      // Default rules, not a dictionary: a run of ideographs splits per
      // character, a colon joins letters.
      {"\u6771\u4eac\u90fd", {"\u6771", "\u4eac", "\u90fd"}},
      {"x\u00e9:y", {"x\u00e9:y"}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::string> got;
    for (const TextSpan& s : unicode_words(text)) got.push_back(text.substr(s.begin, s.end - s.begin));
    EXPECT_EQ(got, expected) << text;
  }
}

// The ASCII scanner must find exactly the words of the full rules.
TEST(WordSegmenter, ascii_path_equals_the_unicode_rules) {
  const std::string alphabet = "aZ09_'.:,;\" -\t\n\r\x0b\x0c!@#$%^&*()";
  std::mt19937 random(58);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 12, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    std::vector<std::pair<std::size_t, std::size_t>> ascii, full;
    for (const TextSpan& s : ascii_words(text)) ascii.emplace_back(s.begin, s.end);
    for (const TextSpan& s : unicode_words(text)) full.emplace_back(s.begin, s.end);
    ASSERT_EQ(ascii, full) << "text: [" << text << "]";
  }
}

}  // namespace
}  // namespace orvanta::sql::fts
