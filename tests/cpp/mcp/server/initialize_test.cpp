// The initialize checks, the negotiated version, the client-info shape and
// the two results that describe the server.
#include "mcp/server/initialize.h"

#include <gtest/gtest.h>

#include "mcp/json_test_text.h"
#include "mcp/server/server_identity.h"

namespace orvanta::mcp {
namespace {

using test::json;
using test::text;

// Each refused row is sound up to the member its message names, and members after it may be
// missing. `{"protocolVersion":1}` also lacks capabilities and client info, yet only the version
// is reported, so moving a check changes the answer. A missing `params` and an array share one
// message.
TEST(Initialize, ParamsAreCheckedInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"method":"initialize"})", "initialize params must be an object"},
      {R"({"params":[]})", "initialize params must be an object"},
      {R"({"params":{"protocolVersion":1}})", "initialize requires a protocol version"},
      {R"({"params":{"protocolVersion":"x","capabilities":[]}})",
       "initialize requires client capabilities"},
      {R"({"params":{"protocolVersion":"x","capabilities":{}}})",
       "initialize requires client info with string name and version fields"},
      {R"({"params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"c","version":1}}})",
       "initialize requires client info with string name and version fields"},
  };
  for (const auto& [request, message] : cases) {
    auto outcome = handle_initialize(json(request));
    ASSERT_FALSE(outcome) << request;
    EXPECT_EQ(outcome.error(), message) << request;
  }
  // The accepted value is the version exactly as the client asked for it. "1999-01-01" is not one
  // the server supports and still passes, because choosing the version to answer with is left to
  // negotiate_protocol_version.
  auto accepted = handle_initialize(json(
      R"({"params":{"protocolVersion":"1999-01-01","capabilities":{"x":1},"clientInfo":{"name":"c","version":"1"}}})"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, "1999-01-01");
}

TEST(Initialize, AnswersTheTwoLegacyVersionsAndOtherwiseTheDefault) {
  EXPECT_EQ(negotiate_protocol_version("2025-06-18"), "2025-06-18");
  EXPECT_EQ(negotiate_protocol_version("2025-11-25"), "2025-11-25");
  // The match is exact, so a trailing space is enough to fall back. "2026-07-28" falls back too,
  // although the discover result lists it as supported: initialize answers only with the two older
  // versions.
  for (const char* other : {"2024-01-01", "2026-07-28", "", "2025-06-18 "})
    EXPECT_EQ(negotiate_protocol_version(other), "2025-11-25") << other;
}

// Unknown members are tolerated, but a known optional member must have the right type when
// present, so `"websiteUrl":null` is refused rather than read as absent. An icon needs `src`, its
// theme is `dark` or `light`, and one bad element refuses the whole list: `[{"src":"a"},5]` fails
// on the 5.
TEST(ClientInfo, ShapeOfNameVersionOptionalTextsAndIcons) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"name":"c","version":"1"})", true},
      {R"({"name":"c","version":1})", false},
      {R"({"name":"c"})", false},
      {R"("c")", false},
      {R"({"name":"c","version":"1","extra":[1]})", true},
      {R"({"name":"c","version":"1","title":"t","description":"d","websiteUrl":"w"})", true},
      {R"({"name":"c","version":"1","websiteUrl":null})", false},
      {R"({"name":"c","version":"1","icons":[]})", true},
      {R"({"name":"c","version":"1","icons":{}})", false},
      {R"({"name":"c","version":"1","icons":[{"src":"a","mimeType":"m","sizes":["1x1"],"theme":"dark"}]})",
       true},
      {R"({"name":"c","version":"1","icons":[{"src":"a","theme":"light"}]})", true},
      {R"({"name":"c","version":"1","icons":[{"src":"a","theme":"dim"}]})", false},
      {R"({"name":"c","version":"1","icons":[{"mimeType":"m"}]})", false},
      {R"({"name":"c","version":"1","icons":[{"src":"a","sizes":["1",2]}]})", false},
      {R"({"name":"c","version":"1","icons":[{"src":"a"},5]})", false},
  };
  for (const auto& [info, accepted] : cases)
    EXPECT_EQ(check_client_info(json(info)), accepted) << info;
}

TEST(Initialize, ResultsDescribeTheServer) {
  EXPECT_EQ(text(initialize_result_json("2025-06-18")),
            R"({"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"orvanta-mem","version":"2.7.0"}})");
  // The comparison below splices in the constant itself, so it would pass with other wording too.
  // This length is what notices an edited instruction text.
  EXPECT_EQ(kServerInstructions.size(), 222u);
  EXPECT_EQ(text(server_discover_result_json()),
            R"({"capabilities":{"resources":{},"tools":{}},"instructions":")" +
                std::string(kServerInstructions) +
                R"(","supportedVersions":["2026-07-28","2025-11-25","2025-06-18"]})");
}

}  // namespace
}  // namespace orvanta::mcp
