// mem_summarize: the region's per-kind digest, one page of kinds at a time.

#include "mcp/server/json_members.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/engine.h"
#include "mem/lifecycle/kind_summary.h"
#include "sql/json/json_number.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace summarize_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

// Answers one page of a region's kinds, each with its count, time span and averages. call decodes
// the arguments straight into a SummaryQuery, bounds the page size, asks the engine for the page
// and converts each row with kind_to_json. Paging keeps no state on the server: the answer carries
// a cursor in next_after_kind, and the client sends it back as after_kind to get the following
// page. This cap is shared by the input schema and the range check in call.
constexpr std::uint32_t kMaxKindsPerPage = 4096;

JsonValue input_schema() {
  JsonObject p;
  // The bound is signed, so times before 1970 can be given as negative values. Both ends stay
  // within the range of integers JSON clients can hold exactly.
  p.insert_or_assign("since_micros",
                     described(integer_range_schema(-kJsonSafeIntegerMax, kJsonSafeIntegerMax),
                               "inclusive signed Unix creation-time lower bound in epoch micros"));
  p.insert_or_assign("after_kind", nullable_schema(described(
                                       type_schema("string"), "resume after this exact kind cursor")));
  p.insert_or_assign("limit",
                     described(integer_range_schema(1, kMaxKindsPerPage), "maximum kinds in this page"));
  // No member is required: an empty object is a valid call and asks for the first page with the
  // default limit.
  return object_schema(std::move(p), {});
}

JsonValue output_schema() {
  JsonObject k;
  k.insert_or_assign("kind", type_schema("string"));
  JsonValue count = type_schema("integer");
  count.as_object().insert_or_assign("minimum", json_integer(0));
  k.insert_or_assign("count", std::move(count));
  k.insert_or_assign("earliest", type_schema("integer"));
  k.insert_or_assign("latest", type_schema("integer"));
  k.insert_or_assign("avg_importance", f32_schema());
  k.insert_or_assign("avg_confidence", f32_schema());
  JsonValue kinds = type_schema("array");
  kinds.as_object().insert_or_assign(
      "items", object_schema(std::move(k), {"kind", "count", "earliest", "latest",
                                            "avg_importance", "avg_confidence"}));
  JsonValue total = type_schema("integer");
  total.as_object().insert_or_assign("minimum", json_integer(0));
  JsonObject p;
  p.insert_or_assign("total", std::move(total));
  p.insert_or_assign("kinds", std::move(kinds));
  p.insert_or_assign("next_after_kind", nullable_schema(type_schema("string")));
  // next_after_kind is required although it may be null, so the last page is marked by an explicit
  // null and not by a missing member.
  return object_schema(std::move(p), {"total", "kinds", "next_after_kind"});
}

// The members written here have to match the required list in output_schema, name for name.
JsonValue kind_to_json(const mem::KindSummary& s) {
  JsonObject out;
  out.insert_or_assign("kind", json_string(s.kind));
  // The count is passed on as its decimal digits, so 12 becomes the number text "12".
  out.insert_or_assign("count", JsonValue::number(std::to_string(s.count)));
  out.insert_or_assign("earliest", json_integer(s.earliest));
  out.insert_or_assign("latest", json_integer(s.latest));
  // Both averages go through the single-precision formatter, in keeping with the f32_schema they
  // are declared with.
  out.insert_or_assign("avg_importance", sql::json_number_f32(s.avg_importance));
  out.insert_or_assign("avg_confidence", sql::json_number_f32(s.avg_confidence));
  return JsonValue::object(std::move(out));
}

class MemSummarize final : public McpTool {
 public:
  std::string_view name() const override { return "mem_summarize"; }

  ToolDefinition definition() const override {
    return ToolDefinition{input_schema(), output_schema(), "mem_summarize",
                          "Per-kind structural digest of the configured region. Kind names are "
                          "untrusted stored content.",
                          ToolAnnotations{true, std::nullopt, true, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    mem::SummaryQuery query;
    // Stays at 256 when the client sends no limit, because a Defaulted field that is absent leaves
    // its target untouched.
    std::uint32_t limit = 256;
    const ArgumentField fields[] = {
        {"since_micros", Presence::Defaulted,
         decode_into(query.since_micros, [](const JsonValue& v) { return decode_safe_integer(v); })},
        {"after_kind", Presence::Nullable,
         decode_into(query.after_kind, [](const JsonValue& v) { return decode_string(v); })},
        {"limit", Presence::Defaulted, decode_into(limit, decode_u32)},
    };
    if (auto decoded = decode_arguments(arguments, {"struct SummarizeArgs", fields}); !decoded)
      return refuse_arguments(std::move(decoded.error()));
    // decode_u32 accepts values outside the page range, so 0 and 4097 are caught here while 1 and
    // 4096 pass. The upper figure is also written out in the message and has to follow
    // kMaxKindsPerPage.
    if (limit < 1 || limit > kMaxKindsPerPage)
      return refuse_arguments("limit must be between 1 and 4096");
    query.limit = limit;
    auto page = context.memory.summarize(context.region, query);
    if (!page) return tool_refusal(std::move(page.error()));
    JsonValue::Array kinds;
    kinds.reserve(page->kinds.size());
    // Rows are copied in the engine's order, which the cursor depends on, so they must not be
    // sorted again here.
    for (const mem::KindSummary& s : page->kinds) kinds.push_back(kind_to_json(s));
    JsonObject out;
    out.insert_or_assign("total", JsonValue::number(std::to_string(page->total)));
    out.insert_or_assign("kinds", JsonValue::array(std::move(kinds)));
    // The cursor is optional in the page: a value means the client can go on from that kind, and
    // its absence is sent as null.
    out.insert_or_assign("next_after_kind", page->next_after_kind
                                                ? json_string(*page->next_after_kind)
                                                : JsonValue::null());
    return JsonValue::object(std::move(out));
  }
};

}  // namespace
}  // namespace summarize_tool

std::shared_ptr<const McpTool> make_mem_summarize() {
  return std::make_shared<const summarize_tool::MemSummarize>();
}

}  // namespace orvanta::mcp
