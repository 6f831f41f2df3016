// Bounded JSON text and response frames: agreement with the SQL writer, the
// bound at exactly the limit and one byte past it, and the oversize fallbacks.
#include "mcp/protocol/response_frame.h"

#include <gtest/gtest.h>

#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/protocol/json_rpc_response.h"
#include "sql/json/json_text.h"

namespace orvanta::mcp {
namespace {

using sql::JsonValue;

JsonValue parse(std::string_view text, int max_depth = sql::kJsonMaxDepth) {
  sql::CancelPoll poll;
  auto tree = sql::json_parse_text(text, poll, max_depth);
  EXPECT_TRUE(tree) << text;
  return tree ? std::move(*tree) : JsonValue();
}

std::string sql_text(const JsonValue& v) {
  std::string out;
  EXPECT_TRUE(sql::write_json_text(v, out));
  return out;
}

TEST(BoundedJsonWriter, AgreesWithTheCompactWriterWhenItFits) {
  const char* documents[] = {
      "null",
      "true",
      "-0",
      "1.50",
      "1E+2",
      "\"\"",
      "[]",
      "{}",
      R"({"b":[1,{"z":null,"a":false}],"a":"x"})",
      "\"tab\\t nl\\n quote\\\" backslash\\\\ one\\u0001 del\x7f slash/ \xc3\xa9\"",
      R"([[[[]]],{"":{"":[]}}])",
  };
  for (const char* document : documents) {
    const JsonValue tree = parse(document);
    const std::string expected = sql_text(tree);
    auto exact = write_json_bounded(tree, expected.size());
    ASSERT_TRUE(exact) << document;
    EXPECT_EQ(*exact, expected);
    EXPECT_FALSE(write_json_bounded(tree, expected.size() - 1)) << document;
  }
}

// A tool answer carries a value's compact text and that text once more as
// a JSON string's content; a resource read carries only the second. Both
// measures are the lengths of what is written, escapes and all.
TEST(BoundedJsonWriter, AnswerMeasuresAreTheLengthsOfTheTextsWritten) {
  const char* documents[] = {
      "null",
      "-0.5e+3",
      "\"\"",
      R"({"b":[1,{"z":null,"a":false}],"a":"x"})",
      "\"tab\\t nl\\n quote\\\" backslash\\\\ one\\u0001 del\x7f \xc3\xa9\"",
      R"({"\"k\\":["\"\"\"","\\\\",""]})",
  };
  for (const char* document : documents) {
    const JsonValue tree = parse(document);
    const std::string once = write_json_compact(tree);
    // The second copy without the quotes of its string.
    const std::uint64_t twice = write_json_compact(JsonValue::string(once)).size() - 2;
    EXPECT_EQ(json_text_in_string_bytes(tree), twice) << document;
    EXPECT_EQ(json_answer_bytes(tree), once.size() + twice) << document;
    if (tree.kind() == JsonValue::Kind::String) {
      EXPECT_EQ(string_text_in_string_bytes(tree.as_string()), twice) << document;
      EXPECT_EQ(json_string_answer_bytes(tree.as_string()), once.size() + twice) << document;
    }
  }
}

TEST(BoundedJsonWriter, EscapesExactlyTheShortFormsAndOtherControls) {
  auto text = write_json_bounded(JsonValue::string("\t\n\"\\\x01\b\f\r\x1f\x7f\xc3\xa9/"), 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\"\\t\\n\\\"\\\\\\u0001\\b\\f\\r\\u001f\x7f\xc3\xa9/\"");
}

// Every byte value, as a string and as a key, in runs between escapes and
// at either end: the text, and its length at the bound, are the SQL writer's.
TEST(BoundedJsonWriter, WritesEveryByteAsTheSqlWriterDoes) {
  std::string every;
  for (int c = 255; c >= 0; --c) {
    every.push_back(static_cast<char>(c));
    if (c % 7 == 0) every.append("plain run \xc3\xa9\xe2\x9c\x93");
  }
  sql::JsonObject object;
  object.insert_or_assign(every, JsonValue::string(every));
  object.insert_or_assign("\"", JsonValue::string("\x01"));
  JsonValue::Array items;
  items.push_back(JsonValue::string(every));
  items.push_back(JsonValue::object(std::move(object)));
  const JsonValue tree = JsonValue::array(std::move(items));
  const std::string expected = sql_text(tree);
  EXPECT_EQ(write_json_compact(tree), expected);
  auto exact = write_json_bounded(tree, expected.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, expected);
  EXPECT_FALSE(write_json_bounded(tree, expected.size() - 1));
}

