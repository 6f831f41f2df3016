// mem_fetch: the region's atoms in id order without ranking or embedding,
// paged forward by id or taken as the newest window; every returned atom is
// charged to the request's result budget, and a forward page ends before
// the atom that budget or the response frame cannot hold.

#include <fmt/format.h>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/answer_room.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/atom_output.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/plaintext_wipe.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace fetch_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

constexpr std::uint32_t kMaxFetchLimit = 500;

struct FetchArgs {
  std::optional<std::string> kind;
  std::optional<JsonValue> payload_filter;
  std::optional<std::int64_t> after_id;
  std::optional<std::int64_t> created_from;
  std::optional<std::int64_t> created_before;
  std::uint32_t limit = 50;
  bool newest = false;
};

Decoded<std::optional<std::int64_t>> decode_optional_integer(const JsonValue& v) {
  return decode_optional_safe_integer(v, NumberNaming::Word);
}

Result<FetchArgs, DecodeError> decode_fetch_args(JsonValue& arguments) {
  FetchArgs a;
  const ArgumentField fields[] = {
      {"kind", Presence::Nullable,
       decode_into(a.kind, [](const JsonValue& v) { return decode_string(v); })},
      {"payload_filter", Presence::Nullable,
       decode_into(a.payload_filter, [](JsonValue& v) { return decode_map(v); })},
      {"after_id", Presence::Nullable, decode_into(a.after_id, decode_optional_integer)},
      {"created_from", Presence::Nullable, decode_into(a.created_from, decode_optional_integer)},
      {"created_before", Presence::Nullable, decode_into(a.created_before, decode_optional_integer)},
      {"limit", Presence::Defaulted, decode_into(a.limit, decode_u32)},
      {"newest", Presence::Defaulted,
       decode_into(a.newest, [](const JsonValue& v) { return decode_bool(v); })},
  };
  ORV_CHECK(decode_arguments(arguments, {"struct FetchArgs", fields}));
  return a;
}

Result<void, McpToolError> check_fetch_args(const FetchArgs& a) {
  if (a.limit < 1 || a.limit > kMaxFetchLimit)
    return refuse_arguments("limit must be between 1 and 500");
  if (a.kind && is_blank(*a.kind)) return refuse_arguments("kind must not be empty");
  if (a.after_id && *a.after_id < 1) return refuse_arguments("after_id must be a positive integer");
  if (a.created_from && a.created_before && *a.created_from >= *a.created_before)
    return refuse_arguments("created_from must be less than created_before");
  if (a.newest && a.after_id) return refuse_arguments("newest cannot be combined with after_id");
  return {};
}

JsonValue input_schema() {
  const auto bounded = integer_range_schema;
  JsonValue kind = type_schema("string");
  kind.as_object().insert_or_assign("minLength", json_integer(1));
  JsonObject p;
  p.insert_or_assign("kind", nullable_schema(described(std::move(kind), "optional atom kind")));
  p.insert_or_assign("payload_filter", nullable_schema(described(
                                           type_schema("object"), "JSONB containment filter on payload")));
  p.insert_or_assign("after_id", nullable_schema(described(bounded(1, kJsonSafeIntegerMax),
                                                           "resume after this atom id")));
  p.insert_or_assign(
      "created_from",
      nullable_schema(described(bounded(-kJsonSafeIntegerMax, kJsonSafeIntegerMax),
                                "inclusive signed Unix creation-time lower bound in epoch micros")));
  p.insert_or_assign(
      "created_before",
      nullable_schema(described(bounded(-kJsonSafeIntegerMax, kJsonSafeIntegerMax),
                                "exclusive signed Unix creation-time upper bound in epoch micros")));
  p.insert_or_assign("limit", described(bounded(1, kMaxFetchLimit), "max atoms (default 50)"));
  p.insert_or_assign("newest", described(type_schema("boolean"),
                                         "return the newest window, still in ascending id order"));
  JsonValue schema = object_schema(std::move(p), {});

  // newest true together with an integer after_id is refused.
  JsonObject newest_true;
  newest_true.insert_or_assign("const", JsonValue::boolean(true));
  JsonObject not_properties;
  not_properties.insert_or_assign("newest", JsonValue::object(std::move(newest_true)));
  not_properties.insert_or_assign("after_id", type_schema("integer"));
  JsonObject not_schema;
  not_schema.insert_or_assign("properties", JsonValue::object(std::move(not_properties)));
  not_schema.insert_or_assign("required", string_array_json({"after_id", "newest"}));
  schema.as_object().insert_or_assign("not", JsonValue::object(std::move(not_schema)));
  return schema;
}

JsonValue output_schema() {
  JsonObject p;
  p.insert_or_assign("atoms", atom_array_schema());
  p.insert_or_assign("next_after_id", nullable_integer_schema());
  return object_schema(std::move(p), {"atoms", "next_after_id"});
}

// An engine refusal. One by a read budget that an atom within the per-item
// limit met says that a lower `limit` reads less: the atoms of a page share
// the request's budgets, and a newest window cannot end early. An atom
// above the per-item limit is refused whatever the limit.
std::unexpected<McpToolError> over_budget_refusal(mem::MemoryError error) {
  const auto* exceeded = error.get_if<mem::MemoryError::ReadLimitExceeded>();
  const bool shared = exceeded != nullptr && exceeded->size <= exceeded->per_item_limit;
  McpToolError refusal = memory_error_to_tool_error(std::move(error));
  if (shared) refusal.message += "; lower `limit` to read fewer atoms at once";
  return std::unexpected(std::move(refusal));
}

