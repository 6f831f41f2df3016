// mem_evolve: recomputes one atom's neighbour links and stored importance.

#include <cmath>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/edges/similarity_policy.h"
#include "mem/engine.h"
#include "sql/json/json_number.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace evolve_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

// The schema and the check in call() both use this constant, but the refusal message there spells
// out 100 and has to be changed along with it.
constexpr std::uint32_t kMaxNeighbors = 100;

struct EvolveArgs {
  std::int64_t atom_id = 0;
  // Stays 5 when the caller leaves `neighbors` out, since that field is decoded as Defaulted. The
  // schema description names the same default in its text.
  std::uint32_t neighbors = 5;
  float max_distance = 0;
};

// Only atom_id and max_distance are required. These bounds inform the client; call() tests its own
// limits after decoding, so the two must be kept in step.
JsonValue input_schema() {
  JsonValue neighbors = type_schema("integer");
  neighbors.as_object().insert_or_assign("minimum", json_integer(0));
  neighbors.as_object().insert_or_assign("maximum", json_integer(kMaxNeighbors));
  JsonValue distance = type_schema("number");
  distance.as_object().insert_or_assign("minimum", json_integer(0));
  // Passed as number text, unlike the integer bounds, which go through json_integer.
  distance.as_object().insert_or_assign("maximum", JsonValue::number("3.4028235e+38"));
  JsonObject p;
  p.insert_or_assign("atom_id", id_schema());
  p.insert_or_assign("neighbors", described(std::move(neighbors), "max neighbor links (default 5)"));
  p.insert_or_assign("max_distance",
                     described(std::move(distance), "only link neighbors within this distance"));
  return object_schema(std::move(p), {"atom_id", "max_distance"});
}

JsonValue output_schema() {
  JsonValue links = type_schema("integer");
  links.as_object().insert_or_assign("minimum", json_integer(0));
  JsonObject p;
  p.insert_or_assign("links_added", std::move(links));
  p.insert_or_assign("importance", f32_schema());
  return object_schema(std::move(p), {"links_added", "importance"});
}

class MemEvolve final : public McpTool {
 public:
  std::string_view name() const override { return "mem_evolve"; }

  ToolDefinition definition() const override {
    return ToolDefinition{input_schema(), output_schema(), "mem_evolve",
                          "Recompute neighbor links and stored importance for an atom.",
                          ToolAnnotations{false, true, false, false}};
  }

  // The decoders write straight into `a`, so its members are meaningful only once decode_arguments
  // has succeeded. The range checks come next, and the engine is reached only when all of them
  // pass.
  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    EvolveArgs a;
    const ArgumentField fields[] = {
        {"atom_id", Presence::Required,
         decode_into(a.atom_id, [](const JsonValue& v) { return decode_safe_integer(v); })},
        {"neighbors", Presence::Defaulted, decode_into(a.neighbors, decode_u32)},
        {"max_distance", Presence::Required,
         decode_into(a.max_distance, [](const JsonValue& v) { return decode_f32(v); })},
    };
    if (auto decoded = decode_arguments(arguments, {"struct EvolveArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    if (a.atom_id < 1) return refuse_arguments("atom_id must be a positive integer");
    // The type is unsigned, so only the upper end needs a test: 0 and 100 pass, 101 is refused.
    if (a.neighbors > kMaxNeighbors) return refuse_arguments("neighbors must be at most 100");
    // Negative zero passes; NaN fails the comparison.
    if (!(std::isfinite(a.max_distance) && a.max_distance >= 0))
      return refuse_arguments("max_distance must be finite and non-negative");
    // The engine may still refuse arguments that passed every check here; that error goes back
    // through tool_refusal, not as an argument refusal.
    auto outcome = context.memory.evolve(context.region, a.atom_id, a.neighbors, a.max_distance);
    if (!outcome) return tool_refusal(std::move(outcome.error()));
    JsonObject out;
    out.insert_or_assign("links_added", json_integer(static_cast<std::int64_t>(outcome->links_added)));
    // importance is a 32-bit float and is written by the f32 formatter, in line with the
    // f32_schema that output_schema declares for it.
    out.insert_or_assign("importance", sql::json_number_f32(outcome->importance));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace
}  // namespace evolve_tool

// MemEvolve has no data members and its methods are const, so one shared instance can serve
// repeated calls without carrying anything from one to the next.
std::shared_ptr<const McpTool> make_mem_evolve() { return std::make_shared<const evolve_tool::MemEvolve>(); }

}  // namespace orvanta::mcp
