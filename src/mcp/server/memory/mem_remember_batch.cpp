// mem_remember_batch: up to 1000 keyed atoms stored all or nothing; a retried
// batch answers the ids of its first run.

#include <unordered_set>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/answer_room.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/atom_input.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/engine.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace remember_batch_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

// Turns an array of keyed atoms into one engine call and answers with an id and an inserted flag
// per outcome. call decodes the array through decode_entries, and batch_inputs then checks the
// count and the keys and converts each atom. Every atom is also checked for being answerable
// before it is paired again with its key and the whole list is handed to the engine. Since the
// single write comes last, one bad entry refuses the batch with nothing written. This limit feeds
// both the schemas and the check in batch_inputs.
constexpr std::size_t kMaxBatchEntries = 1000;

struct KeyedAtomArgs {
  AtomArgs atom;
  std::string idempotency_key;
};

// The field tables write into entry, so it is declared first. The key is Required here, unlike the
// optional key of mem_remember, because every atom in a batch needs its own.
Decoded<KeyedAtomArgs> decode_entry(JsonValue& value) {
  KeyedAtomArgs entry;
  const ArgumentField own[] = {
      {"idempotency_key", Presence::Required,
       decode_into(entry.idempotency_key, [](const JsonValue& v) { return decode_string(v); })},
  };
  const auto atom = atom_argument_fields(entry.atom);
  ORV_CHECK(decode_arguments_with(value, {"struct KeyedAtomArgs", own}, {"struct AtomArgs", atom}));
  return entry;
}

Decoded<std::vector<KeyedAtomArgs>> decode_entries(JsonValue& value) {
  // The kind has to be known before as_array is used below. The number of entries is not judged
  // here: an empty array decodes normally and is refused by batch_inputs.
  if (value.kind() != JsonValue::Kind::Array)
    return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<KeyedAtomArgs> entries;
  entries.reserve(value.as_array().size());
  // Decoding stops at the first bad entry and returns its error, so entries after it are not
  // reported on.
  for (JsonValue& element : value.as_array()) entries.push_back(ORV_TRY(decode_entry(element)));
  return entries;
}

// Keys checked entry by entry, each entry's key before its atom members.
Result<std::vector<mem::AtomInput>, McpToolError> batch_inputs(std::vector<KeyedAtomArgs>& entries) {
  // Accepts 1 and 1000 entries and refuses 0 and 1001. The message spells the limit out, so it has
  // to change together with kMaxBatchEntries.
  if (entries.empty() || entries.size() > kMaxBatchEntries)
    return refuse_arguments("atoms must contain between 1 and 1000 entries");
  // The views point into the strings held by entries, so no key may be moved or changed while this
  // set is in use. call moves the keys out only after this function has returned.
  std::unordered_set<std::string_view> keys;
  std::vector<mem::AtomInput> inputs;
  inputs.reserve(entries.size());
  for (KeyedAtomArgs& entry : entries) {
    ORV_CHECK(validate_idempotency_key(entry.idempotency_key));
    // insert reports false in second when the key is already there: "a", "b", "a" is refused at
    // the third entry. The comparison is exact, so "a" and "A" count as two keys.
    if (!keys.insert(entry.idempotency_key).second)
      return refuse_arguments("idempotency_key values must be distinct within a batch");
    // Moves the atom alone and leaves the key in entry, where call still needs it. One input is
    // added per entry, in order, which the pairing by index in call relies on.
    inputs.push_back(ORV_TRY(atom_args_to_input(std::move(entry.atom))));
  }
  return inputs;
}

