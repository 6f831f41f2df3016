// The tool catalogue: schema stamps, tools/list descriptors, registry order
// and lookup, and the JSON form of tool results.
#include <gtest/gtest.h>

#include "common/internal_error.h"
#include "mcp/json_test_text.h"
#include "mcp/server/tool/tool_registry.h"
#include "mcp/server/tool_result.h"

namespace orvanta::mcp {
namespace {

using sql::JsonValue;
using test::json;
using test::text;

// A tool whose whole definition is fixed by its constructor arguments. The name is held as a view,
// so its text must outlive the tool; the string literals passed in these tests do.
class NamedTool : public McpTool {
 public:
  NamedTool(std::string_view name, ToolAnnotations annotations, bool with_output)
      : name_(name), annotations_(annotations), with_output_(with_output) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override {
    // The schema brings a dialect of its own, "mine", so the descriptor test can show that it is
    // replaced on the way to the list.
    ToolDefinition d{json(R"({"type":"object","$schema":"mine"})"), std::nullopt, name_,
                     "does things", annotations_};
    // Without this step the output schema stays absent, and the descriptor must then leave out the
    // outputSchema member instead of writing null.
    if (with_output_) d.output_schema = json(R"({"type":"object"})");
    return d;
  }
  Result<JsonValue, McpToolError> call(const ToolContext&, mem::WipedJson) const override {
    return JsonValue::object({});
  }

 private:
  std::string_view name_;
  ToolAnnotations annotations_;
  bool with_output_;
};

TEST(ToolCatalogue, SchemasAreStampedWithTheDraft202012DialectAndNothingElseChanges) {
  // The old dialect sits between other members; in the expected text it is replaced, and "$schema"
  // comes first because keys are sorted and "$" orders before letters.
  JsonValue schema = json(R"({"type":"object","$schema":"old","properties":{"a":{}}})");
  check_tool_schema(schema);
  EXPECT_EQ(
      text(schema),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"a":{}},"type":"object"})");
  // A schema that is not an object has no place for the stamp, and the check throws instead of
  // returning an error.
  JsonValue not_an_object = json("[]");
  EXPECT_THROW(check_tool_schema(not_an_object), InternalError);
}

TEST(ToolCatalogue, DescriptorsInRegistryOrderKeepEmptyAnnotationsAndOptionalOutputSchema) {
  // "zeta" is registered before "alpha", so a registry or list that sorted by name would fail
  // here. For "alpha" the second annotation is absent and gets no member, while the false one is
  // written out as "openWorldHint":false.
  ToolRegistry registry({
      std::make_shared<NamedTool>("zeta", ToolAnnotations{}, false),
      std::make_shared<NamedTool>("alpha", ToolAnnotations{true, std::nullopt, true, false}, true),
  });
  ASSERT_EQ(registry.names().size(), 2u);
  EXPECT_EQ(registry.names()[0], "zeta");
  EXPECT_NE(registry.find("alpha"), nullptr);
  // Lookup is case-sensitive and yields null for an unknown name, so callers must check the
  // pointer.
  EXPECT_EQ(registry.find("Alpha"), nullptr);
  const std::string dialect = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";
  EXPECT_EQ(
      text(tool_descriptor_json(handle_tools_list(registry))),
      R"([{"annotations":{},"description":"does things","inputSchema":{)" + dialect +
          R"(,"type":"object"},"name":"zeta"},)"
          R"({"annotations":{"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
          R"("description":"does things","inputSchema":{)" +
          dialect + R"(,"type":"object"},"name":"alpha","outputSchema":{)" + dialect +
          R"(,"type":"object"}}])");
}

TEST(ToolCatalogue, TheCatalogueListsTheFifteenToolsInOrder) {
  // The comparison below covers both content and order, so adding, renaming or moving a tool in
  // the registry means changing this list too.
  const std::vector<std::string_view> catalogue = {
      "mem_recall",   "mem_fetch",          "mem_get",    "mem_edges", "mem_profile",
      "mem_summarize", "mem_verify",        "mem_remember", "mem_remember_batch", "mem_update",
      "mem_link",     "mem_unlink",         "mem_evolve", "mem_evict", "mem_forget"};
  EXPECT_EQ(tool_registry().names(), catalogue);
  EXPECT_EQ(tool_registry().find("Mem_recall"), nullptr);
}

TEST(ToolResults, ValueResultIsCompactTextPlusStructuredContent) {
  // The value is carried twice: as escaped JSON text in the first content block and as a real
  // object under structuredContent. Both must come from the same value.
  EXPECT_EQ(text(tool_result_content(tool_result_from_value(json(R"({"results":[]})")))),
            R"({"content":[{"text":"{\"results\":[]}","type":"text"}],"isError":false,)"
            R"("structuredContent":{"results":[]}})");
  // Nested objects come out with sorted keys and no spaces.
  ToolResult nested = tool_result_from_value(json(R"({ "b": {"y": 1, "x": [ 2 ]}, "a": null })"));
  // The content item is a variant; std::get throws if the first block holds a link instead of
  // text.
  EXPECT_EQ(std::get<std::string>(nested.content[0].item), R"({"a":null,"b":{"x":[2],"y":1}})");
}

TEST(ToolResults, LinksRenderOnlyTheirPresentMembersAndErrorsHaveNoStructuredContent) {
  // Even an empty object produces a text block, "{}", so the links pushed below follow it in the
  // content array.
  ToolResult result = tool_result_from_value(json("{}"));
  result.content.push_back({ResourceLink{"memory://atom/1", "atom 1", std::nullopt, std::nullopt}});
  result.content.push_back(
      {ResourceLink{"memory://atom/2", "atom 2", "second", "application/json"}});
  EXPECT_EQ(
      text(tool_result_content(std::move(result))),
      R"({"content":[{"text":"{}","type":"text"},)"
      R"({"name":"atom 1","type":"resource_link","uri":"memory://atom/1"},)"
      R"({"description":"second","mimeType":"application/json","name":"atom 2",)"
      R"("type":"resource_link","uri":"memory://atom/2"}],"isError":false,"structuredContent":{}})");
  // An error result sets isError to true and has its message as plain text, not as JSON.
  EXPECT_EQ(text(tool_result_content(tool_error_result("missing field `ids`"))),
            R"({"content":[{"text":"missing field `ids`","type":"text"}],"isError":true})");
  // A default result writes neither isError nor structuredContent: an unset flag is left out,
  // which is different from false.
  EXPECT_EQ(text(tool_result_content(ToolResult{})), R"({"content":[]})");
}

}  // namespace
}  // namespace orvanta::mcp
