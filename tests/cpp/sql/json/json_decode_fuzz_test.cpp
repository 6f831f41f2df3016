// Random and mutated inputs to the JSON reader and the JSONB decoder: every
// outcome is a value or an error, never a crash, and accepted input re-encodes
// to something the decoder reads back.
#include <gtest/gtest.h>

#include <random>

#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/literal_parse.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql {
namespace {

// Feeds damaged text to the JSON reader and damaged or random bytes to the JSONB decoder, starting
// from the seed texts below. Text that parses is written out, read again and compared, and when it
// is also a valid JSONB literal its bytes go on to check_decoded, where the byte test sends its
// buffers too. The generators start from fixed numbers, so a failing round comes back on the next
// run.
constexpr const char* kSeeds[] = {
    R"({"a":[1,2,{"b":null}],"c":"x\u00e9\n","d":-1.5e3})",
    "[true,false,null,[],{},\"\",0,-0,1E+2]",
    R"("\ud83d\ude00\"\\\/\b\f\n\r\t")",
    "[[[[[[[[[[[[1]]]]]]]]]]]]",
    R"({"k1":{"k2":{"k3":[1,2,3,"long string value here"]}}})",
};

std::string mutate(std::string s, std::mt19937_64& rng) {
  static constexpr char kAlphabet[] = "{}[]\",:\\u0123456789abcdefeE+-.ntrfls \n\t\x01\xc3\xa9\xff";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    // The minus one leaves out the literal's closing zero byte. The bytes C3, A9 and FF are picked
    // singly, which mostly gives broken UTF-8.
    const char c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    switch (rng() % 3) {
      case 0: s.insert(at, 1, c); break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      default:
        if (at < s.size()) s[at] = c;
    }
  }
  return s;
}

// An ASSERT here leaves only this helper, so the calling loop goes on with its next round.
void check_decoded(std::span<const std::uint8_t> bytes) {
  auto tree = jsonb_decode(bytes);
  // The text form agrees with decoding then writing, failures included.
  auto text = ext::jsonb_to_text(bytes, nullptr);
  ASSERT_EQ(text.has_value(), tree.has_value());
  if (!tree) {
    EXPECT_EQ(text.error().message(), tree.error().message());
    return;
  }
  std::string written;
  ASSERT_TRUE(write_json_text(*tree, written));
  EXPECT_EQ(*text, written);
  // What decodes, re-encodes and decodes to the same tree.
  CancelPoll poll;
  // The new bytes are not compared with the input, since accepted input may hold long headers or
  // unsorted keys that the encoder writes differently.
  Bytes again;
  ASSERT_TRUE(jsonb_encode(*tree, again, poll));
  auto back = jsonb_decode(again);
  ASSERT_TRUE(back);
  std::string a, b;
  ASSERT_TRUE(write_json_text(*tree, a));
  ASSERT_TRUE(write_json_text(*back, b));
  EXPECT_EQ(a, b);
}

TEST(JsonDecodeFuzz, mutated_json_text_never_crashes) {
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 100'000; ++round) {
    const std::string text = mutate(kSeeds[round % std::size(kSeeds)], rng);
    CancelPoll poll;
    auto tree = json_parse_text(text, poll);
    if (!tree) {
      ASSERT_EQ(tree.error().message().rfind("invalid value: invalid JSON: ", 0), 0u) << text;
      continue;
    }
    std::string out;
    ASSERT_TRUE(write_json_text(*tree, out));
    auto reread = json_parse_text(out, poll);
    ASSERT_TRUE(reread) << out;
    EXPECT_EQ(*reread, *tree);
    // JSONB refuses some text that JSON accepts, such as 1e400, so a failed literal is skipped and
    // not counted as an error.
    if (auto jsonb = parse_jsonb_literal(text)) check_decoded(*jsonb);
  }
}

TEST(JsonDecodeFuzz, random_and_mutated_jsonb_bytes_never_crash) {
  std::mt19937_64 rng(0xb17e5);
  std::vector<Bytes> seeds;
  for (const char* s : kSeeds) seeds.push_back(parse_jsonb_literal(s).value());
  for (int round = 0; round < 200'000; ++round) {
    Bytes b;
    if (round % 4 == 0) {
      b.resize(rng() % 64);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    } else {
      b = seeds[static_cast<std::size_t>(round) % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 3);
      // An emptied buffer ends the edits, because the modulo by its size would divide by zero.
      for (int e = 0; e < edits && !b.empty(); ++e) {
        const std::size_t at = rng() % b.size();
        switch (rng() % 3) {
          case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        }
      }
    }
    check_decoded(b);
    // The in-place readers also run on bytes the decoder refused, with indexes from -2 to 2.
    CancelPoll poll;
    (void)jsonb_array_element(b, static_cast<std::int64_t>(rng() % 5) - 2, poll);
    (void)jsonb_object_field(b, "a", poll);
  }
}

}  // namespace
}  // namespace orvanta::sql
