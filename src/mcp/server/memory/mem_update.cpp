// mem_update: replaces one atom's payload in place, keeping its id, edges,
// text and embedding.

#include "mcp/server/json_members.h"
#include "mcp/server/memory/answer_room.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace update_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

struct UpdateArgs {
  std::int64_t id = 0;
  mem::WipedJson payload;  // null is a JSON null payload, not an absent one
};

class MemUpdate final : public McpTool {
 public:
  std::string_view name() const override { return "mem_update"; }

  ToolDefinition definition() const override {
    JsonObject in;
    in.insert_or_assign("id", id_schema());
    in.insert_or_assign("payload", described(JsonValue::object({}),
                                             "new JSONB payload (replaces the existing one)"));
    JsonObject out;
    out.insert_or_assign("id", id_schema());
    out.insert_or_assign(
        "changed",
        described(type_schema("boolean"), "false when the stored payload already matched exactly"));
    return ToolDefinition{
        object_schema(std::move(in), {"id", "payload"}),
        object_schema(std::move(out), {"id", "changed"}), "mem_update",
        "Replace a stored atom's JSONB payload in place, preserving its id, edges, and embedding. "
        "Errors if the atom is absent or immutable. To change the recallable text (which drives "
        "the embedding), forget and re-remember.",
        ToolAnnotations{false, true, true, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    UpdateArgs args;
    const ArgumentField fields[] = {
        {"id", Presence::Required,
         decode_into(args.id, [](const JsonValue& v) { return decode_safe_integer(v); })},
        {"payload", Presence::Required, take_whole(args.payload)},
    };
    if (auto decoded = decode_arguments(arguments, {"struct UpdateArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    if (args.id < 1) return refuse_arguments("id must be a positive integer");
    const bool plaintext = plaintext_region(context);
    if (plaintext) ORV_CHECK(check_jsonb_argument(args.payload, "payload"));
    // The atom with its new payload must stay readable. An atom's kind and
    // text never change under its id, so they are measured as read now;
    // an id naming no live atom is the engine's to refuse.
    if (context.frame_limit != 0) {
      const std::int64_t ids[] = {args.id};
      auto stored = fetch_uncharged(context, ids);
      if (!stored) return tool_refusal(std::move(stored.error()));
      if (stored->front())
        ORV_CHECK(check_atom_answerable(
            context, stored->front()->kind, stored->front()->text, args.payload,
            plaintext ? NumberLexemes::AsJsonb : NumberLexemes::AsHeld));
    }
    auto changed = context.memory.update_atom_payload(context.region, args.id, args.payload);
    if (!changed) return tool_refusal(std::move(changed.error()));
    JsonObject out;
    out.insert_or_assign("id", json_integer(args.id));
    out.insert_or_assign("changed", JsonValue::boolean(*changed));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace
}  // namespace update_tool

std::shared_ptr<const McpTool> make_mem_update() { return std::make_shared<const update_tool::MemUpdate>(); }

}  // namespace orvanta::mcp
