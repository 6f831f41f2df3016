// Reading tsvector and tsquery text forms back: the text the display writes
// gives the same value again, quotes inside lexemes included; texts that are
// not the form are refused; a tripped flag is the cancellation error.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <tuple>
#include <string>
#include <vector>

#include "sql/fts/text_form_read.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

// The text form of the value read from `text`, or "none" when refused.
std::string reread(std::string_view text) {
  auto read = read_tsvector_text(text, nullptr);
  if (!read) return read.error().message();
  if (!*read) return "none";
  std::string out;
  auto written = append_tsvector_text((*read)->shared_bytes(), nullptr, out);
  return written ? out : written.error().message();
}

TEST(TsVectorTextRead, reads_back_what_the_display_writes) {
  LexemeMap map;
  for (const auto& [lexeme, position, weight] : std::vector<std::tuple<std::string, int, int>>{
           {"fox", 1, 0}, {"fox", 4, 3}, {"fox", 4, 0}, {"fox", 16383, 1}, {"rock'n'rol", 2, 2}, {"dogs'", 3, 0},
           {"'lead", 5, 0}, {"h\xc3\xa9llo", 6, 3}, {"a:1", 7, 0}}) {
    ASSERT_TRUE(map.add(lexeme, static_cast<std::uint16_t>(position), static_cast<std::uint8_t>(weight)));
  }
  ASSERT_TRUE(map.add_lexeme("stripped"));
  ASSERT_TRUE(map.add_lexeme(""));
  const SharedBytes stored = tsvector_encode_uncancellable(map);
  std::string text;
  ASSERT_TRUE(append_tsvector_text(*stored, nullptr, text));
  auto read = read_tsvector_text(text, nullptr);
  ASSERT_TRUE(read && *read) << text;
  const std::span<const std::uint8_t> bytes = (*read)->shared_bytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), *stored) << text;
}

TEST(TsVectorTextRead, texts_and_what_they_read_as) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"'a'", "'a'"},
      {"'a':1", "'a':1"},
      {"'a':3A,1C,2B,2", "'a':1C,2,2B,3A"},            // positions in stored order
      {"'b':2 'a':1 'b':1C 'a':1", "'a':1 'b':1C,2"},  // lexemes ordered, repeats merged
      {"'it's':3", "'it's':3"},
      {"'x'':1'", "'x'':1'"},                          // a colon list not ending the entry is lexeme text
      {"'a'  'b'", "'a'  'b'"},                        // two spaces: one lexeme holding them
      {"'16383':16383", "'16383':16383"},
      // Refused: not the form.
      {"a", "none"},
      {"'a' ", "none"},
      {" 'a'", "none"},
      {"'a", "none"},
      {"'a':", "none"},
      {"'a':0", "none"},
      {"'a':16384", "none"},
      {"'a':1D", "none"},
      {"'a':1,", "none"},
      {"'a':-1", "none"},
      {"'a':1 b", "none"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(reread(text), expected) << text;
}

TEST(TsVectorTextRead, an_over_long_lexeme_is_refused) {
  EXPECT_EQ(reread("'" + std::string(65535, 'x') + "'").size(), 65537u);
  EXPECT_EQ(reread("'" + std::string(65536, 'x') + "'"), "none");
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
