/*
 * Checks what is derived from a completion request and its client: the token estimate, the
 * canonical JSON text, the hash over model id and that text, the identity digests, and the price
 * of a model, along with the display text of client errors. The canonical text carries the most
 * weight, since the hash is taken over it: requests that mean the same must give the same bytes,
 * and a change in those bytes changes the hash. Expected values are mostly literals, so a change
 * of format shows up as a failure. The tests share no state and can run in any order.
 */
#include "llm/request_fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/hex_text.h"
#include "crypto/blake3_hash.h"
#include "llm/client_identity.h"
#include "llm/model_prices.h"
#include "llm/token_estimate.h"
#include "llm/llm_test_support.h"

namespace orvanta::llm {
namespace {

// The smallest request used here, with all but the message left at its default. Tests set one
// field on it, so a difference in text or hash comes from that field.
CompletionRequest hi_request() {
  CompletionRequest r;
  r.messages.push_back(ChatMessage::user("hi"));
  return r;
}

// The token per message is a minimum and not an addition: one message of 400 bytes gives 100, not
// 101. The division drops the remainder, so 403 bytes also give 100, while four messages with 10
// bytes in total give 4 rather than 2.
TEST(TokenEstimate, CountsBytesOverFourWithOneTokenPerMessage) {
  std::string two_byte;
  // Each round adds one character of two UTF-8 bytes: 200 bytes make 50 tokens, where counting
  // characters would make 25.
  for (int i = 0; i < 100; ++i) two_byte += "\xC3\xA9";
  struct Case {
    const char* what;
    std::vector<ChatMessage> messages;
    std::uint64_t tokens;
  };
  // Arguments are measured in compact form. In the case with b and a, the 21 characters written
  // shrink to 17 without spaces; with the name that is 18 bytes, or 4 tokens, whereas the spaced
  // text would give 22 bytes and 5 tokens.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one empty user message", {ChatMessage::user("")}, 1},
      {"four messages of 10 bytes",
       {ChatMessage::system("ab"), ChatMessage::user("cde"), ChatMessage::assistant("fg"), ChatMessage::tool("id", "hij", false)},
       4},
      {"400 bytes", {ChatMessage::user(std::string(400, 'a'))}, 100},
      {"403 bytes", {ChatMessage::user(std::string(403, 'a'))}, 100},
      // name "f" (1) + "{}" (2) = 3 bytes, still one token for the message.
      {"assistant call", {ChatMessage::assistant("", {ToolCall{"id-1", "f", test::json("{}")}})}, 1},
      {"assistant call arguments", {ChatMessage::assistant("", {ToolCall{"id", "f", test::json(R"({"b": 1, "a": [1, 2]})")}})}, 4},
      {"tool id not counted", {ChatMessage::tool(std::string(400, 'c'), "", true)}, 1},
      {"bytes, not characters", {ChatMessage::user(two_byte)}, 50},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_tokens(c.messages), c.tokens) << c.what;
}

TEST(LlmClientError, DisplaysKindPrefixThenMessage) {
  // The third argument, 30, does not appear in the displayed text.
  EXPECT_EQ(LlmClientError::http(429, "slow down", 30).display(), "llm http 429: slow down");
  EXPECT_EQ(LlmClientError::backend("x").display(), "llm backend error: x");
  EXPECT_EQ(LlmClientError::unsupported("y").display(), "llm request unsupported: y");
  EXPECT_EQ(LlmClientError::transport("z").display(), "llm transport error: z");
}

TEST(CanonicalRequestJson, MinimalRequestHasAllNineMembers) {
  // Unset options are written as null and empty lists as [], so no member is ever left out here
  // and the key order stays fixed.
  EXPECT_EQ(canonical_request_json(hi_request()),
            R"({"effort":null,"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"output_schema":null,)"
            R"("seed":null,"stop":[],"temperature":null,"tool_choice":"auto","tools":[]})");
}

