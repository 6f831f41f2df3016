// Reading tsvector and tsquery text forms back: the text the display writes
// gives the same value again, quotes and backslashes inside lexemes
// included; tsvector texts read as PostgreSQL reads them or are refused
// with the offset of the fault; a tripped flag is the cancellation error.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <tuple>
#include <string>
#include <vector>

#include "sql/fts/text_form_read.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

// The text form of the value read from `text`, or the error.
std::string reread(std::string_view text) {
  auto read = read_tsvector_text(text, nullptr);
  if (!read) return read.error().message();
  std::string out;
  auto written = append_tsvector_text(read->shared_bytes(), nullptr, out);
  return written ? out : written.error().message();
}

std::string malformed(int offset, std::string_view what) {
  return "invalid value: malformed tsvector text at offset " + std::to_string(offset) + ": " + std::string(what);
}

// Whether the display of `map`'s stored bytes reads back as those bytes.
::testing::AssertionResult display_reads_back(const LexemeMap& map) {
  const SharedBytes stored = tsvector_encode_uncancellable(map);
  std::string text;
  if (!append_tsvector_text(*stored, nullptr, text)) return ::testing::AssertionFailure() << "no display";
  auto read = read_tsvector_text(text, nullptr);
  if (!read) return ::testing::AssertionFailure() << text << "\n" << read.error().message();
  const std::span<const std::uint8_t> bytes = read->shared_bytes();
  if (Bytes(bytes.begin(), bytes.end()) != *stored) return ::testing::AssertionFailure() << text;
  return ::testing::AssertionSuccess();
}

TEST(TsVectorTextRead, reads_back_what_the_display_writes) {
  LexemeMap map;
  for (const auto& [lexeme, position, weight] : std::vector<std::tuple<std::string, int, int>>{
           {"fox", 1, 0}, {"fox", 4, 3}, {"fox", 4, 0}, {"fox", 16383, 1}, {"rock'n'rol", 2, 2}, {"dogs'", 3, 0},
           {"'lead", 5, 0}, {"h\xc3\xa9llo", 6, 3}, {"a:1", 7, 0}, {"a' 'b", 8, 0}, {"back\\slash", 9, 1},
           {"'", 10, 0}, {"\\", 11, 0}, {"two  spaces", 12, 0}, {"x'':1 'y", 13, 2}}) {
    ASSERT_TRUE(map.add(lexeme, static_cast<std::uint16_t>(position), static_cast<std::uint8_t>(weight)));
  }
  ASSERT_TRUE(map.add_lexeme("stripped"));
  ASSERT_TRUE(map.add_lexeme("stripped'"));
  ASSERT_TRUE(map.add_lexeme(""));
  EXPECT_TRUE(display_reads_back(map));
}

// Random documents whose lexemes mix the bytes the text syntax gives a
// meaning to read back from their display as the same stored bytes.
TEST(TsVectorTextRead, random_documents_read_back_from_their_display) {
  const std::string alphabet = "ab'\\ :,1A*\t";
  std::mt19937 rng(144);
  for (int round = 0; round < 2000; ++round) {
    LexemeMap map;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
      std::string lexeme;
      for (int k = static_cast<int>(rng() % 7); k > 0; --k) lexeme += alphabet[rng() % alphabet.size()];
      if (rng() % 4 == 0) {
        ASSERT_TRUE(map.add_lexeme(lexeme));
      } else {
        const auto position = static_cast<std::uint16_t>(rng() % 3 == 0 ? kMaxPosition : 1 + rng() % 20);
        ASSERT_TRUE(map.add(lexeme, position, static_cast<std::uint8_t>(rng() % 4)));
      }
    }
    ASSERT_TRUE(display_reads_back(map));
  }
}