JsonValue input_schema() {
  JsonObject q = atom_input_properties();
  JsonValue key = type_schema("string");
  key.as_object().insert_or_assign("minLength", json_integer(1));
  key.as_object().insert_or_assign("maxLength", json_integer(256));
  q.insert_or_assign("idempotency_key",
                     described(std::move(key), "stable retry key, unique within this batch"));
  JsonValue atoms = type_schema("array");
  atoms.as_object().insert_or_assign("minItems", json_integer(1));
  atoms.as_object().insert_or_assign("maxItems", json_integer(kMaxBatchEntries));
  // uniqueItems compares whole entries, so two atoms with the same key but different text satisfy
  // the schema. It is batch_inputs that keeps the keys themselves distinct.
  atoms.as_object().insert_or_assign("uniqueItems", JsonValue::boolean(true));
  atoms.as_object().insert_or_assign("items",
                                     object_schema(std::move(q), {"text", "idempotency_key"}));
  JsonObject p;
  p.insert_or_assign("atoms", std::move(atoms));
  return object_schema(std::move(p), {"atoms"});
}

// The bounds on results repeat those on atoms. Both members of an item are required, so a client
// can read inserted without testing for it.
JsonValue output_schema() {
  JsonObject o;
  o.insert_or_assign("id", described(id_schema(), "new atom id, or the original id on replay"));
  o.insert_or_assign("inserted", described(type_schema("boolean"),
                                           "true when this call created the atom; false on replay"));
  JsonValue results = type_schema("array");
  results.as_object().insert_or_assign("minItems", json_integer(1));
  results.as_object().insert_or_assign("maxItems", json_integer(kMaxBatchEntries));
  results.as_object().insert_or_assign("items", object_schema(std::move(o), {"id", "inserted"}));
  JsonObject p;
  p.insert_or_assign("results", std::move(results));
  return object_schema(std::move(p), {"results"});
}

class MemRememberBatch final : public McpTool {
 public:
  std::string_view name() const override { return "mem_remember_batch"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        input_schema(), output_schema(), "mem_remember_batch",
        "Store many memories atomically with one idempotency key per entry. Identical retries "
        "return the original ids; changed reuse of any key rejects the whole batch without "
        "writing.",
        ToolAnnotations{false, false, false, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    std::vector<KeyedAtomArgs> entries;
    const ArgumentField fields[] = {
        {"atoms", Presence::Required, decode_into(entries, decode_entries)},
    };
    // decode_entries runs inside this call and fills entries, which is why entries is declared
    // ahead of the field table.
    if (auto decoded = decode_arguments(arguments, {"struct RememberBatchArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    std::vector<mem::AtomInput> inputs = ORV_TRY(batch_inputs(entries));
    const bool plaintext = plaintext_region(context);
    // Checks the whole batch before any write, so an atom that fails at the end also stops the
    // ones that passed before it.
    for (const mem::AtomInput& input : inputs) {
      if (plaintext) ORV_CHECK(check_jsonb_argument(input.payload, "payload"));
      ORV_CHECK(check_atom_answerable(context, input.kind, input.text, input.payload,
                                      plaintext ? NumberLexemes::AsJsonb : NumberLexemes::AsHeld));
    }
    std::vector<mem::KeyedAtom> keyed;
    keyed.reserve(inputs.size());
    // Index i names the same atom in both vectors because batch_inputs kept their order and length
    // equal. Both are left moved-from afterwards and are not read again.
    for (std::size_t i = 0; i < inputs.size(); ++i)
      keyed.push_back(mem::KeyedAtom{std::move(inputs[i]), std::move(entries[i].idempotency_key)});
    auto outcomes = context.memory.remember_if_absent_keyed_batch(context.region, keyed);
    if (!outcomes) return tool_refusal(std::move(outcomes.error()));
    JsonValue::Array results;
    results.reserve(outcomes->size());
    // Results keep the order in which the engine returned its outcomes, and a batch may mix new
    // atoms with replayed ones.
    for (const mem::RememberOutcome& outcome : *outcomes) {
      JsonObject item;
      item.insert_or_assign("id", json_integer(outcome.id));
      item.insert_or_assign("inserted", JsonValue::boolean(outcome.inserted));
      results.push_back(JsonValue::object(std::move(item)));
    }
    JsonObject out;
    out.insert_or_assign("results", JsonValue::array(std::move(results)));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace
}  // namespace remember_batch_tool

std::shared_ptr<const McpTool> make_mem_remember_batch() {
  return std::make_shared<const remember_batch_tool::MemRememberBatch>();
}

}  // namespace orvanta::mcp
