// The argument decoder of the memory tools: JSON-safe integers, id lists,
// 32-bit floats, value descriptions, and the record reader's texts and order.
#include <gtest/gtest.h>

#include <cmath>

#include "mcp/json_test_text.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/atom_input.h"

namespace orvanta::mcp {
namespace {

using sql::JsonValue;
using test::json;
using Presence = ArgumentField::Presence;

// Flattens a decode result to one string, the error text or the value, so that accepted and
// refused inputs can share a table.
template <class T>
std::string outcome(const Decoded<T>& decoded) {
  if (!decoded) return decoded.error();
  // The branch must be chosen at compile time, since std::to_string has no overload for an
  // optional. A decoded null prints as "none", which keeps it apart from 0.
  if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
    return *decoded ? std::to_string(**decoded) : "none";
  else
    return std::to_string(*decoded);
}

TEST(ArgumentDecoding, SafeIntegers) {
  // An integer is judged by its value, not its spelling: 5.0 and 5e0 are both 5. The range ends at
  // 2^53 - 1 = 9007199254740991 on either side of zero, so 9007199254740992 is refused with or
  // without ".0". Numbers that are fractional, too large or beyond a double (1e400) share one
  // message, while other JSON types are refused by naming what was found.
  const std::pair<const char*, const char*> cases[] = {
      {"5", "5"},
      {"5.0", "5"},
      {"5e0", "5"},
      {"-0", "0"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"9.007199254740991e15", "9007199254740991"},
      {"5.5", "expected an integer"},
      {"9007199254740992", "expected an integer"},
      {"-9007199254740992", "expected an integer"},
      {"123456789012345678901234567890", "expected an integer"},
      {"9007199254740992.0", "expected an integer"},
      {"1e400", "expected an integer"},
      {R"("5")", R"(invalid type: string "5", expected a JSON number)"},
      {"null", "invalid type: null, expected a JSON number"},
      {"[1]", "invalid type: sequence, expected a JSON number"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outcome(decode_safe_integer(json(in))), out) << in;

  // Null decodes successfully to an empty optional. The range and fraction message gains "or null"
  // in this variant, but the wrong-type message stays the same as for the plain decoder.
  EXPECT_EQ(outcome(decode_optional_safe_integer(json("null"), NumberNaming::Value)), "none");
  EXPECT_EQ(outcome(decode_optional_safe_integer(json("1e3"), NumberNaming::Value)), "1000");
  EXPECT_EQ(outcome(decode_optional_safe_integer(json("1.5"), NumberNaming::Value)),
            "expected an integer or null");
  EXPECT_EQ(outcome(decode_optional_safe_integer(json("true"), NumberNaming::Value)),
            "invalid type: boolean `true`, expected a JSON number");
}

TEST(ArgumentDecoding, IdListsKeepOrderAndRepeatsAndStopAtTheFirstBadElement) {
  const auto ids = decode_id_list(json("[3, 1.0, 3, -2]"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{3, 1, 3, -2}));
  // 2.5 is refused for its fraction before "x" is looked at. Had decoding gone on to the string,
  // the text would be an invalid type error instead.
  EXPECT_EQ(decode_id_list(json(R"([1, 2.5, "x"])")).error(), "expected an integer");
  EXPECT_EQ(decode_id_list(json("5")).error(), "invalid type: number, expected a sequence");
  EXPECT_EQ(decode_id_list(json("null")).error(), "invalid type: null, expected a sequence");
}

// A successful decode does not promise a finite value. 1e39 lies above the largest float, about
// 3.4e38, and comes back as infinity with its sign kept, so a caller that needs a finite number
// has to check for it after decoding.
TEST(ArgumentDecoding, F32TakesTheNearestFloatAndOverflowsToInfinity) {
  EXPECT_EQ(*decode_f32(json("0.50")), 0.5F);
  EXPECT_EQ(*decode_f32(json("5e-1")), 0.5F);
  EXPECT_EQ(*decode_f32(json("0.1")), 0.1F);
  EXPECT_TRUE(std::isinf(*decode_f32(json("1e39"))));
  EXPECT_TRUE(std::isinf(*decode_f32(json("-1e39"))) && *decode_f32(json("-1e39")) < 0);
  EXPECT_EQ(decode_f32(json("null")).error(), "invalid type: null, expected f32");
}

// The two namings differ for numbers alone: Word says just "number", Value gives the kind and the
// digits. 18446744073709551615, which is 2^64 - 1, is still an integer although it exceeds a
// signed 64-bit value. A fraction or an exponent makes a floating point, written out in full, so
// 1e39 becomes a 1 with 39 zeros and ".0". Strings are quoted and escaped under both.
TEST(ArgumentDecoding, ValuesAreNamedAsTheRecordAsks) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"null", "null", "null"},
      {"true", "boolean `true`", "boolean `true`"},
      {"false", "boolean `false`", "boolean `false`"},
      {"5", "number", "integer `5`"},
      {"-7", "number", "integer `-7`"},
      {"18446744073709551615", "number", "integer `18446744073709551615`"},
      {"0.5", "number", "floating point `0.5`"},
      {"1.0", "number", "floating point `1.0`"},
      {"1e39", "number", "floating point `1000000000000000000000000000000000000000.0`"},
      {R"("a\"b\n")", R"(string "a\"b\n")", R"(string "a\"b\n")"},
      {"[]", "sequence", "sequence"},
      {"{}", "map", "map"},
  };
  for (const auto& [in, word, value] : cases) {
    EXPECT_EQ(describe_json_value(json(in), NumberNaming::Word), word) << in;
    EXPECT_EQ(describe_json_value(json(in), NumberNaming::Value), value) << in;
  }
}

