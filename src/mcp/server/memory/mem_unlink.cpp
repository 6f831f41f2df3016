// mem_unlink: removes one exact typed, directed edge between two atoms.

#include "mcp/server/json_members.h"
#include "mcp/server/memory/edge_arguments.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/engine.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace unlink_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;

// Decodes the two atom ids and the edge kind, checks them, and asks the engine to remove that one
// edge. The argument table and its schema properties come from the shared edge helpers. Direction
// matters, so src and dst are handed on in the order given.
class MemUnlink final : public McpTool {
 public:
  std::string_view name() const override { return "mem_unlink"; }

  ToolDefinition definition() const override {
    JsonObject out;
    out.insert_or_assign("removed", type_schema("boolean"));
    return ToolDefinition{
        object_schema(edge_properties(), {"src", "dst", "kind"}),
        object_schema(std::move(out), {"removed"}), "mem_unlink",
        "Remove one exact directed edge between two live atoms in the configured region.",
        ToolAnnotations{false, true, true, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    EdgeArgs args;
    const auto fields = edge_argument_fields(args);
    if (auto decoded = decode_arguments(arguments, {"struct UnlinkArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    // The ends are checked before the kind is parsed, so a call wrong in both respects is refused
    // for its ends.
    ORV_CHECK(check_edge_ends(args));
    const mem::EdgeKind kind = ORV_TRY(parse_edge_kind_argument(args.kind));
    auto removed = context.memory.unlink(context.region, args.src, args.dst, kind);
    // A failed call and a false result are different things: an error becomes a refusal, while
    // false is a normal answer saying that nothing was removed.
    if (!removed) return tool_refusal(std::move(removed.error()));
    JsonObject out;
    out.insert_or_assign("removed", JsonValue::boolean(*removed));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace
}  // namespace unlink_tool

std::shared_ptr<const McpTool> make_mem_unlink() { return std::make_shared<const unlink_tool::MemUnlink>(); }

}  // namespace orvanta::mcp
