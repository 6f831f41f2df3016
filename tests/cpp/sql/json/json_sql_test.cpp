// SQL values to JSON trees and back, casts through JSONB, and round trips
// text -> tree -> JSONB -> tree -> text.
#include <gtest/gtest.h>

#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/value_text.h"
#include "sql/sql_test_util.h"

namespace orvanta::sql {
namespace {

TEST(JsonSql, round_trips_through_jsonb) {
  // Texts whose numbers JSONB keeps in the same spelling.
  const char* texts[] = {
      "null", "true", "[]", "{}", "-17", R"({"a":[1,{"b":null}],"c":"\u00e9\n"})",
      R"([0.5,-2.25,1e-7,1e21,123456789012])", R"({"":{"":[[[]]]}})", "\"\\u0001\"",
  };
  for (const char* text : texts) {
    CancelPoll poll;
    auto tree = json_from_sql_value(Value::json(text), poll);
    ASSERT_TRUE(tree) << text;
    auto jsonb = json_to_value(*tree, TypeTag::Jsonb, poll);
    ASSERT_TRUE(jsonb) << text;
    auto back = json_from_sql_value(*jsonb, poll);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *tree) << text;
    // The tree is moved away here, after its last comparison; the expected text below is written
    // from the first tree.
    auto json = json_to_value(std::move(*back), TypeTag::Json, poll);
    ASSERT_TRUE(json);
    std::string expected;
    ASSERT_TRUE(write_json_text(*tree, expected));
    EXPECT_EQ(json->as_json(), expected) << text;
  }
}

TEST(JsonSql, conversions_and_their_errors) {
  CancelPoll poll;
  auto tree = json_from_sql_value(Value::json(R"({"b":1,"a":[true]})"), poll);
  ASSERT_TRUE(tree);
  EXPECT_EQ(json_to_value_uncancellable(*tree, TypeTag::Json)->as_json(), R"({"a":[true],"b":1})");
  // The size byte 0F counts 15 payload bytes: 2 for the key a, 2 for the array holding true, 2 for
  // the key b and 9 for the integer.
  EXPECT_EQ(test::to_hex(json_to_value_uncancellable(*tree, TypeTag::Jsonb)->shared_bytes()),
            "7C 0F 51 61 61 10 51 62 30 01 00 00 00 00 00 00 00");
  EXPECT_EQ(json_to_value(*tree, TypeTag::Text, poll).error().message(),
            "invalid value: cannot serialize JSON to TEXT");
  EXPECT_EQ(json_tree_to_value(*tree, true, poll)->as_json(), R"({"a":[true],"b":1})");

  EXPECT_EQ(json_from_sql_value(Value::integer(1), poll).error().message(),
            "type mismatch: expected JSON or JSONB, got INTEGER");
  EXPECT_EQ(json_from_sql_value(Value(), poll).error().message(),
            "type mismatch: expected JSON or JSONB, got NULL");
  // The first 00 is a complete null, so the second is left over.
  EXPECT_EQ(json_from_sql_value(Value::jsonb(test::hex("00 00")), poll).error().message(),
            "invalid value: trailing bytes in JSONB");

  auto n = json_from_sql_value(Value::json("[1.50,\"s\",null,false,[]]"), poll);
  ASSERT_TRUE(n);
  const auto& items = n->as_array();
  // The result wraps an optional. A scalar gives its bare text, so the string has no quotes, while
  // a container gives an empty optional and no error.
  EXPECT_EQ(*json_scalar_text(items[0], poll).value(), "1.50");
  EXPECT_EQ(*json_scalar_text(items[1], poll).value(), "s");
  EXPECT_EQ(*json_scalar_text(items[2], poll).value(), "null");
  EXPECT_EQ(*json_scalar_text(items[3], poll).value(), "false");
  EXPECT_FALSE(json_scalar_text(items[4], poll).value());
}

TEST(JsonSql, casts_between_text_json_and_jsonb) {
  auto jsonb = Value::cast(Value::text(R"({"b":[1.50,2],"a":"x"})"), TypeTag::Jsonb);
  ASSERT_TRUE(jsonb);
  EXPECT_EQ(jsonb->to_display(), R"({"a":"x","b":[1.5,2]})");
  EXPECT_EQ(Value::cast(*jsonb, TypeTag::Text)->as_text(), R"({"a":"x","b":[1.5,2]})");
  EXPECT_EQ(Value::cast(*jsonb, TypeTag::Json)->as_json(), R"({"a":"x","b":[1.5,2]})");
  // JSON keeps the text as written.
  EXPECT_EQ(Value::cast(Value::text(R"( {"b":1, "a":2} )"), TypeTag::Json)->as_json(), R"( {"b":1, "a":2} )");
  EXPECT_FALSE(Value::cast(Value::text("{"), TypeTag::Json));
  EXPECT_FALSE(Value::cast(Value::text("1e400"), TypeTag::Jsonb));
  // The display form has no way to return an error, so undecodable bytes show as fixed words.
  EXPECT_EQ(Value::jsonb(test::hex("80")).to_display(), "<invalid jsonb>");
  CancelFlag tripped{true};
  auto text = value_to_text(*jsonb, &tripped);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql
