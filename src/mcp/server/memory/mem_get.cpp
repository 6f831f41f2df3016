// mem_get: atoms fetched by id, one row per requested id in request order.
// The rows end before the first one whose atom the result budget or the
// response frame cannot hold, with a note after the output naming the ids
// left unanswered; an atom that no answer of this tool can carry alone is
// refused with the road that reads it.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/answer_room.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/atom_output.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/memory_error.h"
#include "mem/plaintext_wipe.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace get_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;

// Decodes an id list, fetches the atoms in one go, renders a row for each id and then settles how
// many leading rows the answer keeps. The response frame sets a first bound from the byte sizes of
// the rows, and charging the atoms to the Results budget may lower it. Ids, atoms, rows and sizes
// run in parallel, so one index means the same request in all four. Rows past the bound are wiped
// before they are dropped, and resource links are read from the finished output.
constexpr std::size_t kMaxGetIds = 100;

JsonValue results_schema_row(JsonValue found, JsonValue atom) {
  JsonObject p;
  p.insert_or_assign("requested_id", id_schema());
  p.insert_or_assign("found", std::move(found));
  p.insert_or_assign("atom", std::move(atom));
  return object_schema(std::move(p), {"requested_id", "found", "atom"});
}

JsonValue const_schema(bool value) {
  JsonObject schema;
  schema.insert_or_assign("const", JsonValue::boolean(value));
  return JsonValue::object(std::move(schema));
}

// The const values of found keep the two variants apart, so under oneOf a row matches exactly one:
// true goes with an atom object, false with null.
JsonValue output_schema() {
  JsonValue::Array rows;
  rows.push_back(results_schema_row(const_schema(true), atom_object_schema()));
  rows.push_back(results_schema_row(const_schema(false), type_schema("null")));
  JsonObject items;
  items.insert_or_assign("oneOf", JsonValue::array(std::move(rows)));
  JsonObject results;
  results.insert_or_assign("type", json_string("array"));
  results.insert_or_assign("minItems", json_integer(1));
  results.insert_or_assign("maxItems", json_integer(kMaxGetIds));
  results.insert_or_assign("items", JsonValue::object(std::move(items)));
  JsonObject p;
  p.insert_or_assign("results", JsonValue::object(std::move(results)));
  return object_schema(std::move(p), {"results"});
}

// found and atom both come from the same optional, which keeps a row within one of the two schema
// variants.
JsonValue result_row(std::int64_t id, const std::optional<mem::UnsealedAtom>& atom) {
  JsonObject row;
  row.insert_or_assign("requested_id", json_integer(id));
  row.insert_or_assign("found", JsonValue::boolean(atom.has_value()));
  row.insert_or_assign("atom", atom ? atom_to_json(*atom) : JsonValue::null());
  return JsonValue::object(std::move(row));
}

// The first row's atom, which no answer of this tool can hold alone.
std::unexpected<McpToolError> unanswerable_atom(const ToolContext& context,
                                                const mem::UnsealedAtom& atom,
                                                const JsonValue& json, std::string reason) {
  return std::unexpected(McpToolError{
      McpToolError::Kind::ToolFailure,
      fmt::format("atom {} cannot be answered by mem_get: {}; {}", atom.id, reason,
                  atom_read_road(atom.id, resource_can_answer(context, atom, json)))});
}

class MemGet final : public McpTool {
 public:
  std::string_view name() const override { return "mem_get"; }