TEST(CanonicalRequestJson, WritesEveryVariantAndField) {
  CompletionRequest r;
  r.messages = {ChatMessage::system("s\n\"q\"/\x01"), ChatMessage::assistant("a"),
                ChatMessage::assistant("", {ToolCall{"c1", "calc", test::json(R"({"z":1,"a":{"y":2,"b":3}})")}}),
                ChatMessage::tool("c1", "4", true)};
  r.tools = {ToolSpec{"calc", "Evaluate", test::json(R"({"type":"object"})")}};
  r.tool_choice = ToolChoice::tool("calc");
  // Zero is a set value and must be written as 0, distinct from the null of an unset limit.
  r.max_tokens = 0;
  r.effort = Effort::Max;
  // Keys inside a schema are sorted as well: required is given first but comes out after
  // properties.
  r.output_schema = test::json(R"({"required":["x"],"properties":{}})");
  r.stop = {"\n\n", "END"};
  // The largest 64-bit value. A double holds integers exactly only up to 2^53, so this fails if
  // the seed passes through one.
  r.seed = 18446744073709551615ull;
  EXPECT_EQ(canonical_request_json(r),
            R"({"effort":"max","max_tokens":0,"messages":[{"content":"s\n\"q\"/\u0001","role":"system"},)"
            R"({"content":"a","role":"assistant","tool_calls":[]},)"
            R"({"content":"","role":"assistant","tool_calls":[{"arguments":{"a":{"b":3,"y":2},"z":1},"id":"c1","name":"calc"}]},)"
            R"({"call_id":"c1","content":"4","is_error":true,"role":"tool"}],)"
            R"("output_schema":{"properties":{},"required":["x"]},"seed":18446744073709551615,"stop":["\n\n","END"],)"
            R"("temperature":null,"tool_choice":{"name":"calc","type":"tool"},)"
            R"("tools":[{"description":"Evaluate","input_schema":{"type":"object"},"name":"calc"}]})");
}

// Tools given in a different order must hash alike, but two tools of the same name keep their
// given order: descriptions 3 and 4 both belong to "a" and stay in that sequence. The name "a"
// sorts before "ab", its own extension.
TEST(CanonicalRequestJson, ToolsSortStablyByNameAndArgumentsByKey) {
  const auto tool = [](const char* name, const char* description) {
    return ToolSpec{name, description, test::json("{}")};
  };
  CompletionRequest za = hi_request();
  za.tools = {tool("z", "1"), tool("ab", "2"), tool("a", "3"), tool("a", "4")};
  CompletionRequest az = hi_request();
  az.tools = {tool("a", "3"), tool("a", "4"), tool("ab", "2"), tool("z", "1")};
  EXPECT_EQ(canonical_request_json(za), canonical_request_json(az));
  EXPECT_EQ(request_hash("m", za), request_hash("m", az));
  EXPECT_NE(canonical_request_json(za).find(R"("description":"3")"), std::string::npos);
  EXPECT_LT(canonical_request_json(za).find(R"("description":"3")"), canonical_request_json(za).find(R"("description":"4")"));

  // Arguments built b-then-a equal a-then-b.
  sql::JsonObject ba;
  // Inserted in the reverse of key order on purpose, so that equality with the parsed object does
  // not rest on insertion order.
  ba.insert_or_assign("b", JsonValue::number("1"));
  ba.insert_or_assign("a", JsonValue::number("2"));
  CompletionRequest built = hi_request();
  built.messages.push_back(ChatMessage::assistant("", {ToolCall{"i", "f", JsonValue::object(std::move(ba))}}));
  CompletionRequest parsed = hi_request();
  parsed.messages.push_back(ChatMessage::assistant("", {ToolCall{"i", "f", test::json(R"({"a":2,"b":1})")}}));
  EXPECT_EQ(canonical_request_json(built), canonical_request_json(parsed));

  // Message order matters.
  CompletionRequest two = hi_request();
  two.messages.push_back(ChatMessage::user("there"));
  CompletionRequest swapped;
  swapped.messages = {ChatMessage::user("there"), ChatMessage::user("hi")};
  EXPECT_NE(request_hash("m", two), request_hash("m", swapped));
}