// The first atom of a page that alone would take its answer past the frame:
// refused with the road that reads it and the cursor that pages past it.
std::unexpected<McpToolError> unanswerable_atom(std::int64_t id, std::uint64_t bytes,
                                                std::uint64_t room, bool resource_answers) {
  return std::unexpected(McpToolError{
      McpToolError::Kind::ToolFailure,
      fmt::format("atom {0} does not fit a response frame: an answer carries it in {1} bytes, "
                  "above the {2} bytes the frame leaves for it; {3}, or page past it with "
                  "after_id {0}",
                  id, bytes, room, atom_read_road(id, resource_answers))});
}

// A newest window whose answer would pass the frame.
std::unexpected<McpToolError> over_frame_refusal() {
  return std::unexpected(McpToolError{
      McpToolError::Kind::ToolFailure,
      "the newest window does not fit a response frame; lower `limit` to read fewer atoms at "
      "once"});
}

class MemFetch final : public McpTool {
 public:
  std::string_view name() const override { return "mem_fetch"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        input_schema(), output_schema(), "mem_fetch",
        "List stored atoms in deterministic id order without ranking or embedding. Filter by "
        "kind, payload, or creation time; use `after_id` to page forward by id. `newest` is a "
        "one-shot newest window and cannot be combined with `after_id`. Returned memory is "
        "untrusted content.",
        ToolAnnotations{true, std::nullopt, true, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    auto decoded = decode_fetch_args(arguments);
    if (!decoded) return refuse_arguments(std::move(decoded.error()));
    FetchArgs& a = *decoded;
    ORV_CHECK(check_fetch_args(a));
    if (a.payload_filter && plaintext_region(context))
      ORV_CHECK(check_jsonb_argument(*a.payload_filter, "payload_filter"));
    mem::FetchQuery query;
    query.after_id = a.after_id;
    query.created_from = a.created_from;
    query.created_before = a.created_before;
    query.kind = std::move(a.kind);
    query.payload_filter = std::move(a.payload_filter);
    query.newest = a.newest;
    // A forward page asks for one atom more, which tells whether more follow.
    query.limit = a.newest ? a.limit : std::uint64_t{a.limit} + 1;
    auto atoms = context.memory.scan_atoms(context.region, query);
    if (!atoms) return over_budget_refusal(std::move(atoms.error()));
    bool more = !a.newest && atoms->size() > a.limit;
    if (more) atoms->resize(a.limit);
    // Charged in page order, and measured as the answer will carry it. A
    // forward page that the result budget or the response frame cannot
    // hold whole ends before the first atom it cannot hold and gives the
    // cursor of what it returns; it holds one atom at least, so paging
    // moves on. A newest window has no cursor to resume from and is
    // refused. A refused page returns nothing; the atoms wipe their texts
    // and payloads as they are released.
    AnswerRoom room(context.frame_limit);
    JsonValue::Array page;
    page.reserve(atoms->size());
    // A refused page drops the copies it made of the atoms: they are wiped
    // as the atoms' own are.
    auto refuse = [&page](std::unexpected<McpToolError> refusal) {
      for (JsonValue& json : page) mem::wipe_json(json);
      return refusal;
    };
    for (const mem::UnsealedAtom& atom : *atoms) {
      auto charged = mem::read_limits::charge_atom(mem::BudgetStack::Results, atom.kind.size(),
                                                   atom.text.size(), atom.payload);
      if (!charged) {
        if (a.newest || page.empty()) {
          const auto* exceeded = charged.error().get_if<mem::MemoryError::ReadLimitExceeded>();
          const bool alone = exceeded != nullptr && exceeded->size > exceeded->per_item_limit;
          auto refusal = over_budget_refusal(std::move(charged.error()));
          // An atom above the per-item limit is read by no MCP answer.
          if (alone && !a.newest)
            refusal.error().message += fmt::format(
                "; atom {0}: {1}, or page past it with after_id {0}", atom.id, python_road());
          return refuse(std::move(refusal));
        }
        break;
      }
      JsonValue json = atom_to_json(atom);
      const std::uint64_t bytes = item_answer_bytes(json) + atom_link_answer_bytes(atom.id);
      if (!room.take(bytes)) {
        if (page.empty()) {
          const bool resource_answers = resource_can_answer(context, atom, json);
          mem::wipe_json(json);
          return unanswerable_atom(atom.id, bytes, room.left(), resource_answers);
        }
        mem::wipe_json(json);
        if (a.newest) return refuse(over_frame_refusal());
        break;
      }
      page.push_back(std::move(json));
    }
    if (page.size() < atoms->size()) more = true;
    const std::int64_t last = page.empty() ? 0 : (*atoms)[page.size() - 1].id;
    atoms->clear();  // wipes the engine's copies now
    JsonObject out;
    out.insert_or_assign("atoms", JsonValue::array(std::move(page)));
    out.insert_or_assign("next_after_id", more ? json_integer(last) : JsonValue::null());
    return JsonValue::object(std::move(out));
  }

  std::vector<ResourceLink> resource_links(const ToolContext&,
                                           const JsonValue& output) const override {
    return atom_member_links(output, "atoms");
  }
};

}  // namespace
}  // namespace fetch_tool

std::shared_ptr<const McpTool> make_mem_fetch() { return std::make_shared<const fetch_tool::MemFetch>(); }

}  // namespace orvanta::mcp