// A record of three fields: a required integer, a defaulted boolean and a
// nullable string.
struct Sample {
  std::int64_t a = 0;
  // Starts at true so that a row printing "false" proves the member was decoded, and one printing
  // "true" without `b` proves the default was left alone.
  bool b = true;
  std::optional<std::string> c;
  // The callbacks capture `this` and write straight into the record, so the Sample must outlive
  // the returned list and must not be moved or copied in its place while the list is in use.
  std::vector<ArgumentField> fields() {
    return {
        {"a", Presence::Required,
         [this](JsonValue& v) -> Result<void, DecodeError> {
           a = ORV_TRY(decode_safe_integer(v));
           return {};
         }},
        {"b", Presence::Defaulted,
         [this](JsonValue& v) -> Result<void, DecodeError> {
           b = ORV_TRY(decode_bool(v));
           return {};
         }},
        {"c", Presence::Nullable,
         [this](JsonValue& v) -> Result<void, DecodeError> {
           c = ORV_TRY(decode_string(v));
           return {};
         }},
    };
  }
};

// Decodes into a fresh Sample and prints its three fields, with "-" for an empty `c`:
// `{"a":2,"b":false,"c":"x"}` gives "2 false x". A smaller field_count offers only the leading
// fields to the reader, which changes how it lists the expected names and counts elements.
std::string decode_sample(std::string_view arguments, std::size_t field_count = 3) {
  Sample sample;
  const std::vector<ArgumentField> fields = sample.fields();
  JsonValue value = json(arguments);
  auto decoded = decode_arguments(
      value, {"struct Sample", std::span(fields).first(field_count)});
  if (!decoded) return decoded.error();
  return std::to_string(sample.a) + (sample.b ? " true " : " false ") + sample.c.value_or("-");
}

