// Client capabilities and log levels of per-request metadata.
#include "mcp/server/client_metadata.h"

#include <gtest/gtest.h>

#include "mcp/json_test_text.h"

namespace orvanta::mcp {
namespace {

using test::json;

// The depth of checking differs by member. Inside roots anything goes, even a listChanged of 1,
// while the members shown for sampling, elicitation and experimental must be objects themselves. A
// name outside the known ones may hold a value of any kind.
TEST(ClientCapabilities, KnownMembersMustHaveTheirShapesAndOthersAreIgnored) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"roots":{},"sampling":{}})", true},
      {R"({"roots":{"listChanged":1,"x":[null]}})", true},
      {R"({"roots":[]})", false},
      {R"({"sampling":true})", false},
      {R"({"sampling":{"tools":1}})", false},
      {R"({"sampling":{"context":{},"tools":{}}})", true},
      {R"({"elicitation":{"form":{},"url":{}}})", true},
      {R"({"elicitation":{"url":"yes"}})", false},
      {R"({"experimental":{"x":{}}})", true},
      {R"({"experimental":{"x":1}})", false},
      {R"({"other":5,"more":"text"})", true},
  };
  for (const auto& [capabilities, well_formed] : cases)
    EXPECT_EQ(parse_client_capabilities(json(capabilities).as_object()), well_formed)
        << capabilities;
}

TEST(ClientCapabilities, ExtensionKeysAreIdentifiersAndValuesObjects) {
  // A key needs exactly one slash with text on both sides. The dot-separated labels before it must
  // not be empty, start with a digit or end in a hyphen; the name after it may contain hyphens,
  // underscores and dots, but not at the ends tested here.
  const std::pair<const char*, bool> keys[] = {
      {"io.modelcontextprotocol/ui", true},
      {"a.b-c/d_e.f", true},
      {"x/y", true},
      {"ui", false},
      {"/ui", false},
      {"a..b/x", false},
      {"1a/x", false},
      {"a-/x", false},
      {"a/b/c", false},
      {"a/-b", false},
      {"a/", false},
      {"a/b_", false},
      {".a/x", false},
  };
  for (const auto& [key, accepted] : keys) {
    sql::JsonObject extensions;
    // The value is a valid empty object each time, so only the key can cause a refusal.
    extensions.insert_or_assign(key, sql::JsonValue::object({}));
    sql::JsonObject capabilities;
    capabilities.insert_or_assign("extensions", sql::JsonValue::object(std::move(extensions)));
    EXPECT_EQ(parse_client_capabilities(capabilities), accepted) << key;
  }
  // The key x/y was accepted above, so here the value 1 is what gets refused.
  EXPECT_FALSE(parse_client_capabilities(json(R"({"extensions":{"x/y":1}})").as_object()));
  EXPECT_FALSE(parse_client_capabilities(json(R"({"extensions":[]})").as_object()));
}

TEST(LogLevel, ExactlyTheEightLowerCaseNames) {
  EXPECT_EQ(parse_log_level(json(R"("debug")")), LogLevel::Debug);
  EXPECT_EQ(parse_log_level(json(R"("warning")")), LogLevel::Warning);
  EXPECT_EQ(parse_log_level(json(R"("emergency")")), LogLevel::Emergency);
  // The raw strings include their quotes and parse as JSON strings; 3 and null are bare, and so
  // test values that are not strings. Case, short forms and a trailing space are not forgiven.
  for (const char* refused : {R"("Warning")", R"("warn")", R"("trace")", R"("info ")", "3", "null"})
    EXPECT_FALSE(parse_log_level(json(refused))) << refused;
}

}  // namespace
}  // namespace orvanta::mcp