TEST(BoundedJsonWriter, WritesNestingDeeperThanTheSqlLimitWithoutRecursion) {
  std::string deep(128, '[');
  deep.append(128, ']');
  auto text = write_json_bounded(parse(deep, sql::kJsonMaxDepth + 1), deep.size());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, deep);
}

JsonValue ping_response(std::string_view id, std::size_t padding) {
  sql::JsonObject result;
  result.insert_or_assign("p", JsonValue::string(std::string(padding, 'x')));
  return jsonrpc_response_to_json({parse(id), JsonValue::object(std::move(result)), std::nullopt});
}

// A client reads a frame and its newline into one buffer of the frame limit:
// text one byte short of the limit goes out whole, text of the limit itself
// (which with its newline would overflow that buffer) and beyond is the
// oversize error.
TEST(FrameResponse, TextAndItsNewlineTogetherStayWithinTheLimit) {
  const std::uint64_t limit = 600;
  const std::size_t around = sql_text(ping_response("7", 0)).size();
  const JsonValue fits = ping_response("7", limit - 1 - around);
  const std::string text = sql_text(fits);
  ASSERT_EQ(text.size() + 1, limit);
  OutgoingFrame whole = frame_response(fits, RequestId::from_json(JsonValue::number("7")),
                                       std::make_shared<InFlightEntry>(), limit);
  EXPECT_EQ(whole.bytes, text);
  EXPECT_TRUE(whole.id);
  EXPECT_TRUE(whole.entry);
  EXPECT_FALSE(whole.initialize_outcome);
  EXPECT_FALSE(whole.initialize_succeeded);

  // Text of the limit and one byte more, whatever the id's kind: the
  // oversize error echoes the id.
  for (const std::uint64_t excess : {0u, 1u}) {
    for (const char* id : {"7", "\"7\"", "1.0"}) {
      const std::size_t id_around = sql_text(ping_response(id, 0)).size();
      const JsonValue response = ping_response(id, limit - id_around + excess);
      ASSERT_EQ(sql_text(response).size(), limit + excess);
      OutgoingFrame over = frame_response(response, std::nullopt, nullptr, limit);
      EXPECT_EQ(over.bytes,
                std::string(
                    R"({"error":{"code":-32603,"data":{"hint":"narrow the query or lower its limit",)"
                    R"("maxFrameBytes":600},"message":"response exceeds stdio frame limit"},"id":)") +
                    id + R"(,"jsonrpc":"2.0"})")
          << "excess " << excess << ", id " << id;
    }
  }
}

TEST(FrameResponse, SmallLimitsFallBackToTheBareErrorAndThenTheFixedFrame) {
  EXPECT_EQ(kFallbackFrame.size(), 98u);
  const std::string bare =
      R"({"error":{"code":-32603,"message":"response exceeds stdio frame limit"},"id":null,"jsonrpc":"2.0"})";
  // The bare error is 98 bytes too: with its newline it fits a limit of 99
  // and the data-bearing error does not.
  ASSERT_EQ(bare.size(), 98u);
  const JsonValue big = ping_response("\"long id that does not fit\"", 200);
  EXPECT_EQ(frame_response(big, std::nullopt, nullptr, 99).bytes, bare);
  EXPECT_EQ(frame_response(big, std::nullopt, nullptr, 98).bytes, kFallbackFrame);
  // A response that is not an object answers with id null.
  EXPECT_EQ(
      frame_response(JsonValue::string(std::string(300, 'x')), std::nullopt, nullptr, 150).bytes,
      bare);
}

}  // namespace
}  // namespace orvanta::mcp
