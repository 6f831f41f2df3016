// mem_profile: a recall expanded along edges, with the typed edges that join
// the returned atoms: a small knowledge graph of a subject. The atoms end
// before the first one the result budget or the response frame cannot hold,
// with a note after the output that says so, and the edges are those among
// the atoms returned; the edges end early (edges_truncated) where the
// budget or the frame cannot hold the next one.

#include "mcp/server/json_members.h"
#include "mcp/server/memory/answer_room.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/atom_output.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "core/database_core.h"
#include "mem/engine.h"
#include "mem/plaintext_wipe.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_entry.h"
#include "mem/recall/recall_records.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace profile_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

constexpr std::uint64_t kProfileEdgeLimit = 500;
constexpr std::uint64_t kExpansionCap = 100;

struct ProfileArgs {
  std::string query;
  std::uint32_t k = 5;
  std::uint32_t depth = 1;
};

JsonValue bounded_integer(std::int64_t minimum, std::int64_t maximum,
                          std::string_view description) {
  return described(integer_range_schema(minimum, maximum), description);
}

JsonValue input_schema() {
  JsonValue query = type_schema("string");
  query.as_object().insert_or_assign("minLength", json_integer(1));
  JsonObject p;
  p.insert_or_assign("query", described(std::move(query), "the entity/topic to profile"));
  p.insert_or_assign("k", bounded_integer(1, 100, "seed atoms before expansion (default 5)"));
  p.insert_or_assign("depth", bounded_integer(0, 8, "graph hops to expand (default 1)"));
  return object_schema(std::move(p), {"query"});
}

JsonValue output_schema() {
  JsonObject p;
  p.insert_or_assign("atoms", atom_array_schema());
  p.insert_or_assign("edges", edge_array_schema());
  p.insert_or_assign("edges_truncated", type_schema("boolean"));
  return object_schema(std::move(p), {"atoms", "edges", "edges_truncated"});
}

class MemProfile final : public McpTool {
 public:
  std::string_view name() const override { return "mem_profile"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        input_schema(), output_schema(), "mem_profile",
        "Profile what is known about a query: the relevant atoms (graph-expanded `depth` hops) "
        "plus the typed edges relating them - a knowledge-graph view rather than a flat ranked "
        "list.",
        ToolAnnotations{false, false, false, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    ProfileArgs args;
    const ArgumentField fields[] = {
        {"query", Presence::Required,
         decode_into(args.query, [](const JsonValue& v) { return decode_string(v); })},
        {"k", Presence::Defaulted, decode_into(args.k, decode_u32)},
        {"depth", Presence::Defaulted, decode_into(args.depth, decode_u32)},
    };
    if (auto decoded = decode_arguments(arguments, {"struct ProfileArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    if (is_blank(args.query)) return refuse_arguments("query must not be empty");
    if (args.k < 1 || args.k > 100) return refuse_arguments("k must be between 1 and 100");
    if (args.depth > 8) return refuse_arguments("depth must be at most 8");

    mem::RecallQuery query;
    query.text = std::move(args.query);
    query.k = args.k;
    if (args.depth > 0) query.graph_expand = mem::GraphExpand{{}, args.depth, kExpansionCap};
    // The hits are charged here, one by one, so that the list can end
    // before the first the result budget or the frame cannot hold instead
    // of failing whole.
    auto hits = context.memory.recall_query(context.region, std::move(query), true, true, nullptr,
                                            context.memory.core().current_cancel_token());
    if (!hits) return tool_refusal(std::move(hits.error()));
    JsonValue::Array rendered = std::move(atoms_to_json(*hits).as_array());
    std::vector<std::uint64_t> sizes;
    sizes.reserve(rendered.size());
    for (std::size_t i = 0; i < rendered.size(); ++i)
      sizes.push_back(item_answer_bytes(rendered[i]) + atom_link_answer_bytes((*hits)[i].id));
    const std::size_t framed = answer_prefix(context.frame_limit, 0, sizes, false);
    std::size_t kept = 0;
    while (kept < framed &&
           mem::read_limits::charge_atom(mem::BudgetStack::Results, (*hits)[kept].kind.size(),
                                         (*hits)[kept].text.size(), (*hits)[kept].payload))
      ++kept;
    const bool cut = kept < rendered.size();
    // A list the budget ended keeps the note's room too.
    if (cut && framed == rendered.size())
      kept = std::min(kept, answer_prefix(context.frame_limit, 0, sizes, true));
    if (cut && context.answer_note != nullptr) {
      LeftOut left_out;
      for (std::size_t i = kept; i < rendered.size(); ++i)
        (resource_can_answer(context, (*hits)[i], rendered[i]) ? left_out.readable
                                                               : left_out.unreadable)
            .push_back((*hits)[i].id);
      *context.answer_note = cut_note(
          "atoms cut to fit the response, with only the edges among those returned", kept,
          rendered.size(), left_out);
    }
    for (std::size_t i = kept; i < rendered.size(); ++i) mem::wipe_json(rendered[i]);
    rendered.resize(kept);
    hits->resize(kept);
    auto profile = context.memory.profile_of(context.region, std::move(*hits), kProfileEdgeLimit);
    if (!profile) {
      for (JsonValue& json : rendered) mem::wipe_json(json);
      return tool_refusal(std::move(profile.error()));
    }
    // Edges past the first one that would take the answer past the
    // response frame are cut as the edge limit cuts them.
    AnswerRoom room(context.frame_limit);
    if (cut) (void)room.take(cut_note_reserve(sizes.size()));
    for (std::size_t i = 0; i < kept; ++i) (void)room.take(sizes[i]);
    profile->atoms.clear();  // wipes the engine's copies now
    JsonValue atoms = JsonValue::array(std::move(rendered));
    JsonValue::Array edges;
    edges.reserve(profile->edges.size());
    bool truncated = profile->edges_truncated;
    for (const mem::Edge& edge : profile->edges) {
      JsonValue json = edge_to_json(edge);
      if (!room.take(item_answer_bytes(json))) {
        truncated = true;
        break;
      }
      edges.push_back(std::move(json));
    }
    JsonObject out;
    out.insert_or_assign("atoms", std::move(atoms));
    out.insert_or_assign("edges", JsonValue::array(std::move(edges)));
    out.insert_or_assign("edges_truncated", JsonValue::boolean(truncated));
    return JsonValue::object(std::move(out));
  }

  std::vector<ResourceLink> resource_links(const ToolContext&,
                                           const JsonValue& output) const override {
    return atom_member_links(output, "atoms");
  }
};

}  // namespace
}  // namespace profile_tool

std::shared_ptr<const McpTool> make_mem_profile() { return std::make_shared<const profile_tool::MemProfile>(); }

}  // namespace orvanta::mcp
