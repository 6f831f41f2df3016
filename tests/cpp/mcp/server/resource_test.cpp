// Resource reads: the first resource that claims a URI decides, unclaimed
// URIs are refused, and read errors map to JSON-RPC errors by kind (with the
// URI as data only on modern requests, and internal failures kept off the
// wire).
#include "mcp/server/resource.h"

#include <gtest/gtest.h>

#include "mcp/server/mcp_server_fixture.h"

namespace orvanta::mcp {
namespace {

using sql::JsonValue;
using test::json;
using test::text;

// Claims URIs with its prefix: "<prefix>ok" reads, anything else fails with
// the given error.
class PrefixResource : public McpResource {
 public:
  // The prefix is kept as a view, so its text must outlive the resource; the tests pass string
  // literals.
  PrefixResource(std::string_view prefix, ResourceError::Kind failure)
      : prefix_(prefix), failure_(failure) {}
  ResourceTemplate resource_template() const override {
    return {prefix_, "prefixed", "a resource of the test", "text/plain"};
  }
  // The two layers of the result mean different things. An empty optional says the URI belongs to
  // someone else and the search goes on; a filled one ends the search, whether it holds contents
  // or an error.
  std::optional<ResourceRead> read(const ToolContext& context,
                                   std::string_view uri) const override {
    if (!uri.starts_with(prefix_)) return std::nullopt;
    // The context's region is returned as the text, which lets a test see that the context reached
    // the resource.
    if (uri.substr(prefix_.size()) == "ok")
      return ResourceRead(std::vector<ResourceContents>{
          {std::string(uri), std::string(context.region), "text/plain"}});
    // The error is wrapped in a ResourceRead so that the optional is filled: a failed read still
    // counts as a claim.
    return ResourceRead(
        std::unexpected(ResourceError{failure_, "cannot read " + std::string(uri)}));
  }

 private:
  std::string_view prefix_;
  ResourceError::Kind failure_;
};

class Resources : public test::McpServerTest {};

TEST_F(Resources, TheFirstClaimingResourceDecidesAndUnclaimedUrisAreRefused) {
  // Both prefixes match "a:bx", and the two resources fail with different kinds, so the kind that
  // comes back tells which one was asked. NotFound means the first.
  const ResourceList resources = {
      std::make_shared<PrefixResource>("a:", ResourceError::Kind::NotFound),
      std::make_shared<PrefixResource>("a:b", ResourceError::Kind::Internal)};
  const ToolContext context{server_.memory(), "notes", false};
  ResourceRead read = handle_resources_read(resources, context, "a:ok");
  ASSERT_TRUE(read);
  // The text "notes" is the region from the context above.
  EXPECT_EQ(text(resource_contents_json(std::move(*read))),
            R"([{"mimeType":"text/plain","text":"notes","uri":"a:ok"}])");
  ResourceRead shadowed = handle_resources_read(resources, context, "a:bx");
  ASSERT_FALSE(shadowed);
  EXPECT_EQ(shadowed.error().kind, ResourceError::Kind::NotFound);
  // The leading space stops both prefixes from matching: the URI is not trimmed. It is also quoted
  // as received, hence the two spaces in the message.
  ResourceRead unclaimed = handle_resources_read(resources, context, " a:ok");
  ASSERT_FALSE(unclaimed);
  EXPECT_EQ(unclaimed.error().kind, ResourceError::Kind::InvalidParams);
  EXPECT_EQ(unclaimed.error().message, "no resource handles uri:  a:ok");

  // Templates are listed in registration order, and the shadowed "a:b" is still among them.
  EXPECT_EQ(
      text(handle_resource_templates_list(collect_resource_templates(resources))),
      R"([{"description":"a resource of the test","mimeType":"text/plain","name":"prefixed","uriTemplate":"a:"},)"
      R"({"description":"a resource of the test","mimeType":"text/plain","name":"prefixed","uriTemplate":"a:b"}])");
}

TEST(ResourceErrors, MapByKindWithUriDataOnlyOnModernRequests) {
  using Kind = ResourceError::Kind;
  struct Case {
    Kind kind;
    bool modern;
    const char* response;
  };
  // NotFound and InvalidParams gain the uri as data on a modern request; Internal does not, though
  // it keeps its own message.
  const Case cases[] = {
      {Kind::NotFound, false, R"({"error":{"code":-32002,"message":"m"},"id":4,"jsonrpc":"2.0"})"},
      {Kind::NotFound, true,
       R"({"error":{"code":-32002,"data":{"uri":"u"},"message":"m"},"id":4,"jsonrpc":"2.0"})"},
      {Kind::InvalidParams, false,
       R"({"error":{"code":-32602,"message":"m"},"id":4,"jsonrpc":"2.0"})"},
      {Kind::InvalidParams, true,
       R"({"error":{"code":-32602,"data":{"uri":"u"},"message":"m"},"id":4,"jsonrpc":"2.0"})"},
      {Kind::Internal, true, R"({"error":{"code":-32603,"message":"m"},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(resource_error_response(JsonValue::number("4"), "u", c.modern, {c.kind, "m"})),
              c.response)
        << c.response;

  ::testing::internal::CaptureStderr();
  // InternalFailure differs from Internal: both use code -32603, but here a fixed message replaces
  // the detail, which goes to standard error instead.
  EXPECT_EQ(
      text(resource_error_response(JsonValue::number("4"), "u", true,
                                   {Kind::InternalFailure, "secret detail"})),
      R"({"error":{"code":-32603,"message":"internal resource error"},"id":4,"jsonrpc":"2.0"})");
  // Comparing the whole capture also shows that the other details are logged just once, on one
  // line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orvantadb-mcp: internal resource failure: secret detail\n");
}

}  // namespace
}  // namespace orvanta::mcp
