// mem_verify: one integrity verdict per requested atom id, in request order.

#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/atom_output.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/engine.h"
#include "mem/lifecycle/verify.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace verify_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;

// The single key announced here must match the one call() writes, because object_schema forbids
// members it does not list.
JsonValue output_schema() {
  JsonValue attestations = type_schema("array");
  attestations.as_object().insert_or_assign("items", attestation_object_schema());
  JsonObject p;
  p.insert_or_assign("attestations", std::move(attestations));
  return object_schema(std::move(p), {"attestations"});
}

// Holds no fields and has only const methods, so the one instance from make_mem_verify can serve
// repeated calls without carrying anything from one to the next.
class MemVerify final : public McpTool {
 public:
  std::string_view name() const override { return "mem_verify"; }

  ToolDefinition definition() const override {
    JsonObject p;
    p.insert_or_assign("ids", id_array_schema(kMaxToolIds, "atom ids to verify"));
    return ToolDefinition{
        object_schema(std::move(p), {"ids"}), output_schema(), "mem_verify",
        "Verify the integrity of stored atoms by id. Re-reads each atom's sealed bytes from disk "
        "and recomputes its HMAC bound to the atom id, returning a per-atom verdict: authentic | "
        "tampered | key_erased | missing | plaintext_unattested. Proves byte-integrity and "
        "origin-binding (the blob belongs to this atom), NOT that the content is benign.",
        ToolAnnotations{true, std::nullopt, true, false}};
  }

  // Works in stages: decode, check the ids, ask the engine, convert to JSON. The first stage that
  // fails ends the call with its own error.
  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    // Stays empty until decode_arguments succeeds; it is declared before the field table because
    // the table's decoder is built around it.
    std::vector<std::int64_t> ids;
    const ArgumentField fields[] = {
        {"ids", ArgumentField::Presence::Required, decode_into(ids, decode_id_list)},
    };
    if (auto decoded = decode_arguments(arguments, {"struct VerifyArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    // Runs before the engine is asked, so a list such as {4, 9, 4} is refused for its repeat
    // without any atom being read.
    ORV_CHECK(validate_atom_ids(ids));
    auto attestations = context.memory.verify(context.region, ids);
    // An engine failure refuses the whole call: no partial list is returned. Findings about single
    // atoms travel as attestations inside a successful result instead.
    if (!attestations) return tool_refusal(std::move(attestations.error()));
    JsonValue::Array out;
    out.reserve(attestations->size());
    for (const mem::AtomAttestation& a : *attestations) out.push_back(attestation_to_json(a));
    JsonObject result;
    result.insert_or_assign("attestations", JsonValue::array(std::move(out)));
    return JsonValue::object(std::move(result));
  }
};

}  // namespace
}  // namespace verify_tool

std::shared_ptr<const McpTool> make_mem_verify() { return std::make_shared<const verify_tool::MemVerify>(); }

}  // namespace orvanta::mcp
