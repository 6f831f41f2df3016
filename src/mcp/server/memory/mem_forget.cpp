// mem_forget: forgets atoms by id and answers the engine's erasure receipt;
// forgetting immutable atoms (force) needs the server's opt-in and the exact
// region name.

#include <fmt/format.h>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/engine.h"
#include "mem/lifecycle/erasure_receipt.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace forget_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

struct ForgetArgs {
  std::vector<std::int64_t> ids;
  bool force = false;
  // Selects which engine call runs; `force` is passed to either one, so the two flags combine
  // freely.
  bool cascade_dependents = false;
  // Consulted only when `force` is set. A name sent without `force` is decoded and then ignored.
  std::optional<std::string> confirm_region;
};

Decoded<bool> decode_flag(const JsonValue& v) { return decode_bool(v); }

// Builds the number from its decimal text instead of casting to a signed integer as json_integer
// callers do: a counter of 9223372036854775808 would turn negative in a 64-bit signed cast.
JsonValue unsigned_json(std::uint64_t n) { return JsonValue::number(std::to_string(n)); }

// Copies the engine's receipt field by field and computes nothing of its own. The key names are
// repeated in output_schema, both as properties and as required names, so a renamed or added key
// must be changed there too.
JsonValue receipt_to_json(const mem::ErasureReceipt& r) {
  JsonValue::Array slots;
  slots.reserve(r.slots_erased.size());
  // One entry for each erased slot, in the receipt's order. With nothing in slots_erased the
  // answer still carries an empty array, because the key is required.
  for (const mem::SlotErasure& s : r.slots_erased) {
    JsonObject slot;
    slot.insert_or_assign("slot", unsigned_json(s.slot));
    slot.insert_or_assign("atomId", json_integer(s.atom_id));
    slot.insert_or_assign("oldGen", unsigned_json(s.old_gen));
    slot.insert_or_assign("newGen", unsigned_json(s.new_gen));
    slots.push_back(JsonValue::object(std::move(slot)));
  }
  JsonObject out;
  out.insert_or_assign("cryptographicErasure", JsonValue::boolean(r.cryptographic_erasure));
  out.insert_or_assign("rowsDeleted", unsigned_json(r.rows_deleted));
  out.insert_or_assign("erasedCount", unsigned_json(r.erased_count));
  out.insert_or_assign("slotsErased", JsonValue::array(std::move(slots)));
  out.insert_or_assign("immutableSkipped", ids_to_json(r.immutable_skipped));
  out.insert_or_assign("algorithm", json_string(r.algorithm));
  out.insert_or_assign("wrappedKeySize", unsigned_json(r.wrapped_key_size));
  out.insert_or_assign("fsync", JsonValue::boolean(r.fsync));
  out.insert_or_assign("readbackConfirmed", JsonValue::boolean(r.readback_confirmed));
  out.insert_or_assign("scopeCaveat", json_string(r.scope_caveat));
  return JsonValue::object(std::move(out));
}

// Describes the arguments in two layers: plain properties with only `ids` required, then an
// if/then pair that ties confirm_region to `force`. call() enforces the same tie itself through
// check_protected_erasure.
JsonValue input_schema() {
  JsonObject p;
  JsonValue ids = id_array_schema(kMaxToolIds, "atom ids to forget");
  p.insert_or_assign("ids", std::move(ids));
  p.insert_or_assign("force", described(type_schema("boolean"),
                                        "also forget immutable atoms (default false)"));
  p.insert_or_assign(
      "cascade_dependents",
      described(type_schema("boolean"),
                "also forget the reverse derived_from closure atomically (default false)"));
  JsonValue confirm = type_schema("string");
  confirm.as_object().insert_or_assign("minLength", json_integer(1));
  // Copied before `confirm` is moved into the nullable property below. The `then` branch needs the
  // form without null: `force` true with confirm_region null satisfies the property but must fail
  // the condition.
  JsonValue bare_confirm = confirm;
  p.insert_or_assign(
      "confirm_region",
      nullable_schema(described(std::move(confirm),
                                "required with force; must equal the configured region")));
  JsonValue schema = object_schema(std::move(p), {"ids"});

  // force true requires a confirm_region string.
  JsonObject force_true;
  force_true.insert_or_assign("const", JsonValue::boolean(true));
  JsonObject if_properties;
  if_properties.insert_or_assign("force", JsonValue::object(std::move(force_true)));
  JsonObject if_schema;
  if_schema.insert_or_assign("properties", JsonValue::object(std::move(if_properties)));
  // Without this the `if` would also hold when `force` is absent, because `properties` says
  // nothing about missing keys, and a plain request such as ids [7] would be asked for
  // confirm_region.
  if_schema.insert_or_assign("required", string_array_json({"force"}));
  JsonObject then_properties;
  then_properties.insert_or_assign("confirm_region", std::move(bare_confirm));
  JsonObject then_schema;
  // Both parts are needed: `required` rejects a missing confirm_region, and the property below
  // rejects null and the empty string.
  then_schema.insert_or_assign("required", string_array_json({"confirm_region"}));
  then_schema.insert_or_assign("properties", JsonValue::object(std::move(then_properties)));
  schema.as_object().insert_or_assign("if", JsonValue::object(std::move(if_schema)));
  schema.as_object().insert_or_assign("then", JsonValue::object(std::move(then_schema)));
  return schema;
}

