// Trimming white space from both ends of a text, as the statement splitter
// and the extra statements see it: Unicode white space goes, anything else
// (invalid bytes included) stays.
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/unicode_text.h"

namespace orvanta::sql::parser {
namespace {

TEST(UnicodeTrim, BothEndsAndOnlyWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::string nbsp = "\xC2\xA0";            // U+00A0
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string e_acute = "\xC3\xA9";          // not white space
  const Case cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {" a b ", "a b"},
      {nbsp + "x" + ideographic + nbsp, "x"},
      {"x" + e_acute, "x" + e_acute},
      {ideographic, ""},
      {"x\xA0", "x\xA0"},            // a stray continuation byte stays
      {"x\xE3\x80", "x\xE3\x80"},    // a cut sequence stays
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"y" + std::string(3, ' ') + ideographic, "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
}

// Trimming reads only the white space at the ends, whatever lies between.
TEST(UnicodeTrim, LongTextsAreTrimmedFromTheirEnds) {
  std::string text = " " + std::string(std::size_t{8} << 20, 'x') + "\n";
  EXPECT_EQ(trim_unicode(text).size(), text.size() - 2);
}

}  // namespace
}  // namespace orvanta::sql::parser