// Defaulted and Nullable differ on an explicit null: for `c` it leaves the optional empty, for `b`
// it reaches the boolean decoder and is refused. Names are case-sensitive, and an unknown `A` is
// reported ahead of the missing `a`. In the positional form trailing fields may be left out as
// long as the required one is there, so `[4]` passes and `[]` does not.
TEST(ArgumentDecoding, RecordReaderTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1})", "1 true -"},
      {R"({"a":2,"b":false,"c":"x"})", "2 false x"},
      {R"({"a":3,"c":null})", "3 true -"},
      {R"({"a":1,"b":null})", "invalid type: null, expected a boolean"},
      {R"({"b":true})", "missing field `a`"},
      {R"({})", "missing field `a`"},
      // Members decode in key order: the first bad key wins, and a missing
      // field is reported only after every present member has decoded.
      {R"({"c":5,"b":1})", "invalid type: number, expected a boolean"},
      {R"({"b":true,"c":5})", "invalid type: number, expected a string"},
      {R"({"zz":1,"a":"x"})", R"(invalid type: string "x", expected a JSON number)"},
      {R"({"a":1,"d":1})", "unknown field `d`, expected one of `a`, `b`, `c`"},
      {R"({"A":1})", "unknown field `A`, expected one of `a`, `b`, `c`"},
      // The positional form: one element per field in declaration order.
      {R"([4])", "4 true -"},
      {R"([4, false, "y"])", "4 false y"},
      {R"([4, false, null])", "4 false -"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements"},
      {R"([1, true, "x", 0])", "invalid length 4, expected struct Sample with 3 elements"},
      {R"(["x"])", R"(invalid type: string "x", expected a JSON number)"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_sample(in), out) << in;

  // The list of expected names has three wordings: one name stands alone, two are joined by "or",
  // and three or more follow "one of". The element count likewise turns singular for a single
  // field.
  EXPECT_EQ(decode_sample(R"({"a":1,"x":1})", 1), "unknown field `x`, expected `a`");
  EXPECT_EQ(decode_sample(R"({"a":1,"x":1})", 2), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(decode_sample(R"([])", 1), "invalid length 0, expected struct Sample with 1 element");
}

// Own members first, then the embedded record's, then a member neither took.
TEST(ArgumentDecoding, EmbeddedRecordOrder) {
  // Prints members of both records together, so a row shows which record took what. `kind` prints
  // as "fact" when the arguments leave it out, which is the AtomArgs default.
  const auto decode = [](std::string_view arguments) -> std::string {
    Sample own;
    const std::vector<ArgumentField> own_fields = own.fields();
    AtomArgs atom;
    const auto atom_fields = atom_argument_fields(atom);
    JsonValue value = json(arguments);
    // Both field lists point into `own` and `atom`, which therefore have to live until the result
    // is printed. Wrong-type refusals of the whole value name the first record, "struct Own".
    auto decoded = decode_arguments_with(value, {"struct Own", own_fields},
                                         {"struct AtomArgs", atom_fields});
    if (!decoded) return decoded.error();
    return std::to_string(own.a) + " " + atom.kind + " " + atom.text;
  };
  // The rows fix the order of refusals: `a` bad or missing, then a bad atom member, then a missing
  // `text`, and an unknown member last. With `embedding` present, dropping `text` reports the
  // missing field, and a null `kind` reports the null. The positional form is not accepted here,
  // so `[1]` is a type error. The atom's `kind` names a wrong number by value, "integer `5`",
  // where Sample's `c` says only "number".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1,"text":"t"})", "1 fact t"},
      {R"({"a":1,"kind":"k","text":"t"})", "1 k t"},
      {R"({"text":"t"})", "missing field `a`"},
      {R"({"a":1})", "missing field `text`"},
      // "a" is own and decodes before "kind" although both are bad.
      {R"({"kind":5,"a":"x","text":"t"})", R"(invalid type: string "x", expected a JSON number)"},
      {R"({"a":1,"kind":5,"text":"t"})", "invalid type: integer `5`, expected a string"},
      {R"({"a":1,"embedding":[1],"text":"t"})", "unknown field `embedding`"},
      {R"({"a":1,"embedding":[1]})", "missing field `text`"},
      {R"({"a":1,"embedding":[1],"kind":null,"text":"t"})",
       "invalid type: null, expected a string"},
      {"[1]", "invalid type: sequence, expected struct Own"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode(in), out) << in;
}

}  // namespace
}  // namespace orvanta::mcp
