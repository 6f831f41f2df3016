// Request ids: which JSON values name a request, and when two ids are one.
#include "mcp/server/stdio/request_id.h"

#include <gtest/gtest.h>

#include "sql/json/json_value.h"

namespace orvanta::mcp {
namespace {

using sql::JsonValue;

TEST(RequestId, NumbersAreIntegersWithin64BitsOrSafeIntegralFloats) {
  struct Case {
    const char* text;
    const char* id;  // nullptr: refused
  };
  // Integral floats fold to the plain integer: 1.0 and 7e0 lose their float spelling and -0.0
  // becomes 0. Plain integers reach from -2^63 to 2^64 - 1, but floats only count up to 2^53 - 1,
  // beyond which neighbouring integers share one double.
  const Case cases[] = {
      {"7", "7"},
      {"-7", "-7"},
      {"1.0", "1"},
      {"7e0", "7"},
      {"-0.0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9007199254740991.0", "9007199254740991"},
      {"1.5", nullptr},
      {"9007199254740993.0", nullptr},
      {"18446744073709551616", nullptr},  // beyond 64 bits and beyond a safe float
      {"1e400", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<RequestId> id = RequestId::from_json(JsonValue::number(c.text));
    if (c.id == nullptr) {
      EXPECT_FALSE(id) << c.text;
    } else {
      // An ASSERT, because id is dereferenced next.
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(id->form(), RequestId::Form::Number) << c.text;
      EXPECT_EQ(id->text(), c.id) << c.text;
    }
  }
}

TEST(RequestId, StringAndNumberOfTheSameTextDiffer) {
  auto number = RequestId::from_json(JsonValue::number("7"));
  auto folded = RequestId::from_json(JsonValue::number("7.0"));
  auto string = RequestId::from_json(JsonValue::string("7"));
  ASSERT_TRUE(number && folded && string);
  EXPECT_EQ(*number, *folded);
  EXPECT_NE(*number, *string);
  // The form takes part in the hash as well as in equality, so 7 and "7" do not collide in a
  // hashed container.
  EXPECT_NE(RequestIdHash{}(*number), RequestIdHash{}(*string));
}

TEST(RequestId, OtherKindsAreNoId) {
  for (const JsonValue& v : {JsonValue::null(), JsonValue::boolean(true),
                             JsonValue::array({}), JsonValue::object({})})
    EXPECT_FALSE(RequestId::from_json(v));
}

TEST(RequestId, ResponseIdIsTheIdAsSentOrNull) {
  sql::JsonObject request;
  request.insert_or_assign("id", JsonValue::number("1.0"));
  // The answer carries the request's own spelling, 1.0, and not the folded text 1 that RequestId
  // compares by.
  EXPECT_EQ(request_id_of(JsonValue::object(request)), JsonValue::number("1.0"));
  request.insert_or_assign("id", JsonValue::number("1.5"));
  EXPECT_EQ(request_id_of(JsonValue::object(request)), JsonValue::null());
  // A value that is no object has no id member to read, so null is returned.
  EXPECT_EQ(request_id_of(JsonValue::array({JsonValue::number("1")})), JsonValue::null());
}

}  // namespace
}  // namespace orvanta::mcp