JsonValue output_schema() {
  // Returns a fresh schema on each call, since every property takes ownership of its own value.
  auto counter = [] {
    JsonValue schema = type_schema("integer");
    schema.as_object().insert_or_assign("minimum", json_integer(0));
    return schema;
  };
  JsonObject slot;
  slot.insert_or_assign("slot", counter());
  slot.insert_or_assign("atomId", id_schema());
  slot.insert_or_assign("oldGen", counter());
  slot.insert_or_assign("newGen", counter());
  JsonValue slots = type_schema("array");
  // All four keys are required in each item, matching the loop in receipt_to_json, which sets them
  // unconditionally.
  slots.as_object().insert_or_assign(
      "items", object_schema(std::move(slot), {"slot", "atomId", "oldGen", "newGen"}));
  JsonValue skipped = type_schema("array");
  skipped.as_object().insert_or_assign("items", id_schema());
  JsonObject p;
  p.insert_or_assign("cryptographicErasure", type_schema("boolean"));
  p.insert_or_assign("rowsDeleted", type_schema("integer"));
  p.insert_or_assign("erasedCount", type_schema("integer"));
  p.insert_or_assign("slotsErased", std::move(slots));
  p.insert_or_assign("immutableSkipped", std::move(skipped));
  p.insert_or_assign("algorithm", type_schema("string"));
  p.insert_or_assign("wrappedKeySize", type_schema("integer"));
  p.insert_or_assign("fsync", type_schema("boolean"));
  p.insert_or_assign("readbackConfirmed", type_schema("boolean"));
  p.insert_or_assign("scopeCaveat", type_schema("string"));
  return object_schema(std::move(p),
                       {"cryptographicErasure", "rowsDeleted", "erasedCount", "slotsErased",
                        "immutableSkipped", "algorithm", "wrappedKeySize", "fsync",
                        "readbackConfirmed", "scopeCaveat"});
}

class MemForget final : public McpTool {
 public:
  std::string_view name() const override { return "mem_forget"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        input_schema(), output_schema(), "mem_forget",
        "Forget specific atoms by id and return a verifiable erasure receipt. On an encrypted "
        "region this is irreversible cryptographic erasure (each atom's key is destroyed); on a "
        "plaintext region it is a logical delete (the receipt's cryptographicErasure is false). "
        "`cascade_dependents` also forgets every region-local atom derived from a target; an "
        "immutable atom anywhere in that closure refuses the whole cascade unless `force` is "
        "set. Without a cascade, immutable targets are skipped. `force` requires a server opt-in "
        "and exact region confirmation.",
        ToolAnnotations{false, true, true, false}};
  }

  // Arguments are decoded, the ids validated and the forced case confirmed before the engine is
  // called, so a refusal at any of these steps leaves the region untouched.
  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    ForgetArgs a;
    const ArgumentField fields[] = {
        {"ids", Presence::Required, decode_into(a.ids, decode_id_list)},
        {"force", Presence::Defaulted, decode_into(a.force, decode_flag)},
        {"cascade_dependents", Presence::Defaulted, decode_into(a.cascade_dependents, decode_flag)},
        {"confirm_region", Presence::Nullable,
         decode_into(a.confirm_region, [](const JsonValue& v) { return decode_string(v); })},
    };
    if (auto decoded = decode_arguments(arguments, {"struct ForgetArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    ORV_CHECK(validate_atom_ids(a.ids));
    // Must come before either engine call, as both receive `force` as a bare flag without the
    // confirmed name. An unforced request skips this check and needs no confirmation.
    if (a.force) ORV_CHECK(check_protected_erasure(context, a.confirm_region, "force"));
    // Both calls take the same arguments and yield the same receipt type, so the error handling
    // and the answer below serve either one.
    auto receipt = a.cascade_dependents
                       ? context.memory.forget_with_dependents(context.region, a.ids, a.force)
                       : context.memory.forget(context.region, a.ids, a.force);
    if (!receipt) return tool_refusal(std::move(receipt.error()));
    // Skipped immutable atoms do not make the call fail here; they are reported in the answer
    // under immutableSkipped.
    return receipt_to_json(*receipt);
  }
};

}  // namespace
}  // namespace forget_tool

std::shared_ptr<const McpTool> make_mem_forget() { return std::make_shared<const forget_tool::MemForget>(); }

}  // namespace orvanta::mcp
