/*
 * Checks ASCII-only case handling: ascii_lowercase, which returns a view of its input or a folded
 * copy, and eq_ignore_ascii_case, which compares without building either. Bytes outside A-Z must
 * come through unchanged, so UTF-8 text is not folded.
 */
#include "common/identifier.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

TEST(AsciiLowercase, BorrowsWhenNoUpperCaseLetterIsPresent) {
  std::string name = "already_lower_\xC3\x89";  // non-ASCII bytes stay as they are
  LoweredName lowered = ascii_lowercase(name);
  EXPECT_FALSE(lowered.copied());
  // The same data pointer proves that nothing was copied, so the view is valid only while `name`
  // lives.
  EXPECT_EQ(lowered.view().data(), name.data());
}

TEST(AsciiLowercase, CopiesAndFoldsOnlyAsciiLetters) {
  // @, [, ` and { are the direct neighbours of the letter ranges, where a range check off by one
  // would show.
  LoweredName lowered = ascii_lowercase("MiXeD_@[`{Z\xC3\x89");
  EXPECT_TRUE(lowered.copied());
  EXPECT_EQ(lowered.view(), "mixed_@[`{z\xC3\x89");
  LoweredName moved = std::move(lowered);  // an owned copy survives a move
  EXPECT_EQ(moved.view(), "mixed_@[`{z\xC3\x89");
}

TEST(EqIgnoreAsciiCase, FoldsLettersOnlyAcrossBlockAndTailBoundaries) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Lengths 17 and 33 leave one byte after a multiple of 16, so the deciding byte can sit in a
  // tail. 0x40 and 0x60 differ only in bit 0x20, like a letter pair, yet must stay unequal.
  const Case cases[] = {
      {"", "", true},
      {"abc", "ABC", true},
      {"abc", "abd", false},
      {"Xbcdefghijklmnopq", "xbcdefghijklmnopq", true},  // 17 bytes: first letter
      {"abcdefghijklmnop_", "abcdefghijklmnop-", false},  // 17 bytes: non-letter
      {"@", "`", false},                                   // 0x40 vs 0x60
      {"[", "{", false},                                   // 0x5B vs 0x7B
      {"\xC3\x89", "\xC3\xA9", false},                     // not ASCII: unchanged
      {std::string(40, 'Q'), std::string(40, 'q'), true},
      {std::string(32, 'a') + "Z", std::string(32, 'a') + "y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(eq_ignore_ascii_case(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(EqIgnoreAsciiCase, AgreesWithBytewiseFoldingForEveryByte) {
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      auto fold = [](int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
      std::string a(20, 'k'), b(20, 'k');
      a[3] = static_cast<char>(x);
      b[3] = static_cast<char>(y);
      ASSERT_EQ(eq_ignore_ascii_case(a, b), fold(x) == fold(y)) << x << " " << y;
    }
  }
}

}  // namespace
}  // namespace orvanta
