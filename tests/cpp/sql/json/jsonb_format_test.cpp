// The JSONB byte layout: encodings, headers, number rules, decode refusals,
// depth limits, in-place access and the U+0000 admission check.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/literal_parse.h"
#include "sql/sql_test_util.h"

namespace orvanta::sql {
namespace {

using test::hex;
using test::to_hex;

// Checks JSONB bytes against JSON text in both directions, with encode_text going from text
// through a tree to bytes and decode_text going back. A value starts with a header byte whose high
// four bits give its type. The low four bits give a payload size of up to 11, or as 12 to 15 say
// that the size follows in 1, 2, 4 or 8 bytes, lowest byte first. Containers hold their elements,
// or keys and values in turn, as complete values laid end to end.
Bytes encode_text(std::string_view text) {
  CancelPoll poll;
  auto tree = json_parse_text(text, poll);
  EXPECT_TRUE(tree) << text;
  Bytes out;
  auto r = jsonb_encode(*tree, out, poll);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return out;
}

// Refusals come back with the prefix "error: ", which no JSON text can start with, so one string
// serves both outcomes.
std::string decode_text(std::span<const std::uint8_t> bytes) {
  auto tree = jsonb_decode(bytes);
  if (!tree) return "error: " + tree.error().message();
  std::string out;
  EXPECT_TRUE(write_json_text(*tree, out));
  return out;
}

// A number spelled without fraction or exponent is stored as a 64-bit integer if it fits, and
// otherwise as a double. So 100 stays 100, 1e2 comes back as 100.0, and 9223372036854775808, one
// past the largest integer, becomes a double. The text -0 is an integer here and loses its sign.
TEST(JsonbFormat, encodings_and_their_decoded_text) {
  struct Case {
    const char* json;
    const char* bytes;
    const char* decoded;
  } cases[] = {
      {"null", "00", "null"},
      {"true", "10", "true"},
      {"1", "30 01 00 00 00 00 00 00 00", "1"},
      {"-0", "30 00 00 00 00 00 00 00 00", "0"},
      {"\"ab\"", "52 61 62", "\"ab\""},
      {"[true]", "61 10", "[true]"},
      {R"({"a":null})", "73 51 61 00", R"({"a":null})"},
      {R"({"b":1,"a":[true]})", "7C 0F 51 61 61 10 51 62 30 01 00 00 00 00 00 00 00", R"({"a":[true],"b":1})"},
      {"1.50", "40 00 00 00 00 00 00 F8 3F", "1.5"},
      {"100", "30 64 00 00 00 00 00 00 00", "100"},
      {"1e2", "40 00 00 00 00 00 00 59 40", "100.0"},
      {"9223372036854775807", "30 FF FF FF FF FF FF FF 7F", "9223372036854775807"},
      {"-9223372036854775808", "30 00 00 00 00 00 00 00 80", "-9223372036854775808"},
      {"9223372036854775808", "40 00 00 00 00 00 00 E0 43", "9.223372036854776e18"},
  };
  for (const Case& c : cases) {
    const Bytes b = encode_text(c.json);
    EXPECT_EQ(to_hex(b), c.bytes) << c.json;
    EXPECT_EQ(decode_text(b), c.decoded) << c.json;
  }
  // Nested containers of every size decode to the tree they were encoded from.
  for (const char* json : {R"([])", R"({})", R"([[],{},[1,[2,[3]]],{"k":[]}])",
                           R"({"a":[1,"x",null,true,false,1.5],"b":{"c":{"d":"e"},"f":[{}]},"g":-7})",
                           R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",2,3,4,5,6,7,8,9,10,11,12,13])"}) {
    CancelPoll poll;
    const auto tree = json_parse_text(json, poll);
    ASSERT_TRUE(tree) << json;
    const auto decoded = jsonb_decode(encode_text(json));
    ASSERT_TRUE(decoded) << json;
    // Trees keep the spelling of numbers, so this comparison needs texts such as 1.5; with 1.50
    // the decoded tree would differ.
    EXPECT_TRUE(*decoded == *tree) << json;
  }
}

// Between 0.00001 and 1e15 these values are written as plain decimals, with ".0" added to whole
// ones. 1e16 and 0.000001 are already written with an exponent. Negative zero keeps its sign,
// unlike the integer text -0.
TEST(JsonbFormat, real_text_layout) {
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},       {1e15, "1000000000000000.0"}, {1e16, "1e16"},   {12.34, "12.34"},
      {0.001234, "0.001234"}, {1e21, "1e21"},               {1e-7, "1e-7"},   {0.0, "0.0"},
      {-0.0, "-0.0"},         {-2.5, "-2.5"},               {0.1, "0.1"},     {0.00001, "0.00001"},   {0.000001, "1e-6"},
      {0.0001, "0.0001"},     {1.2345678901234567e19, "1.2345678901234567e19"}};
  for (auto [x, text] : cases) EXPECT_EQ(jsonb_real_text(x), text) << x;
}

