// Text from outside made fit for a terminal: cut, and control characters escaped.
#include <gtest/gtest.h>

#include <string>

#include "common/printable_text.h"

namespace orvanta {
namespace {

TEST(PrintableExcerpt, EscapesControlsAndCutsAtACharacterCount) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"bell\a esc\x1b[2J del\x7f nul" + std::string(1, '\0') + "!", "bell\\x07 esc\\x1b[2J del\\x7f nul\\x00!"},
      {"line\r\nnext\ttab", "line\\x0d\\x0anext\\x09tab"},
      {"c1 \xC2\x9B" "31m and \xC2\xA0nbsp", "c1 \\u009b31m and \xC2\xA0nbsp"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},  // exactly the limit of 3
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC..."},
      {"ab\ncd", "ab\\x0a..."},  // the escape of a counted character is whole
  };
  for (const auto& [text, shown] : cases) {
    const std::size_t limit = text.starts_with("\xE2") || text.starts_with("ab\n") ? 3 : 100;
    EXPECT_EQ(printable_excerpt(text, limit), shown) << text;
  }
  const std::string long_text(140'000, 'x');
  EXPECT_EQ(printable_excerpt(long_text, 1000), std::string(1000, 'x') + "...");
}

}  // namespace
}  // namespace orvanta
