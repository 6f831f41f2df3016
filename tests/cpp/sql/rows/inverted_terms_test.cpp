// Terms of inverted indexes: full-text lexemes with their position words, GIN
// keys of both operator classes, and the stored hash behind path keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/fts/text_search.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/rows/inverted_terms.h"
#include "sql/sql_test_util.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql {
namespace {

using test::to_hex;

// Returns a view, not a copy, so the string must outlive the span. A temporary argument lasts only
// until the end of the full expression that makes the call.
std::span<const std::uint8_t> term_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "term: HEX; term: HEX" or the error message.
std::string terms_text(const Value& v, IndexKind kind) {
  // The null last argument means no cancel flag; a_tripped_flag_stops_before_any_term passes one
  // in the same place.
  auto terms = inverted_index_terms(v, kind, nullptr);
  if (!terms) return terms.error().message();
  std::string out;
  // Terms are written in the order they were returned, so each expected string checks the order as
  // well as the contents.
  for (const auto& [term, value] : *terms) {
    out += (out.empty() ? "" : "; ") + term + ": " + to_hex(term_bytes(value));
  }
  return out;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value jsonb(const char* text) { return Value::jsonb(*ext::parse_jsonb_literal(text)); }

// The second field is the text search configuration id. With 1, "The cats" gives only "cat"; with
// 0 it gives both "cats" and "the". Id 2 is refused as unknown in the cases below.
constexpr IndexKind kEnglish{IndexKind::Tag::Fts, 1};
constexpr IndexKind kSimple{IndexKind::Tag::Fts, 0};

TEST(InvertedTerms, full_text_terms_of_text_and_tsvector) {
  // "b a b" puts b at positions 1 and 3 and a at 2. Weight 3 sets the top two bits of each
  // position word, so a becomes 0xC002, stored low byte first as 02 C0.
  const Value weighted =
      fts::tsvector_setweight(fts::to_tsvector(fts::TextSearchConfig::Simple, "b a b", nullptr)->shared_bytes(), 3,
                              nullptr, nullptr)
          .value();
  // A term's value is its list of positions, two bytes each, low byte first. Dropped words still
  // take a position: in "the cat and the cat" the term cat stands at 2 and 5, giving 02 00 05 00.
  // Text without any kept word yields no terms rather than an error, as NULL does, while a
  // tsvector of zero bytes is refused. An index kind other than full text gives no terms here.
  struct Case {
    Value value;
    IndexKind kind;
    const char* expected;
  } cases[] = {
      {Value::text("The cats"), kEnglish, "cat: 02 00"},
      {Value::text("The cats"), kSimple, "cats: 02 00; the: 01 00"},
      {Value::text("the cat and the cat"), kEnglish, "cat: 02 00 05 00"},
      {Value::text("the and of"), kEnglish, ""},
      {Value::text(""), kEnglish, ""},
      {Value::null(), kEnglish, ""},
      // Weight bits stay in the words: A is 0xC000.
      {weighted, kEnglish, "a: 02 C0; b: 01 C0 03 C0"},
      {Value::integer(7), kEnglish, "unsupported: FTS index requires TEXT or TSVECTOR, got INTEGER"},
      {Value::text("x"), IndexKind{IndexKind::Tag::Fts, 2}, "invalid value: unknown FTS config_id: 2"},
      {Value::tsvector(Bytes{}), kEnglish, "invalid value: empty tsvector"},
      {Value::text("anything"), IndexKind{IndexKind::Tag::Ann, 0}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(terms_text(c.value, c.kind), c.expected) << c.value.to_display();
}

TEST(InvertedTerms, positions_past_the_tsvector_range_stay_at_its_last_position) {
  // Word 16,384 and later: a tsvector stores them at 16,383, and so does the
  // index, so no tail word lands before the first one.
  std::string text = "y";
  // y takes position 1 and the w words take 2 to 16,391, so x would be word 16,392, well past the
  // limit of 16,383 (0x3FFF, stored as FF 3F).
  for (int i = 0; i < 16390; ++i) text += " w";
  text += " x";
  auto terms = inverted_index_terms(Value::text(text), kSimple, nullptr);
  ASSERT_TRUE(terms);
  // Terms are sorted by their bytes, not by where they occur, so w, x and y sit at indexes 0, 1
  // and 2 although y opens the text.
  ASSERT_EQ((*terms)[0].first, "w");
  EXPECT_EQ(to_hex(term_bytes((*terms)[1].second)), "FF 3F");  // x at 16,383
  EXPECT_EQ(to_hex(term_bytes((*terms)[2].second)), "01 00");  // y at 1
}

TEST(InvertedTerms, gin_keys_of_both_operator_classes) {
  auto typed = gin_index_keys(jsonb(R"({"a":1,"b":[true,{"c":null}]})"), GinOpclass::JsonbOps, nullptr);
  ASSERT_TRUE(typed);
  std::vector<std::string> shown;
  for (const std::string& k : *typed) shown.push_back(to_hex(term_bytes(k)));
  // The first byte gives the kind of key. 01 is an object member name; 02 is a name, a 00 and the
  // member's scalar as text, so 02 61 00 31 is "a" with 1; 03 is a scalar array element, here
  // "true". Member b has no 02 key because its value is an array. The keys come out in byte order.
  EXPECT_EQ(shown, (std::vector<std::string>{"01 61", "01 62", "01 63", "02 61 00 31", "02 63 00 6E 75 6C 6C",
                                             "03 74 72 75 65"}));
  // A bare number at the top yields no key, and equal array elements collapse into a single key.
  EXPECT_TRUE(gin_index_keys(jsonb("5"), GinOpclass::JsonbOps, nullptr)->empty());
  EXPECT_EQ(gin_index_keys(jsonb("[1, 1, 1]"), GinOpclass::JsonbOps, nullptr)->size(), 1u);

  auto path = [](const char* text) { return gin_index_keys(jsonb(text), GinOpclass::JsonbPathOps, nullptr).value(); };
  // Path keys compare numbers by value, so 1, 1.0 and 1e0 hash alike. Arrays add nothing to the
  // path, so [1] matches a bare 1 at the same place, whereas the member name does count.
  EXPECT_EQ(path(R"({"a":1})"), path(R"({"a":1.0})"));
  EXPECT_EQ(path(R"({"a":1})"), path(R"({"a":[1e0]})"));
  EXPECT_EQ(path("[1]"), path("1"));
  EXPECT_NE(path(R"({"a":1})"), path(R"({"b":1})"));
  // The stored keys themselves, little-endian.
  EXPECT_EQ(to_hex(term_bytes(path(R"({"a":1})")[0])), "D5 81 37 1D");
  EXPECT_EQ(to_hex(term_bytes(path(R"({"kind":"fact"})")[0])), "8B E4 4C 1A");

  EXPECT_EQ(gin_index_keys(Value::integer(1), GinOpclass::JsonbOps, nullptr).error().message(),
            "type mismatch: expected JSON or JSONB, got INTEGER");
}

// Path keys read from a JSONB document's bytes agree with the keys of the
// tree the document decodes to (reached here through that tree's JSON text,
// which reads back as the same tree); bytes the encoder never writes get the
// decoder's answer or refusal.
TEST(InvertedTerms, path_keys_read_from_jsonb_bytes_match_the_decoded_tree) {
  // Turns keys and errors alike into one string, so the comparison at the end covers refusals and
  // their exact messages as well as accepted documents.
  const auto shown = [](const Result<std::vector<std::string>, SqlError>& keys) {
    if (!keys) return "error: " + keys.error().message();
    std::string out;
    for (const std::string& k : *keys) out += to_hex(term_bytes(k)) + ";";
    return out;
  };
  const auto from_bytes = [&](const Bytes& bytes) {
    return shown(gin_index_keys(Value::jsonb(bytes), GinOpclass::JsonbPathOps, nullptr));
  };
  const auto from_tree = [&](const Bytes& bytes) {
    // A document the decoder refuses gives the decoder's own message here, and reading the keys
    // straight from the bytes must report the same one.
    auto tree = jsonb_decode(bytes);
    if (!tree) return "error: " + tree.error().message();
    std::string text;
    EXPECT_TRUE(write_json_text(*tree, text));
    // Handing over JSON text rather than JSONB makes the keys come from a parsed document,
    // independently of the byte reader being checked.
    return shown(gin_index_keys(Value::json(text), GinOpclass::JsonbPathOps, nullptr));
  };
  const auto encoded = [](const JsonValue& tree) {
    CancelPoll none;
    Bytes out;
    EXPECT_TRUE(jsonb_encode(tree, out, none));
    return out;
  };

  std::vector<Bytes> documents;
  // The integers include both ends of the signed 64-bit range and the first value beyond each.
  // Other entries spell one value in different ways, such as 1e2 and 100.0.
  for (const char* text :
       {"null", "true", "false", "0", "-0", "9223372036854775807", "-9223372036854775808",
        "9223372036854775808", "-9223372036854775809", "1.5", "-2.50", "1e2", "100.0", "-0.0", "0.1",
        "1e-7", "1e21", "123456789012345678901234567890", "\"\"", "\"caf\\u00e9 \\ud834\\udd1e\"",
        "[]", "{}", "[[],{}]", R"({"a":1,"b":[true,{"c":null}],"d":{"e":{"f":[1,1.0,"1"]}}})",
        R"([{"k":"v"},{"k":"v"},{"k":"w"}])", R"({"":{"":""},"x":[[[[-1]]]]})"}) {
    documents.push_back(*ext::parse_jsonb_literal(text));
  }
  // Trees of every kind, drawn from a fixed generator.
  const char* const numbers[] = {"0", "7", "-3", "2.5", "1e300", "-1e-300", "4611686018427387904", "3.0"};
  // The fixed starting state makes the draws repeat from run to run, so a failing document can be
  // reproduced.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The multiplication wraps at 64 bits, and the low bits of such a generator repeat with short
    // periods, so the upper 31 bits are used. The bound must not be zero.
    return (state >> 33) % bound;
  };
  std::function<JsonValue(int)> random_tree = [&](int depth) -> JsonValue {
    // Cases 0 to 4 are scalars, 5 is an array and 6 falls to the default, an object. Beyond depth
    // 4 only 0 to 4 can be drawn, which is what ends the recursion.
    switch (next(depth > 4 ? 5 : 7)) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(next(2) == 0);
      case 2: return JsonValue::number(numbers[next(std::size(numbers))]);
      case 3: return JsonValue::string(std::string(next(20), static_cast<char>('a' + next(3))));
      // The two leading bytes are the UTF-8 form of one non-ASCII character, so strings whose byte
      // and character counts differ are covered too.
      case 4: return JsonValue::string("\xC3\xA9" + std::to_string(next(5)));
      case 5: {
        JsonValue::Array items;
        for (std::uint64_t n = next(5); n > 0; --n) items.push_back(random_tree(depth + 1));
        return JsonValue::array(std::move(items));
      }
      default: {
        JsonObject object;
        // Up to four names are drawn from six letters; a repeated letter overwrites the earlier
        // member, so the object can end up smaller than the drawn count.
        for (std::uint64_t n = next(5); n > 0; --n)
          object.insert_or_assign(std::string(1, static_cast<char>('a' + next(6))), random_tree(depth + 1));
        return JsonValue::object(std::move(object));
      }
    }
  };
  for (int i = 0; i < 300; ++i) documents.push_back(encoded(random_tree(0)));
  JsonValue deepest = JsonValue::null();
  // 127 arrays around a null still encode. The hand-built document below adds one more level, and
  // is written from the inside out because each header needs the size of the payload it encloses.
  for (int i = 0; i < 127; ++i) deepest = JsonValue::array(JsonValue::Array{std::move(deepest)});
  documents.push_back(encoded(deepest));
  // Bytes the encoder never writes.
  Bytes too_deep = {0x00};
  for (int i = 0; i < 128; ++i) {
    Bytes outer;
    jsonb_write_header(kJsonbArray, too_deep.size(), outer);
    outer.insert(outer.end(), too_deep.begin(), too_deep.end());
    too_deep = std::move(outer);
  }
  documents.push_back(too_deep);
  // Most of these are damaged or cut short. Whether the decoder accepts or refuses one, both
  // routes must agree on it, so no expected result is listed.
  for (const char* bytes : {"76 51 62 00 51 61 00",  // members out of key order
                            "76 51 61 10 51 61 00",  // a repeated key
                            "51 FF", "73 51 FF 00", "40 00 00 00 00 00 00 F0 7F", "00 00", "80",
                            "7A 30 01 00 00 00 00 00 00 00 00", "72 51 61", "73 51 61", "62 00"}) {
    documents.push_back(test::hex(bytes));
  }
  for (const Bytes& document : documents) {
    // The trace shows at most 24 bytes because some documents are long. first() requires a count
    // no greater than the span's size, hence the minimum.
    SCOPED_TRACE(to_hex(std::span<const std::uint8_t>(document).first(std::min<std::size_t>(document.size(), 24))));
    EXPECT_EQ(from_bytes(document), from_tree(document));
  }
}

TEST(InvertedTerms, byte_hash_golden_values) {
  // The lengths run through 0, 1, 3, 4, 7, 8, 16, 17 and 43 bytes, so inputs just below, at and
  // just past a word boundary are covered. Path keys kept in an index depend on this hash, so a
  // changed result would stop new lookups from matching stored keys.
  const struct {
    const char* text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xf456d26876d72d91ULL},
      {"a", 0x726c272e190ece3dULL},
      {"abc", 0x0668b23a9352fe06ULL},
      {"abcd", 0xe6142be9a751457cULL},
      {"abcdefg", 0x0e000690e39736bcULL},
      {"abcdefgh", 0x39347ede892ed723ULL},
      {"0123456789abcdef", 0x38df693799d9abc7ULL},
      {"0123456789abcdefg", 0x77dd77eb84b5895bULL},
      {"The quick brown fox jumps over the lazy dog", 0xc5fb631dba7917a0ULL},
  };
  // term_bytes gets a temporary string built from the literal; it lives until this full expression
  // ends, so the span stays valid while the hash is computed.
  for (const auto& c : cases) EXPECT_EQ(byte_hash(term_bytes(c.text)), c.hash) << c.text;
}

TEST(InvertedTerms, a_tripped_flag_stops_before_any_term) {
  // The flag is set before either call, so even these tiny inputs must return the cancellation
  // error instead of terms.
  CancelFlag flag{true};
  EXPECT_EQ(inverted_index_terms(Value::text("a b c"), kSimple, &flag).error().message(),
            "storage error: the operation was cancelled");
  EXPECT_EQ(gin_index_keys(jsonb("[1]"), GinOpclass::JsonbOps, &flag).error().message(),
            "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql
