// mem_remember: stores one atom, optionally under an idempotency key and with
// derived_from edges to source atoms, all in one engine transaction.

#include <algorithm>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/answer_room.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/atom_input.h"
#include "mcp/server/memory/evidence_room.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/engine.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace remember_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

// Takes the arguments of one call, turns them into an engine atom, stores it and answers with its
// id. decode_remember_args fills this struct, and call then checks it in order: sources and
// evidence, the key, the atom itself, and finally whether the atom and its edges can still be
// answered. The engine is asked to write once, after these checks, so a refusal by any of them
// stores nothing. The two schema functions describe the same rules to clients and have to stay in
// step with call and remembered.
struct RememberArgs {
  AtomArgs atom;
  std::optional<std::string> idempotency_key;
  std::vector<std::int64_t> sources;
  std::optional<mem::WipedJson> evidence;
};

// Both field tables write into members of args, so args has to be declared before them. The tool's
// own fields and the shared atom fields are decoded from the same object in one call, each group
// under its own struct name.
Result<RememberArgs, DecodeError> decode_remember_args(JsonValue& arguments) {
  RememberArgs args;
  const ArgumentField own[] = {
      {"idempotency_key", Presence::Nullable,
       decode_into(args.idempotency_key, [](const JsonValue& v) { return decode_string(v); })},
      {"sources", Presence::Defaulted, decode_into(args.sources, decode_id_list)},
      {"evidence", Presence::Nullable, take_whole(args.evidence)},
  };
  const auto atom = atom_argument_fields(args.atom);
  ORV_CHECK(decode_arguments_with(arguments, {"struct RememberArgs", own},
                                  {"struct AtomArgs", atom}));
  return args;
}

JsonValue input_schema() {
  JsonObject p = atom_input_properties();
  JsonObject key;
  key.insert_or_assign("type", json_string("string"));
  key.insert_or_assign("minLength", json_integer(1));
  // JSON Schema counts characters here. The schema is advice to the client; call still runs
  // validate_idempotency_key on the key it receives.
  key.insert_or_assign("maxLength", json_integer(256));
  p.insert_or_assign(
      "idempotency_key",
      nullable_schema(
          described(JsonValue::object(std::move(key)),
                    "stable retry key; changed inputs with the same key are rejected")));
  JsonValue sources =
      id_array_schema(kMaxToolIds, "source atom ids recorded atomically as derived_from edges");
  // An empty list is legal when there is no evidence, so a lower bound is dropped here. The
  // if/then pair below demands one id again for calls that carry evidence.
  sources.as_object().erase("minItems");
  p.insert_or_assign("sources", std::move(sources));
  p.insert_or_assign("evidence", described(JsonValue::object({}),
                                           "untrusted evidence stored on each derived_from edge"));
  JsonValue schema = object_schema(std::move(p), {"text"});

  // When evidence is present and not null, sources must hold at least one id.
  JsonObject not_null;
  not_null.insert_or_assign("not", type_schema("null"));
  JsonObject if_properties;
  if_properties.insert_or_assign("evidence", JsonValue::object(std::move(not_null)));
  JsonObject if_schema;
  if_schema.insert_or_assign("properties", JsonValue::object(std::move(if_properties)));
  // "properties" alone holds when evidence is absent, so without this "required" a plain {"text":
  // "a"} would match the condition and be told to supply sources.
  if_schema.insert_or_assign("required", string_array_json({"evidence"}));
  JsonObject min_one;
  min_one.insert_or_assign("minItems", json_integer(1));
  JsonObject then_properties;
  then_properties.insert_or_assign("sources", JsonValue::object(std::move(min_one)));
  JsonObject then_schema;
  // minItems says nothing about a missing member, so sources must also be required: {"text": "a",
  // "evidence": {}} fails here, and so does the same object with "sources": [].
  then_schema.insert_or_assign("required", string_array_json({"sources"}));
  then_schema.insert_or_assign("properties", JsonValue::object(std::move(then_properties)));
  schema.as_object().insert_or_assign("if", JsonValue::object(std::move(if_schema)));
  schema.as_object().insert_or_assign("then", JsonValue::object(std::move(then_schema)));
  return schema;
}

JsonValue output_schema() {
  JsonObject status;
  status.insert_or_assign("const", json_string("stored"));
  JsonObject p;
  p.insert_or_assign("id", id_schema());
  p.insert_or_assign("status", JsonValue::object(std::move(status)));
  p.insert_or_assign("inserted", type_schema("boolean"));
  return object_schema(std::move(p), {"id", "status", "inserted"});
}

// The status is "stored" for a new atom and for a replayed key alike; inserted is what tells the
// two apart.
JsonValue remembered(std::int64_t id, bool inserted) {
  JsonObject out;
  out.insert_or_assign("id", json_integer(id));
  out.insert_or_assign("inserted", JsonValue::boolean(inserted));
  out.insert_or_assign("status", json_string("stored"));
  return JsonValue::object(std::move(out));
}

class MemRemember final : public McpTool {
 public:
  std::string_view name() const override { return "mem_remember"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        input_schema(), output_schema(), "mem_remember",
        "Store a memory for later recall. An idempotency key makes retries atomic and rejects "
        "changed inputs; optional source ids create derived_from provenance in the same "
        "transaction.",
        ToolAnnotations{false, false, false, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    auto decoded = decode_remember_args(arguments);
    if (!decoded) return refuse_arguments(std::move(decoded.error()));
    RememberArgs& args = *decoded;
    if (!args.sources.empty()) {
      // Ids are validated only when there are some, because an empty list is a normal call without
      // edges.
      ORV_CHECK(validate_atom_ids(args.sources));
    } else if (args.evidence) {
      return refuse_arguments("evidence requires at least one source atom");
    }
    if (args.idempotency_key) ORV_CHECK(validate_idempotency_key(*args.idempotency_key));
    // Only the atom member is moved out, so the key, sources and evidence in args stay usable
    // below.
    mem::AtomInput input = ORV_TRY(atom_args_to_input(std::move(args.atom)));
    const bool plaintext = plaintext_region(context);
    if (plaintext) ORV_CHECK(check_jsonb_argument(input.payload, "payload"));
    ORV_CHECK(check_atom_answerable(context, input.kind, input.text, input.payload,
                                    plaintext ? NumberLexemes::AsJsonb : NumberLexemes::AsHeld));
    const JsonValue* evidence = args.evidence ? &*args.evidence : nullptr;
    if (evidence != nullptr) {
      // Evidence goes through the JSONB check in every region, while the payload above gets it
      // only in a plaintext one.
      ORV_CHECK(check_jsonb_argument(*evidence, "evidence"));
      // Each source ends one edge whose other end is the new atom.
      EdgeEnds widest;
      // Takes the two maxima separately, giving a bound that covers every source with one check.
      // Sources measuring (100, 40) and (80, 60) give (100, 60), even though neither has both
      // values. The list cannot be empty here, since evidence without sources was refused above.
      for (const EdgeEnds& source : ORV_TRY(stored_ends(context, args.sources))) {
        widest.answer_bytes = std::max(widest.answer_bytes, source.answer_bytes);
        widest.estimate = std::max(widest.estimate, source.estimate);
      }
      ORV_CHECK(check_evidence_answerable(
          context, *evidence,
          with_end(widest, input.kind, input.text, input.payload,
                   plaintext_region(context) ? NumberLexemes::AsJsonb : NumberLexemes::AsHeld)));
    }
    if (args.idempotency_key) {
      auto outcome = context.memory.remember_if_absent_keyed(context.region, input, args.sources,
                                                             evidence, *args.idempotency_key);
      if (!outcome) return tool_refusal(std::move(outcome.error()));
      // A retry with a known key comes back as a success carrying inserted false, not as an error.
      return remembered(outcome->id, outcome->inserted);
    }
    auto id = context.memory.remember(context.region, input, args.sources, evidence);
    if (!id) return tool_refusal(std::move(id.error()));
    // remember yields just an id, and with no key there is no replay to report, so inserted is
    // fixed at true.
    return remembered(*id, true);
  }
};

}  // namespace
}  // namespace remember_tool

// The class sits in an unnamed namespace, so other files can obtain the tool only through this
// function.
std::shared_ptr<const McpTool> make_mem_remember() {
  return std::make_shared<const remember_tool::MemRemember>();
}

}  // namespace orvanta::mcp