// The text is the shortest that reads back as the same float: 0.7f widened to double would print
// as 0.699999988079071. Whole numbers keep a .0, and negative zero keeps its sign. The cases
// bracket the switch to exponents: 0.000001 and 1000000000000.0 are plain, 1e-7 and 1.5e+13 are
// not. JSON has no NaN or infinity, so both become null.
TEST(CanonicalRequestJson, TemperatureIsTheShortestFloatText) {
  struct Case {
    float t;
    const char* text;
  };
  const Case cases[] = {
      {0.7f, "0.7"},        {1.0f, "1.0"},       {0.0f, "0.0"},      {-0.0f, "-0.0"},
      {1e-7f, "1e-7"},      {1e-6f, "0.000001"}, {1.5e13f, "1.5e+13"}, {123456.79f, "123456.79"},
      {2.5e-8f, "2.5e-8"},  {1e12f, "1000000000000.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    CompletionRequest r = hi_request();
    r.temperature = c.t;
    const std::string text = canonical_request_json(r);
    // The comma belongs to the search text: without it, 0.7 would also match 0.70000001. It is
    // there because tool_choice follows temperature.
    EXPECT_NE(text.find(std::string("\"temperature\":") + c.text + ","), std::string::npos) << c.text << " in " << text;
  }
  CompletionRequest nan = hi_request();
  nan.temperature = std::nanf("");
  // Since NaN is written as null, such a request shares its hash with one that sets no
  // temperature.
  EXPECT_EQ(request_hash("m", nan), request_hash("m", hi_request()));
}

TEST(RequestHash, IsBlake3OfModelSeparatorAndCanonicalText) {
  const std::string h = request_hash("claude-opus-4-7", hi_request());
  // A digest of 32 bytes takes two hex digits per byte, hence 64.
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(h, request_hash("gpt-5", hi_request()));
  // The separator keeps the model id apart from the text: an empty id still
  // feeds 0x00, and BLAKE3 of ("" 0x00 text) differs from BLAKE3 of (text).
  const std::string empty_model = request_hash("", hi_request());
  EXPECT_EQ(empty_model.size(), 64u);
  EXPECT_NE(empty_model, h);
  // The incremental hash equals the one-shot hash of the joined input.
  const std::string joined = std::string("m") + '\0' + canonical_request_json(hi_request());
  // The span takes its length from joined.size(), so the zero byte after the model id is hashed
  // and does not end the input.
  const Blake3Digest digest = blake3_hash(std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
  EXPECT_EQ(request_hash("m", hi_request()), lower_hex(digest));
}

TEST(ClientIdentity, EndpointDigestIgnoresTrailingSlashesOnly) {
  const WireDefaults pairs = {{"wire", "x"}};
  // Only the endpoint varies between calls, so a changed digest can come from nothing else.
  const auto endpoint = [&](std::string_view e) { return make_client_identity("p", e, pairs).endpoint_sha256; };
  // SHA-256 of the label and the endpoint; the wire digest of the label, the
  // pair count (8 bytes little-endian) and "wire" "x" (recorded traces keep them).
  const std::string base = endpoint("https://api.example/v1");
  // A pinned literal, so a change to the label or to the way the endpoint is fed fails here even
  // if all the comparisons below still hold.
  EXPECT_EQ(base, "78838257bd720ab7c1bbcfc2891013f46b75a2026ef34bc5b76de3d112b662ee");
  EXPECT_EQ(make_client_identity("p", "e", pairs).wire_defaults_sha256,
            "f9a5e0616baa2a962efd399a9bed74847cc8404d6f10b3eb87fbb07726b68f82");
  EXPECT_EQ(endpoint("https://api.example/v1/"), base);
  EXPECT_EQ(endpoint("https://api.example/v1//"), base);
  EXPECT_NE(endpoint("https://API.example/v1"), base);
  EXPECT_NE(endpoint(" https://api.example/v1"), base);
  // Trimming takes every trailing slash, which leaves nothing of "///".
  EXPECT_EQ(endpoint("///"), endpoint(""));
  EXPECT_EQ(make_client_identity("p", "e", pairs).provider, "p");
}

TEST(ClientIdentity, WireDefaultsDigestCountsPairsWithoutSeparators) {
  const auto digest = [](const WireDefaults& pairs) { return make_client_identity("p", "e", pairs).wire_defaults_sha256; };
  // Both sides feed the bytes "abc" with a pair count of 1, so they collide. The next check adds
  // an empty pair: the bytes stay the same, but the count goes from 1 to 2 and the digest changes.
  // Pair order counts as well.
  EXPECT_EQ(digest({{"ab", "c"}}), digest({{"a", "bc"}}));
  EXPECT_NE(digest({{"ab", "c"}}), digest({{"ab", "c"}, {"", ""}}));
  EXPECT_NE(digest({{"k1", "v1"}, {"k2", "v2"}}), digest({{"k2", "v2"}, {"k1", "v1"}}));
  EXPECT_NE(in_process_identity().wire_defaults_sha256, digest({{"wire", "completion-request-v2"}}));
  EXPECT_EQ(in_process_identity().provider, "in-process");
}

// A dated name gets the price of its family unless a more specific rule matches first:
// gpt-4o-2024-05-13 costs 5 and 15, the later date 2.5 and 10. The mini names must not fall to the
// gpt-5 price, and gpt-5-nano has none although it begins with gpt-5. Matching is case-sensitive.
TEST(ModelPrices, FirstMatchingRuleDecides) {
  struct Case {
    const char* model;
    // An empty optional means that no rule gives the model a price, which differs from a price of
    // zero.
    std::optional<std::pair<double, double>> price;
  };
  using P = std::pair<double, double>;
  const Case cases[] = {
      {"gpt-5", P{1.25, 10}},
      {"gpt-5-2025-08-07", P{1.25, 10}},
      {"gpt-5-mini", P{0.25, 2}},
      {"gpt-5-mini-2025-08-07", P{0.25, 2}},
      {"gpt-5-nano", std::nullopt},
      {"gpt-4o-mini-2024-07-18", P{0.15, 0.60}},
      {"gpt-4o-2024-05-13", P{5, 15}},
      {"gpt-4o-2024-08-06", P{2.5, 10}},
      {"claude-opus-4-1-20250805", P{5, 25}},
      {"claude-opus-4", P{5, 25}},
      {"Claude-opus-4", std::nullopt},
      {"claude-fable-5-1", P{10, 50}},
      {"claude-haiku-4-5", P{1, 5}},
      {"gemini-3.5-flash-lite", P{1.5, 9}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto price = model_price_per_million(c.model);
    // This has to be an ASSERT: the lines below read c.price whenever price is set, which is valid
    // only if both are present.
    ASSERT_EQ(price.has_value(), c.price.has_value()) << c.model;
    if (price) {
      EXPECT_EQ(price->input_per_million, c.price->first) << c.model;
      EXPECT_EQ(price->output_per_million, c.price->second) << c.model;
    }
  }
  // The result fits rates of 3 and 15 per million: 1000 input tokens cost 0.003 and 2000 output
  // tokens 0.030. Such fractions are not exact in binary, so the comparison allows a few units in
  // the last place.
  EXPECT_DOUBLE_EQ(*usage_cost_usd("claude-sonnet-4-5", 1000, 2000), 0.033);
  EXPECT_EQ(classify_gpt5_model("gpt-5-mini-2025-08-07"), Gpt5Class::Gpt5Mini);
  // Beginning with gpt-5 is not enough for a class of its own, while the date suffix in the line
  // above does not hide the mini class.
  EXPECT_EQ(classify_gpt5_model("gpt-5-pro"), Gpt5Class::Other);
}

}  // namespace
}  // namespace orvanta::llm