// A number's text as a JSONB document gives it back, told without
// encoding it: what a write into a JSONB column measures.
TEST(JsonbFormat, number_text_is_the_decoded_text) {
  for (const char* text : {"1e15", "1E+2", "2E3", "1e-5", "1.5e10", "-0", "0.0", "1.50", "7",
                           "-9223372036854775808", "9223372036854775808", "1e21", "123.456e-2",
                           "1e-400"}) {
    SCOPED_TRACE(text);
    // The number travels as the only element of an array, and the brackets are cut off afterwards:
    // "[1e15]" decodes to "[1000000000000000.0]", and dropping its first and last characters
    // leaves the number.
    const std::string decoded = decode_text(encode_text(std::string("[") + text + "]"));
    EXPECT_EQ(jsonb_number_text(text), decoded.substr(1, decoded.size() - 2));
  }
  EXPECT_EQ(jsonb_number_text("1e15"), "1000000000000000.0");
  // A number too large for a double has no JSONB form and so no text, while 1e-400 in the list
  // above is accepted because it rounds to zero.
  EXPECT_EQ(jsonb_number_text("1e400"), std::nullopt);
}

TEST(JsonbFormat, headers_are_shortest_and_readers_accept_any_form) {
  // In hex each byte takes two digits and a space, so the lengths cut here cover just the header.
  // Eleven bytes still fit the low four bits and twelve need a size byte. 256 is written 00 01,
  // and 70,000, which is hex 11170, is written 70 11 01 00.
  EXPECT_EQ(to_hex(encode_text("\"" + std::string(11, 'x') + "\"")).substr(0, 2), "5B");
  EXPECT_EQ(to_hex(encode_text("\"" + std::string(12, 'x') + "\"")).substr(0, 5), "5C 0C");
  EXPECT_EQ(to_hex(encode_text("\"" + std::string(256, 'x') + "\"")).substr(0, 8), "5D 00 01");
  EXPECT_EQ(to_hex(encode_text("\"" + std::string(70'000, 'x') + "\"")).substr(0, 14), "5E 70 11 01 00");
  // A long form of a short string, and an integer with an ignored 8-byte size.
  EXPECT_EQ(decode_text(hex("5C 05 68 65 6C 6C 6F")), "\"hello\"");
  // An integer's payload is 8 bytes whatever its header says, so the size bytes 11 to 88 are
  // stepped over and 2A, which is 42, is read.
  EXPECT_EQ(decode_text(hex("3F 11 22 33 44 55 66 77 88 2A 00 00 00 00 00 00 00")), "42");
  // Unsorted and duplicate keys read in order: the later duplicate wins.
  EXPECT_EQ(decode_text(hex("7C 11 51 62 30 01 00 00 00 00 00 00 00 51 61 10 51 62 20")),
            R"({"a":true,"b":false})");
  // The display text must keep the later duplicate just as the decoded tree does.
  EXPECT_EQ(Value::jsonb(hex("7C 11 51 62 30 01 00 00 00 00 00 00 00 51 61 10 51 62 20")).to_display(),
            R"({"a":true,"b":false})");
}

// Sizes are checked against the enclosing container, not just the whole input: in 62 53 61 the
// array has two bytes, but its string asks for three after the header. An integer key cut short is
// reported as truncated, and only a complete one as not being a string. The two non-finite doubles
// are an infinity and a NaN.
TEST(JsonbFormat, malformed_bytes_are_refused) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty JSONB"},
      {"80", "invalid JSONB type tag"},
      {"5C", "truncated JSONB header"},
      {"5F 01 02 03", "truncated JSONB header"},
      {"53 61 62", "JSONB payload truncated"},
      {"30 01 02", "JSONB payload truncated"},
      {"62 53 61", "JSONB payload truncated"},  // element runs past its array
      {"00 00", "trailing bytes in JSONB"},
      {"40 00 00 00 00 00 00 F0 7F", "non-finite JSONB number"},
      {"40 01 00 00 00 00 00 F8 7F", "non-finite JSONB number"},
      {"52 C3 28", "JSONB string not UTF-8"},
      {"72 30 00", "JSONB payload truncated"},
      {"7A 30 01 00 00 00 00 00 00 00 10", "JSONB object key not string"},
      {"74 52 C3 28 00", "JSONB string not UTF-8"},  // a key is checked as a string is
      {"63 61 10 5C", "truncated JSONB header"},  // a bad element after good ones in a list
      {"72 51 61", "empty JSONB"},  // key without value
  };
  for (auto [bytes, message] : cases) {
    EXPECT_EQ(decode_text(hex(bytes)), std::string("error: invalid value: ") + message) << bytes;
  }
}

TEST(JsonbFormat, encoder_refuses_numbers_it_cannot_hold) {
  CancelPoll poll;
  Bytes out;
  // The number is built straight from its text, as a tree holds any spelling until it is encoded.
  auto r = jsonb_encode(JsonValue::number("1e400"), out, poll);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: unsupported number: 1e400");
  // A number too small for a double is not refused; it is stored as zero.
  EXPECT_EQ(to_hex(encode_text("1e-400")), "40 00 00 00 00 00 00 00 00");
}

// The walk that checks a tree without encoding it refuses exactly what the
// U+0000 admission check and the encoder refuse, with their words.
TEST(JsonbFormat, encodable_check_agrees_with_the_encoder_and_the_nul_check) {
  // Four hundred nines are far past the largest double, about 1.8e308, so even a plain integer can
  // be refused. The 29-digit integer in the table is fine, since it is stored as a double.
  const std::string huge(400, '9');
  const std::string nul = "invalid value: unsupported Unicode escape sequence \\u0000";
  const struct {
    std::string json;
    std::string refusal;  // empty: encodable
  } cases[] = {
      {R"({"a":[1,"x",{"b":null}],"c":true})", ""},
      {"12345678901234567890123456789", ""},
      {"[1e308,-1e308,1e-400,-0,9223372036854775807]", ""},
      {"1e400", "invalid value: unsupported number: 1e400"},
      {R"({"a":[1,-1e309]})", "invalid value: unsupported number: -1e309"},
      {"[0," + huge + "]", "invalid value: unsupported number: " + huge},
      {R"(["a\u0000b"])", nul},
      {R"({"k":{"a\u0000":1}})", nul},
  };
  for (const auto& c : cases) {
    CancelPoll poll;
    auto tree = json_parse_text(c.json, poll);
    ASSERT_TRUE(tree) << c.json;
    Bytes out;
    // The encoder runs only if the check for U+0000 passed, so the message of the first refusal is
    // the one compared with that of the single walk.
    Result<void, SqlError> general = jsonb_check_no_nul(*tree, poll);
    if (general) general = jsonb_encode(*tree, out, poll);
    const Result<void, SqlError> checked = jsonb_check_encodable(*tree);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.refusal) << c.json;
    EXPECT_EQ(general ? "" : general.error().message(), c.refusal) << c.json;
  }
}

// A tree encoded directly gives the bytes its compact text gives when parsed
// as a JSONB literal, and declines exactly where that text would not read
// back as the tree; the text road then refuses it.
TEST(JsonbFormat, a_tree_encoded_directly_matches_its_text_parsed) {
  // Refusals from either step start with "refused: ", which hex output cannot, so the loop below
  // can tell them from bytes.
  const auto text_road = [](const JsonValue& tree) -> std::string {
    std::string text;
    if (!write_json_text(tree, text)) return "refused: not written";
    const Result<Bytes, SqlError> bytes = parse_jsonb_literal(text);
    return bytes ? to_hex(*bytes) : "refused: " + bytes.error().message();
  };
  const auto parsed = [](std::string_view text) {
    CancelPoll poll;
    auto tree = json_parse_text(text, poll);
    EXPECT_TRUE(tree) << text;
    return tree ? std::move(*tree) : JsonValue();
  };
  // The count is of arrays around a scalar, so 127 is the deepest tree that can be written and 128
  // is one too deep.
  const auto nested = [](int levels) {
    JsonValue v = JsonValue::number("1");
    for (int i = 0; i < levels; ++i) v = JsonValue::array(JsonValue::Array{std::move(v)});
    return v;
  };
  // Building the object by hand allows keys that the JSON reader would not accept from text, such
  // as a lone FF byte.
  const auto keyed = [](std::string key) {
    JsonObject object;
    object.insert_or_assign(std::move(key), JsonValue::null());
    return JsonValue::object(std::move(object));
  };
  JsonValue::Array many;
  // Five thousand integers of 9 bytes each make a payload of 45,000 bytes, which needs a two-byte
  // size; the long string in the table is past 65,535 and needs four.
  for (int i = 0; i < 5000; ++i) many.push_back(JsonValue::number(std::to_string(i * 7 - 900)));
  // The last field tells whether the direct encoder is expected to return bytes. Strings holding
  // U+0000 are given an explicit length, since a std::string made from the bare literal would stop
  // at the first zero byte.
  const struct {
    const char* what;
    JsonValue tree;
    bool direct;
  } cases[] = {
      {"null", JsonValue::null(), true},
      {"booleans", parsed("[true,false]"), true},
      {"every type nested",
       parsed(R"({"a":[1,-0,1.50,1E+2,-2.5e-3,0e0,9223372036854775808,123456789012345678901234567890],)"
              R"("b":{"c":"q\"b\\n\n\t\u0001\u007f\u00e9\u20ac\ud834\udd1e","d":[true,false,null,[],{}]},)"
              R"("":"","\u00e9":{"x":{"y":[[[-1]]]}}})"),
       true},
      {"long string", JsonValue::string(std::string(70000, 'z') + "\n"), true},
      {"long array", JsonValue::array(many), true},
      {"127 levels", nested(127), true},
      {"128 levels", nested(128), false},
      {"number with a plus", JsonValue::number("+1"), false},
      {"number with a leading zero", JsonValue::number("01"), false},
      {"number without integer digits", JsonValue::number(".5"), false},
      {"number without fraction digits", JsonValue::number("1."), false},
      {"number without exponent digits", JsonValue::number("1e"), false},
      {"number word", JsonValue::number("NaN"), false},
      {"number beyond binary64", JsonValue::number("1e400"), false},
      {"overlong UTF-8", JsonValue::string("\xC0\x80"), false},
      {"surrogate in UTF-8", JsonValue::string("a\xED\xA0\x80"), false},
      {"beyond U+10FFFF", JsonValue::string("\xF4\x90\x80\x80"), false},
      {"truncated UTF-8", JsonValue::string("\xE2\x82"), false},
      {"U+0000", JsonValue::string(std::string("a\0b", 3)), false},
      {"key not UTF-8", keyed("\xFF"), false},
      {"key with U+0000", keyed(std::string("\0", 1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty optional means only that the direct way declines and carries no message; the reason
    // is left to the text road.
    const std::optional<Bytes> direct = jsonb_of_compact_text(c.tree);
    const std::string general = text_road(c.tree);
    EXPECT_EQ(direct.has_value(), c.direct);
    // Each case must end in one of two ways: equal bytes, or no direct bytes and a refusal from
    // the text road. Bytes from the text road after a decline would fail the test.
    if (direct) {
      EXPECT_EQ(to_hex(*direct), general);
    } else {
      EXPECT_EQ(general.rfind("refused: ", 0), 0u) << general;
    }
  }
}

TEST(JsonbFormat, depth_limit_holds_for_encoder_and_decoder) {
  std::string text;
  for (int i = 0; i < 127; ++i) text += '[';
  text += std::string(127, ']');
  const Bytes ok = encode_text(text);
  EXPECT_EQ(decode_text(ok), text);

  JsonValue deep = JsonValue::array({});
  // One empty array wrapped 127 times is 128 levels, one more than the text encoded above.
  for (int i = 0; i < 127; ++i) deep = JsonValue::array({std::move(deep)});
  CancelPoll poll;
  Bytes out;
  auto r = jsonb_encode(deep, out, poll);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: recursion limit exceeded");

  // Hand-made bytes nested 100,000 deep: every level a one-element array of
  // the next, sizes written with 4-byte headers.
  constexpr int kDepth = 100'000;
  Bytes crafted;
  std::uint64_t size = 1;  // innermost: null
  std::vector<std::uint64_t> sizes(kDepth);
  // Sizes are worked out from the inside, because each array must state how many bytes it
  // encloses. The innermost array holds 1 byte, and each level further out adds the 5 header bytes
  // of the one inside it: 1, 6, 11 and so on up to 499,996 for the outermost.
  for (int i = kDepth - 1; i >= 0; --i) {
    sizes[static_cast<std::size_t>(i)] = size;
    size += 5;
  }
  for (int i = 0; i < kDepth; ++i) {
    // 6 is the array type and E says that four size bytes follow, which the next line writes
    // lowest byte first: a size of 6 becomes 06 00 00 00.
    crafted.push_back(0x6E);
    for (int k = 0; k < 4; ++k) crafted.push_back(static_cast<std::uint8_t>(sizes[static_cast<std::size_t>(i)] >> (8 * k)));
  }
  // The null closes the whole nest, since arrays have no end mark. With every size consistent,
  // depth is the only thing left to refuse.
  crafted.push_back(0x00);
  EXPECT_EQ(decode_text(crafted), "error: invalid value: recursion limit exceeded");
}

// A hit is an offset and a length within the bytes passed in, so it means something only together
// with that buffer. A missing element or field is an empty optional, and so is asking an array for
// a field or an object for an element; errors are kept for malformed bytes.
TEST(JsonbFormat, in_place_access) {
  CancelPoll poll;
  const Bytes arr = encode_text("[10,20,30]");
  const std::pair<std::int64_t, const char*> elements[] = {
      {0, "10"}, {2, "30"}, {-1, "30"}, {-3, "10"}, {3, nullptr}, {-4, nullptr}};
  for (auto [index, expected] : elements) {
    auto r = jsonb_array_element(arr, index, poll);
    ASSERT_TRUE(r);
    if (expected == nullptr) {
      EXPECT_FALSE(*r) << index;
    } else {
      ASSERT_TRUE(*r) << index;
      // The range covers the element's own header, so it decodes as a value by itself. In this
      // array the header takes 2 bytes and each integer 9, so index 2 lies at offset 20 with
      // length 9.
      EXPECT_EQ(decode_text(std::span(arr).subspan((*r)->offset, (*r)->length)), expected);
    }
  }
  const Bytes obj = encode_text(R"({"a":1,"bb":[2]})");
  EXPECT_FALSE(*jsonb_array_element(obj, 0, poll));
  EXPECT_FALSE(*jsonb_object_field(arr, "a", poll));
  auto bb = jsonb_object_field(obj, "bb", poll);
  // The first test is for an error and the second for a missing field; both must pass before the
  // range is used.
  ASSERT_TRUE(bb && *bb);
  EXPECT_EQ(decode_text(std::span(obj).subspan((*bb)->offset, (*bb)->length)), "[2]");
  // Keys must match in full, so b does not find bb.
  EXPECT_FALSE(*jsonb_object_field(obj, "b", poll));
  // A duplicate key in hand-made bytes: the first member answers.
  const Bytes dup = hex("74 51 61 10 51 61 20");
  auto first = jsonb_object_field(dup, "a", poll);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(to_hex(std::span(dup).subspan((*first)->offset, (*first)->length)), "10");
  // A key that is not a string is an error here and not just a missing field.
  auto bad_key = jsonb_object_field(hex("72 10 00"), "a", poll);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "invalid value: JSONB object key not string");
}

// A JSON literal needs only valid syntax, so an escaped U+0000 and 1e400 pass. A JSONB literal
// must also be storable, so both are refused, and the check for U+0000 covers keys as well as
// strings.
TEST(JsonbFormat, jsonb_literals) {
  // Two members of 11 bytes each, 2 for the key and 9 for the integer, make the size 22, hex 16.
  // The key a comes first although the text begins with b.
  EXPECT_EQ(to_hex(parse_jsonb_literal(R"({"b":1,"a":2})").value()).substr(0, 11), "7C 16 51 61");
  EXPECT_TRUE(parse_json_literal(R"("a\u0000b")"));
  auto nul = parse_jsonb_literal(R"("a\u0000b")");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "invalid value: unsupported Unicode escape sequence \\u0000");
  auto nul_key = parse_jsonb_literal(R"({"a\u0000":1})");
  ASSERT_FALSE(nul_key);
  EXPECT_TRUE(parse_json_literal("1e400"));
  auto big = parse_jsonb_literal("1e400");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid value: unsupported number: 1e400");
  // This integer is larger than 9223372036854775807, so its header is that of a double.
  EXPECT_EQ(to_hex(parse_jsonb_literal("12345678901234567890").value()).substr(0, 2), "40");
  auto bad = parse_json_literal("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value: invalid JSON: EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace orvanta::sql
