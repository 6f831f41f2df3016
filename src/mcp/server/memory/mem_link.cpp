// mem_link: creates or replaces one typed, directed edge between two atoms.

#include <cmath>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/edge_arguments.h"
#include "mcp/server/memory/evidence_room.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/engine.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace link_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

// Decodes the two ends, the kind, a weight and optional evidence, checks them in turn and hands
// them to the engine's link in one call. Checks that need the arguments alone come first; the
// stored atoms are looked up here only when evidence is given, to judge it together with both
// ends. A failed check returns before link is reached, and success is reported as a fixed status
// without any edge data.
struct LinkArgs {
  EdgeArgs edge;
  // The value an absent weight keeps.
  float weight = 1.0F;
  std::optional<mem::WipedJson> evidence;  // stored whole, never looked into
};

class MemLink final : public McpTool {
 public:
  std::string_view name() const override { return "mem_link"; }

  ToolDefinition definition() const override {
    JsonObject in = edge_properties();
    in.insert_or_assign("weight", f32_schema());
    in.insert_or_assign(
        "evidence", described(JsonValue::object({}), "untrusted evidence stored with the edge"));
    JsonObject status;
    status.insert_or_assign("const", json_string("linked"));
    JsonObject out;
    out.insert_or_assign("status", JsonValue::object(std::move(status)));
    return ToolDefinition{
        object_schema(std::move(in), {"src", "dst", "kind"}),
        object_schema(std::move(out), {"status"}), "mem_link",
        "Create or replace a directed edge between two memory atoms in the configured region. "
        "Optional evidence is untrusted stored content.",
        ToolAnnotations{false, true, true, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    LinkArgs args;
    // These fields write straight into args.edge, so args has to stay in place until decoding is
    // done.
    const auto edge = edge_argument_fields(args.edge);
    const ArgumentField fields[] = {
        edge[0],
        edge[1],
        edge[2],
        {"weight", Presence::Defaulted,
         decode_into(args.weight, [](const JsonValue& v) { return decode_f32(v); })},
        {"evidence", Presence::Nullable, take_whole(args.evidence)},
    };
    if (auto decoded = decode_arguments(arguments, {"struct LinkArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    ORV_CHECK(check_edge_ends(args.edge));
    // Only NaN and the infinities are refused here; zero and negative weights pass this test.
    if (!std::isfinite(args.weight)) return refuse_arguments("weight must be finite");
    const mem::EdgeKind kind = ORV_TRY(parse_edge_kind_argument(args.edge.kind));
    if (args.evidence) {
      ORV_CHECK(check_jsonb_argument(*args.evidence, "evidence"));
      const std::int64_t ends[] = {args.edge.src, args.edge.dst};
      const std::vector<EdgeEnds> stored = ORV_TRY(stored_ends(context, ends));
      // stored follows the order of ends, src then dst. Ends of 300 and 500 answer bytes count as
      // 800, since the evidence is weighed beside both atoms at once.
      const EdgeEnds both{stored[0].answer_bytes + stored[1].answer_bytes,
                          stored[0].estimate + stored[1].estimate};
      // Has to come before link: the evidence is moved into that call, and evidence refused here
      // never reaches it.
      ORV_CHECK(check_evidence_answerable(context, *args.evidence, both));
    }
    auto linked = context.memory.link(context.region, args.edge.src, args.edge.dst, args.weight,
                                      kind, std::move(args.evidence));
    if (!linked) return tool_refusal(std::move(linked.error()));
    JsonObject out;
    out.insert_or_assign("status", json_string("linked"));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace
}  // namespace link_tool

std::shared_ptr<const McpTool> make_mem_link() { return std::make_shared<const link_tool::MemLink>(); }

}  // namespace orvanta::mcp
