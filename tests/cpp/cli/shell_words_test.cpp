// The shell's line rules: Unicode white space, and when collected lines form
// a complete statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shell_words.h"

namespace orvanta::cli {
namespace {

TEST(StatementComplete, QuotesBackslashesAndTheLastCharacter) {
  struct Case {
    const char* text;
    bool with_escapes;
    bool without_escapes;
  };
  const Case cases[] = {
      {"", false, false},
      {"  \n ", false, false},
      {"SELECT 1;", true, true},
      {"SELECT 1; \u3000", true, true},  // trailing ideographic space is white space
      {"SELECT 1", false, false},
      {"SELECT 'a;", false, false},
      {"SELECT \"a;", false, false},
      {"SELECT 1; -- note", false, false},
      {"SELECT 'it''s';", true, true},      // a doubled quote flips twice
      {"SELECT '\"';", true, true},         // a double quote inside single quotes
      {"SELECT \"'\";", true, true},        // and the other way round
      {"SELECT '\\';", false, true},        // the backslash keeps the quote open
      {"SELECT '\\'';", true, false},
      {"SELECT 1; SELECT 'x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ends_complete_statement(c.text, true), c.with_escapes) << c.text;
    EXPECT_EQ(ends_complete_statement(c.text, false), c.without_escapes) << c.text;
  }
}

TEST(ShellWords, SplitAndTrimAtUnicodeWhiteSpace) {
  // No-break space, ideographic space, tab, next line (U+0085).
  EXPECT_EQ(split_words(".mode\u00a0line \t\u3000x\u0085"),
            (std::vector<std::string>{".mode", "line", "x"}));
  EXPECT_EQ(split_words("'a b'"), (std::vector<std::string>{"'a", "b'"}));
  EXPECT_EQ(trim_white_space("\u2003 .tables\r\u00a0"), ".tables");
  // Zero-width space is not White_Space: it stays part of the word.
  EXPECT_EQ(split_words("a\u200bb"), (std::vector<std::string>{"a\u200bb"}));
}

}  // namespace
}  // namespace orvanta::cli
