// The tsvector's map rules, stored bytes, reader errors and text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

// Gives the text or the error message. On failure, whatever was already appended is discarded.
std::string text_of(const Bytes& bytes) {
  std::string out;
  auto r = append_tsvector_text(bytes, nullptr, out);
  return r ? out : r.error().message();
}

// Encodes the map first, so its text also passes through the stored form and its reader.
std::string text_of(const LexemeMap& map) { return text_of(*tsvector_encode_uncancellable(map)); }

TEST(TsVector, stored_bytes_and_text) {
  LexemeMap map;
  // Added out of order on purpose: the stored form sorts the lexemes and merges both positions of
  // "b" into one entry.
  ASSERT_TRUE(map.add("b", 1, 0));
  ASSERT_TRUE(map.add("a", 2, 0));
  ASSERT_TRUE(map.add("b", 3, 0));
  const Bytes expected = {0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x61, 0x01, 0x00, 0x02,
                          0x00, 0x01, 0x00, 0x62, 0x02, 0x00, 0x01, 0x00, 0x03, 0x00};
  EXPECT_EQ(*tsvector_encode_uncancellable(map), expected);
  EXPECT_EQ(text_of(expected), "'a':2 'b':1,3");
  EXPECT_EQ(*tsvector_encode_uncancellable(LexemeMap{}), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(text_of(LexemeMap{}), "");
  // A weight-A position is stored with its top bits set.
  LexemeMap weighted;
  ASSERT_TRUE(weighted.add("a", 3, 3));
  // Weight 3 sits above the 14 position bits: 3 * 16384 + 3 is 0xC003, stored low byte first.
  EXPECT_EQ(*tsvector_encode_uncancellable(weighted), (Bytes{0, 1, 0, 0, 0, 1, 0, 0x61, 1, 0, 0x03, 0xC0}));
}

TEST(TsVector, map_keeps_positions_sorted_unique_and_bounded) {
  LexemeMap map;
  // Only an equal position with an equal weight is a duplicate. Position 3 therefore stays twice,
  // once plain and once as A, with the plain one first. Adding "a" without a position leaves its
  // existing positions alone.
  ASSERT_TRUE(map.add("a", 3, 0));
  ASSERT_TRUE(map.add("a", 3, 0));
  ASSERT_TRUE(map.add("a", 3, 3));
  ASSERT_TRUE(map.add("a", 1, 1));
  ASSERT_TRUE(map.add_lexeme("a"));
  ASSERT_TRUE(map.add_lexeme("it's"));
  EXPECT_EQ(text_of(map), "'a':1C,3,3A 'it''s'");
  EXPECT_FALSE(map.position_overflow());

  LexemeMap many;
  for (std::uint16_t p = 1; p <= 300; ++p) ASSERT_TRUE(many.add("x", p, 0));
  // A lexeme holds at most 255 positions. The surplus is dropped without setting the overflow
  // mark, which is for positions out of range.
  EXPECT_EQ(many.entries().at("x").size(), 255u);
  EXPECT_FALSE(many.position_overflow());

  // Position 0 adds nothing; a position past the stored range is kept at the
  // last one, and both mark the document.
  LexemeMap zero;
  ASSERT_TRUE(zero.add("z", 0, 0));
  // The first stored byte carries the mark. It is set even though no lexeme was kept.
  EXPECT_EQ(tsvector_encode_uncancellable(zero)->at(0), 1);
  EXPECT_EQ(text_of(zero), "");
  LexemeMap past;
  ASSERT_TRUE(past.add("z", 16384, 0));
  EXPECT_EQ(tsvector_encode_uncancellable(past)->at(0), 1);
  EXPECT_EQ(text_of(past), "'z':16383");

  LexemeMap big;
  // The limit counts bytes and includes 65535 itself.
  EXPECT_TRUE(big.add(std::string(65535, 'x'), 1, 0));
  auto too_long = big.add(std::string(65536, 'x'), 1, 0);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
}

TEST(TsVector, reader_refuses_truncated_bytes) {
  // Each refused case stops inside a different part of the format. The last two are accepted:
  // bytes after the final lexeme are ignored, unlike in the tsquery decoder, and a lexeme without
  // positions prints as its quoted text alone.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "invalid value: empty tsvector"},
      {{0, 1, 0}, "invalid value: truncated tsvector header"},
      {{0, 1, 0, 0, 0}, "invalid value: truncated tsvector lex"},
      {{0, 1, 0, 0, 0, 5, 0, 0x61}, "invalid value: truncated lex bytes"},
      {{0, 1, 0, 0, 0, 1, 0, 0x61}, "invalid value: truncated pos count"},
      {{0, 1, 0, 0, 0, 1, 0, 0x61, 2, 0, 1, 0}, "invalid value: truncated positions"},
      {{0, 0, 0, 0, 0, 9, 9}, ""},
      {{0, 1, 0, 0, 0, 1, 0, 0xFF, 0, 0}, "'\uFFFD'"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(text_of(bytes), expected);
}

TEST(TsVector, cancelled_encoding_gives_no_bytes) {
  LexemeMap map;
  ASSERT_TRUE(map.add("a", 1, 0));
  CancelFlag flag{true};
  // Even a map with a single entry must notice the flag, so the check cannot depend on the amount
  // of work.
  auto r = tsvector_encode(map, &flag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql::fts
