// Text from outside made fit for a terminal: cut, and control characters escaped.
#include <gtest/gtest.h>

#include <string>

#include "common/printable_text.h"

namespace orvanta {
namespace {

TEST(PrintableExcerpt, EscapesControlsAndCutsAtACharacterCount) {
  // The NUL is appended as a std::string because a plain literal would end there. The literal
  // after \x9B is split so that the hex escape does not swallow the digits 31. U+009B is a C1
  // control and is escaped; U+00A0, just past that range, is kept.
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
    // Rows that test the cut get a limit of 3, the others one they cannot reach. The limit counts
    // input characters, not bytes or output: three euro signs are nine bytes and fit, and the line
    // feed in "ab\ncd" counts once though it prints as four characters.
    const std::size_t limit = text.starts_with("\xE2") || text.starts_with("ab\n") ? 3 : 100;
    EXPECT_EQ(printable_excerpt(text, limit), shown) << text;
  }
  const std::string long_text(140'000, 'x');
  EXPECT_EQ(printable_excerpt(long_text, 1000), std::string(1000, 'x') + "...");
}

TEST(EscapeControlCharacters, EscapesInPlaceFromAnOffsetUncut) {
  struct Case {
    std::string text;
    std::size_t from;
    bool keep_line_feeds;
    std::string shown;
  };
  // Offset 9 is the second ESC, so the first one stays raw. Unlike the excerpt, this function
  // leaves malformed bytes such as 0xFF alone, and a lone 0xC2 at the very end has no second byte
  // to look at.
  const Case cases[] = {
      {"plain", 0, true, "plain"},
      {"A\x1b]0;PWNED\x07" "B", 0, true, "A\\x1b]0;PWNED\\x07B"},
      {"a\nb\r\tc", 0, true, "a\nb\\x0d\\x09c"},
      {"a\nb", 0, false, "a\\x0ab"},
      {"\x1b kept | \x1b", 9, true, "\x1b kept | \\x1b"},  // bytes before `from` are the caller's
      {"c1 \xC2\x9B and \xC2\xA0 bad \xFF\xC2", 0, true, "c1 \\u009b and \xC2\xA0 bad \xFF\xC2"},
      {std::string(50'000, 'x') + "\x7f", 0, true, std::string(50'000, 'x') + "\\x7f"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    escape_control_characters(text, c.from, c.keep_line_feeds);
    EXPECT_EQ(text, c.shown) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace orvanta