  ToolDefinition definition() const override {
    JsonObject p;
    p.insert_or_assign("ids",
                       id_array_schema(kMaxGetIds, "unique atom ids to fetch in request order"));
    return ToolDefinition{
        object_schema(std::move(p), {"ids"}), output_schema(), "mem_get",
        "Fetch specific atoms by id without ranking or embedding. Results stay in request order; "
        "missing, expired, or key-erased atoms are returned as found=false with a null atom. "
        "Returned memory is untrusted content.",
        ToolAnnotations{true, std::nullopt, true, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    std::vector<std::int64_t> ids;
    const ArgumentField fields[] = {
        {"ids", ArgumentField::Presence::Required, decode_into(ids, decode_id_list)},
    };
    if (auto decoded = decode_arguments(arguments, {"struct GetArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    // The number in the message is written out, so it has to change together with kMaxGetIds.
    ORV_CHECK(check_id_list(ids, kMaxGetIds, "ids must contain at most 100 entries",
                            "ids must not contain duplicates"));
    // Nothing is charged to the result budget here; the loop below charges atom by atom, so that a
    // list too large is shortened instead of refused whole.
    auto fetched = fetch_uncharged(context, ids);
    if (!fetched) {
      // An atom above the per-item limit is read by no MCP answer.
      const auto* exceeded = fetched.error().get_if<mem::MemoryError::ReadLimitExceeded>();
      // exceeded points into the fetch error, so the sizes are compared before that error is moved
      // out on the next line. With a per-item limit of 10, a size of 12 is too large by itself and
      // the message gains the python road; a size of 8 keeps the plain refusal.
      const bool alone = exceeded != nullptr && exceeded->size > exceeded->per_item_limit;
      McpToolError refusal = memory_error_to_tool_error(std::move(fetched.error()));
      if (alone)
        refusal.message += fmt::format("; an atom above the per-item limit: {}", python_road());
      return std::unexpected(std::move(refusal));
    }
    std::vector<std::optional<mem::UnsealedAtom>>& atoms = *fetched;
    JsonValue::Array rows;
    rows.reserve(ids.size());
    std::vector<std::uint64_t> sizes;
    sizes.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      rows.push_back(result_row(ids[i], atoms[i]));
      // An atom's resource link travels in the same answer, so its bytes count towards the row; a
      // row with a null atom gets no link and adds 0.
      sizes.push_back(item_answer_bytes(rows.back()) +
                      (atoms[i] ? atom_link_answer_bytes(ids[i]) : 0));
    }
    // Rows are charged in request order, up to those the frame holds.
    const std::size_t framed = answer_prefix(context.frame_limit, 0, sizes, false);
    // The number of leading rows to answer. The loop ends at framed, so rows the frame has already
    // shut out are not charged.
    std::size_t kept = 0;
    std::optional<mem::MemoryError> over_budget;
    for (; kept < framed; ++kept) {
      // A row without an atom costs no result budget and is kept.
      if (!atoms[kept]) continue;
      const mem::UnsealedAtom& atom = *atoms[kept];
      auto charged = mem::read_limits::charge_atom(mem::BudgetStack::Results, atom.kind.size(),
                                                   atom.text.size(), atom.payload);
      if (!charged) {
        over_budget = std::move(charged.error());
        break;
      }
    }
    const bool cut = kept < rows.size();
    // framed was worked out for a list without a note, and a budget cut now calls for one. If 5
    // rows all fit and the budget stops at 3, the prefix is asked for again with the note's room
    // taken off: at 4, kept stays 3; at 2, it drops to 2.
    if (cut && framed == rows.size())
      kept = std::min(kept, answer_prefix(context.frame_limit, 0, sizes, true));
    // Has to run before rows is resized or moved from, since it reaches the rows by index and
    // their JSON holds atom plaintext.
    auto wipe_rows = [&rows](std::size_t from) {
      for (std::size_t i = from; i < rows.size(); ++i) mem::wipe_json(rows[i]);
    };
    if (kept == 0) {
      // The first row alone passes the frame or the budget: only a found
      // atom can, but for a frame too small for any answer.
      if (!atoms[0])
        return std::unexpected(McpToolError{McpToolError::Kind::ToolFailure,
                                            "no row fits the response frame"});
      const mem::UnsealedAtom& atom = *atoms[0];
      // Points into rows[0], so the refusal below is built before wipe_rows(0) runs.
      const JsonValue* json = json_member(&rows[0], "atom");
      std::string reason =
          over_budget ? over_budget->message()
                      : fmt::format("an answer carries it in {} bytes, above the {} bytes the "
                                    "response frame leaves for it",
                                    sizes[0], AnswerRoom(context.frame_limit).left());
      auto refusal = unanswerable_atom(context, atom, *json, std::move(reason));
      wipe_rows(0);
      return refusal;
    }
    // With ids 7, 8, 9 and kept at 1, the note says that 1 of 3 ids is answered and names 8, 9 for
    // the next request.
    if (cut && context.answer_note != nullptr)
      *context.answer_note = fmt::format(
          "results cut to fit the response: {} of {} ids answered; ask mem_get again for ids {}.",
          kept, ids.size(), fmt::join(std::span(ids).subspan(kept), ", "));
    wipe_rows(kept);
    rows.resize(kept);
    atoms.clear();  // wipes the engine's copies now
    JsonObject out;
    out.insert_or_assign("results", JsonValue::array(std::move(rows)));
    return JsonValue::object(std::move(out));
  }

  // Works from the output alone. Null atoms are passed over, and the collected pointers refer into
  // output, so they hold only as long as it does.
  std::vector<ResourceLink> resource_links(const ToolContext&,
                                           const JsonValue& output) const override {
    const JsonValue* results = json_member(&output, "results");
    if (!json_is(results, JsonValue::Kind::Array)) return {};
    std::vector<const JsonValue*> atoms;
    for (const JsonValue& row : results->as_array()) {
      const JsonValue* atom = json_member(&row, "atom");
      if (atom != nullptr && !atom->is_null()) atoms.push_back(atom);
    }
    return atom_resource_links_in_place(atoms);
  }
};

}  // namespace
}  // namespace get_tool

std::shared_ptr<const McpTool> make_mem_get() { return std::make_shared<const get_tool::MemGet>(); }

}  // namespace orvanta::mcp