// Texts and PostgreSQL 15's answers: the value's text, or its refusal (ours
// names the offset of the fault).
TEST(TsVectorTextRead, reads_as_postgres_does) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t ", ""},
      {"'a'", "'a'"},
      {"'a':1", "'a':1"},
      {"'cat':1D 'dog':2", "'cat':1 'dog':2"},
      {"'a':1b", "'a':1B"},
      {"'a':1a", "'a':1A"},
      {"'a':1*", "'a':1A"},
      {"'a':1,2,3a,4B,5c,6*", "'a':1,2,3A,4B,5C,6A"},
      {"'a':16384", "'a':16383"},
      {"'a':99999", "'a':16383"},
      {"'a':2147483647", "'a':16383"},
      {"'a':016384", "'a':16383"},
      {"'a':01", "'a':1"},
      {"'a':16383,20000,5", "'a':5,16383"},
      {"'a':1,1", "'a':1"},
      {"'b':2 'a':1 'b':1C 'a':1", "'a':1 'b':1C,2"},
      {"'a'' ''b'", "'a'' ''b'"},
      {"''''", "''''"},
      {"'it''s':3", "'it''s':3"},
      {"'a\\'b'", "'a''b'"},
      {"'a\\\\b'", "'a\\\\b'"},
      {"' '", "' '"},
      {"'a'  'b'", "'a' 'b'"},
      {"'a'\t'b'\n", "'a' 'b'"},
      {"'a' ", "'a'"},
      {" 'a'", "'a'"},
      {"'a'b", "'a' 'b'"},
      {"'a' :1", "':1' 'a'"},
      {"a b", "'a' 'b'"},
      {"a:1 a:2", "'a':1,2"},
      {"'a':1 b:2,3c", "'a':1 'b':2,3C"},
      {"a&b !c", "'!c' 'a&b'"},
      {"a'b", "'a''b'"},
      {"a':1", "'a''':1"},
      {"a\\b", "'ab'"},
      {"a\\:1", "'a:1'"},
      {"a\\ b", "'a b'"},
      {"\\'a'", "'''a'''"},
      // Refused by PostgreSQL as well.
      {"'a':0", malformed(4, "a position must be 1 or more")},
      {"'a':00", malformed(4, "a position must be 1 or more")},
      {"'a':1,,2", malformed(6, "expected a position")},
      {"'a':1,", malformed(6, "expected a position")},
      {"'a':", malformed(4, "expected a position")},
      {"a:", malformed(2, "expected a position")},
      {"'a':+1", malformed(4, "expected a position")},
      {"'a':-1", malformed(4, "expected a position")},
      {"'a':1AB", malformed(6, "expected \",\" or a space after a position")},
      {"'a':1a,", malformed(7, "expected a position")},
      {"'a':1:2", malformed(5, "expected \",\" or a space after a position")},
      {"'a':1b'c'", malformed(6, "expected \",\" or a space after a position")},
      {"'a':2147483648", malformed(4, "position out of range")},
      {"'a':4294967296", malformed(4, "position out of range")},
      {"'a", malformed(0, "unterminated quoted lexeme")},
      {"'''", malformed(0, "unterminated quoted lexeme")},
      {"x ':1", malformed(2, "unterminated quoted lexeme")},
      {"\\", malformed(0, "nothing follows the backslash")},
      {"'a\\", malformed(2, "nothing follows the backslash")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(reread(text), expected) << text;
}

// Where PostgreSQL reads a value by accident of its reader, this one refuses;
// where this system's own values need it, it reads what PostgreSQL refuses
// or merges (PostgreSQL's answer in the comment).
TEST(TsVectorTextRead, deliberate_differences_from_postgres) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'a':1DA", malformed(6, "expected \",\" or a space after a position")},  // 'a':1A
      {"'a':1B2", malformed(6, "expected \",\" or a space after a position")},  // 'a':1B
      {"'a':4294967297", malformed(4, "position out of range")},                // 'a':1
      {"''", "''"},                                                             // refused
      {"'':1 'a'", "'':1 'a'"},                                                 // refused
      {"'a':2,2B", "'a':2,2B"},                                                 // 'a':2B
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(reread(text), expected) << text;
}

TEST(TsVectorTextRead, an_over_long_lexeme_is_refused) {
  EXPECT_EQ(reread("'" + std::string(65535, 'x') + "'").size(), 65537u);
  EXPECT_EQ(reread("'" + std::string(65536, 'x') + "'"),
            "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
}

TEST(TsQueryTextRead, reads_back_what_the_display_writes) {
  for (const char* text : {"'fox'", "'fox':*AB & !'dog'", "('fox' | 'cat') & 'run' <-> 'fast'", "'a' <3> 'b'",
                           "!('a' | 'b')"}) {
    auto read = read_tsquery_text(text, nullptr);
    ASSERT_TRUE(read && *read) << text;
    auto written = format_tsquery_bytes((*read)->shared_bytes(), nullptr);
    ASSERT_TRUE(written) << text;
    EXPECT_EQ(*written, text);
  }
  for (const char* text : {"", "'a' &", "(('a')", "'a' <0> 'b'"}) {
    auto read = read_tsquery_text(text, nullptr);
    ASSERT_TRUE(read) << text;
    EXPECT_FALSE(*read) << text;
  }
}

TEST(TextFormRead, a_tripped_flag_is_the_cancellation) {
  CancelFlag tripped{true};
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += (i ? " 'w" : "'w") + std::to_string(i) + "':1";
  for (const std::string& text : {std::string("'a':1"), long_text}) {
    auto vector = read_tsvector_text(text, &tripped);
    ASSERT_FALSE(vector);
    EXPECT_EQ(vector.error().message(), cancelled_error().message());
  }
  auto query = read_tsquery_text("'a' & 'b'", &tripped);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), cancelled_error().message());
}

}  // namespace
}  // namespace orvanta::sql::fts
