// Reading and writing JSON text: grammar, exact numbers, key order, escaping,
// pretty layout, depth limit, parse errors with positions and cancellation.
#include <gtest/gtest.h>

#include <string>

#include "sql/json/json_text.h"

namespace orvanta::sql {
namespace {

// Reads JSON text into a tree and writes it back, checking the exact text or the exact error. The
// helpers compact and parse_error reduce each input to one string for the tables, and nested
// builds the bracket runs that probe the depth limit. Numbers keep their spelling through the tree
// and object keys come out in byte order. The reader stops at 127 levels unless its caller allows
// more, while the writer holds to that limit in any case.
std::string compact(std::string_view text) {
  CancelPoll poll;
  auto tree = json_parse_text(text, poll);
  EXPECT_TRUE(tree) << text << ": " << tree.error().message();
  if (!tree) return {};
  std::string out;
  EXPECT_TRUE(write_json_text(*tree, out));
  return out;
}

// An input that parses after all fails the EXPECT and returns an empty string, which then fails
// the caller's comparison too.
std::string parse_error(std::string_view text) {
  CancelPoll poll;
  auto tree = json_parse_text(text, poll);
  EXPECT_FALSE(tree) << text;
  return tree ? "" : tree.error().message();
}

// The depth counts containers, and the innermost one is empty: depth 2 with square brackets gives
// "[[]]".
std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Of two equal keys the later value stays, so a ends up as 3. Keys compare as unsigned bytes,
// which puts z (7A) before é (C3 A9). Escapes are read into UTF-8 and written back only where
// needed: U+001F comes out as a lower-case escape, while the slash and U+007F are written raw.
TEST(JsonText, round_trips_keep_numbers_exactly_and_sort_keys) {
  const std::pair<const char*, const char*> cases[] = {
      {" [1, 2] ", "[1,2]"},
      {"1.50", "1.50"},
      {"-0", "-0"},
      {"1E+2", "1E+2"},
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
      {"0.000000000000000000000000000001e-999", "0.000000000000000000000000000001e-999"},
      {R"({"b":1,"a":2,"a":3})", R"({"a":3,"b":1})"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},  // bytes, not code points
      {R"("\u0001\u007f/\/\"\\\b\f\n\r\t")", "\"\\u0001\x7f//\\\"\\\\\\b\\f\\n\\r\\t\""},
      {R"("\u001F")", R"("\u001f")"},
      {R"("\ud83d\ude00\u00e9")", "\"\xf0\x9f\x98\x80\xc3\xa9\""},
      {R"("a\u0000b")", R"("a\u0000b")"},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(compact(in), out) << in;
}

// Lines count from 1, and the column is that of the offending character: in "[1 2]" the 2 is the
// fourth. At the end of input the column is the number of characters on the last line, so it is 0
// right after a line break.
TEST(JsonText, errors_name_the_fault_and_its_position) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12x4\"", "unexpected end of hex escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
  };
  for (const auto& [in, message] : cases) {
    EXPECT_EQ(parse_error(in), std::string("invalid value: invalid JSON: ") + message) << in;
  }
}

TEST(JsonText, nesting_stops_at_127_levels) {
  EXPECT_EQ(compact(nested(127, "[", "]")), nested(127, "[", "]"));
  // The limit is hit on the opening bracket of level 128, which is also column 128, before any
  // closing bracket is read.
  EXPECT_EQ(parse_error(nested(128, "[", "]")),
            "invalid value: invalid JSON: recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Objects count as levels just as arrays do; the scalar 1 inside adds none.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_NE(parse_error(objects).find("recursion limit exceeded"), std::string::npos);
  // Deep input far past the limit fails without exhausting the stack.
  EXPECT_NE(parse_error(nested(1'000'000, "[", "]")).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonText, a_caller_may_allow_deeper_nesting) {
  CancelPoll poll;
  // One level more than the default admits 128 levels, and 129 is refused again.
  auto deeper = json_parse_text(nested(128, "[", "]"), poll, kJsonMaxDepth + 1);
  ASSERT_TRUE(deeper);
  auto past = json_parse_text(nested(129, "[", "]"), poll, kJsonMaxDepth + 1);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().message().find("recursion limit exceeded"), std::string::npos);
  // The writers keep SQL's limit.
  std::string out;
  EXPECT_FALSE(write_json_text(*deeper, out));
}

TEST(JsonText, writers_refuse_trees_past_the_limit) {
  // The first array is one level and the loop wraps it 127 times, giving 128, one too many. The
  // tree is built directly because the reader would refuse such text by default.
  JsonValue deep = JsonValue::array({});
  for (int i = 0; i < 127; ++i) deep = JsonValue::array({std::move(deep)});
  std::string out;
  auto r = write_json_text(deep, out);
  ASSERT_FALSE(r);
  // The writer has no input text to point into, so its message carries no line or column.
  EXPECT_EQ(r.error().message(), "invalid value: recursion limit exceeded");
}

TEST(JsonText, pretty_layout) {
  CancelPoll poll;
  auto tree = json_parse_text(R"({"a":[1,{}],"b":[]})", poll);
  ASSERT_TRUE(tree);
  // Each level indents by two spaces, and empty containers stay closed on one line.
  EXPECT_EQ(render_json(*tree, true, poll).value(), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
  EXPECT_EQ(render_json(*tree, false, poll).value(), R"({"a":[1,{}],"b":[]})");
}

TEST(JsonText, a_tripped_token_wins_over_every_other_outcome) {
  CancelFlag flag{true};
  CancelPoll poll(&flag);
  // This text would otherwise end in an EOF error, so the flag is shown to win over a syntax
  // error.
  auto bad = json_parse_text("[1,", poll);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "storage error: the operation was cancelled");

  CancelFlag later{false};
  CancelPoll poll2(&later);
  std::string big = "[";
  // Each round adds 11 bytes, about 220,000 in all, which gives the writer and the string copy
  // long work to be cancelled in.
  for (int i = 0; i < 20'000; ++i) big += "\"abcdefgh\",";
  big += "1]";
  auto tree = json_parse_text(big, poll2);
  ASSERT_TRUE(tree);
  // The poll keeps watching the same flag, so setting it after a successful parse stops the next
  // calls made with that poll.
  later = true;
  auto text = render_json(*tree, false, poll2);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "storage error: the operation was cancelled");
  auto copy = json_string_from_bytes(big, poll2);
  ASSERT_FALSE(copy);
}

}  // namespace
}  // namespace orvanta::sql
