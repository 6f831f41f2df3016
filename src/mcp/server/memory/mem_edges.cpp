// mem_edges: the region's live edges, filtered by endpoint and kind, one
// keyset page at a time; a page ends early before the edge that the result
// budget or the response frame cannot hold.

#include <fmt/format.h>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/answer_room.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/atom_output.h"
#include "mcp/server/memory/edge_arguments.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace edges_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

// The refusal text in `call` spells this number out, so the two have to change together.
constexpr std::uint32_t kMaxEdgesPerPage = 500;

// The decoded arguments before any range or kind check. An empty optional means no filter, or for
// `after` a start from the first edge, and `limit` keeps its 50 when the client leaves it out.
struct EdgesArgs {
  std::optional<std::int64_t> src;
  std::optional<std::int64_t> dst;
  std::optional<std::string> kind;
  std::optional<EdgeArgs> after;
  std::uint32_t limit = 50;
};

// The cursor a client passes back: an object, or [src, dst, kind].
Decoded<EdgeArgs> decode_edge_cursor(JsonValue& value) {
  // The fields point into this local, so decoding has to finish before it is returned. Its ids and
  // kind are still unchecked here.
  EdgeArgs cursor;
  const auto fields = edge_argument_fields(cursor);
  ORV_CHECK(decode_arguments(value, {"struct EdgeCursorArgs", fields}));
  return cursor;
}

Decoded<std::optional<std::int64_t>> decode_endpoint(const JsonValue& value) {
  return decode_optional_safe_integer(value, NumberNaming::Word);
}

// Each field writes straight into `args` as it is decoded. A failure returns the error alone, so a
// partly filled `args` does not reach the caller.
Result<EdgesArgs, DecodeError> decode_edges_args(JsonValue& arguments) {
  EdgesArgs args;
  const ArgumentField fields[] = {
      {"src", Presence::Nullable, decode_into(args.src, decode_endpoint)},
      {"dst", Presence::Nullable, decode_into(args.dst, decode_endpoint)},
      {"kind", Presence::Nullable,
       decode_into(args.kind, [](const JsonValue& v) { return decode_string(v); })},
      {"after", Presence::Nullable, decode_into(args.after, decode_edge_cursor)},
      {"limit", Presence::Defaulted, decode_into(args.limit, decode_u32)},
  };
  ORV_CHECK(decode_arguments(arguments, {"struct EdgesArgs", fields}));
  return args;
}

JsonValue input_schema() {
  JsonObject p;
  p.insert_or_assign("src", nullable_schema(described(id_schema(), "source atom id")));
  p.insert_or_assign("dst", nullable_schema(described(id_schema(), "destination atom id")));
  p.insert_or_assign("kind", nullable_schema(described(edge_kind_schema(), "edge kind")));
  p.insert_or_assign("after", nullable_schema(edge_cursor_schema()));
  JsonValue limit = type_schema("integer");
  // These bounds only announce the range to clients; `call` enforces it again on the decoded
  // value.
  limit.as_object().insert_or_assign("minimum", json_integer(1));
  limit.as_object().insert_or_assign("maximum", json_integer(kMaxEdgesPerPage));
  p.insert_or_assign("limit", described(std::move(limit), "maximum edges (default 50)"));
  // The empty list leaves each property optional, so a call with no arguments lists edges
  // unfiltered.
  return object_schema(std::move(p), {});
}

JsonValue output_schema() {
  JsonObject p;
  p.insert_or_assign("edges", edge_array_schema());
  p.insert_or_assign("next_after", nullable_schema(edge_cursor_schema()));
  return object_schema(std::move(p), {"edges", "next_after"});
}

mem::IdFilter endpoint_filter(std::optional<std::int64_t> id) {
  return id ? mem::IdFilter::one(*id) : mem::IdFilter::any();
}

// Holds no state of its own: a listing continues only through the cursor the client sends back.
class MemEdges final : public McpTool {
 public:
  std::string_view name() const override { return "mem_edges"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        input_schema(), output_schema(), "mem_edges",
        "Inspect typed edges whose two endpoints are live atoms in the configured region. Filter "
        "by source, destination, or kind and resume with the returned cursor. Evidence is "
        "untrusted stored content.",
        ToolAnnotations{true, std::nullopt, true, false}};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    auto decoded = decode_edges_args(arguments);
    if (!decoded) return refuse_arguments(std::move(decoded.error()));
    const EdgesArgs& args = *decoded;
    // Only ids that were given are tested, since an absent one means any endpoint.
    if ((args.src && *args.src < 1) || (args.dst && *args.dst < 1))
      return refuse_arguments("edge endpoint ids must be positive integers");
    if (args.limit < 1 || args.limit > kMaxEdgesPerPage)
      return refuse_arguments("limit must be between 1 and 500");
    // The kind is parsed before the engine is asked, so an unknown name is refused as a bad
    // argument and not mistaken for a filter that matches nothing.
    std::optional<mem::EdgeKind> kind;
    if (args.kind) kind = ORV_TRY(parse_edge_kind_argument(*args.kind));
    std::optional<mem::EdgeCursor> after;
    if (args.after) {
      if (args.after->src < 1 || args.after->dst < 1)
        return refuse_arguments("edge cursor endpoint ids must be positive integers");
      // The cursor's kind goes through the same parser as the filter's, so an unknown name in a
      // cursor refuses the call too.
      after = mem::EdgeCursor{args.after->src, args.after->dst,
                              ORV_TRY(parse_edge_kind_argument(args.after->kind))};
    }
    auto page = context.memory.edge_page(context.region, endpoint_filter(args.src),
                                         endpoint_filter(args.dst), kind, after, args.limit);
    if (!page) return tool_refusal(std::move(page.error()));
    // The page also ends before the edge that would take the answer past
    // the response frame, holding one edge at least.
    AnswerRoom room(context.frame_limit);
    JsonValue::Array edges;
    edges.reserve(page->edges.size());
    for (const mem::Edge& edge : page->edges) {
      JsonValue json = edge_to_json(edge);
      // The edge is measured in its JSON form before it joins the array, because its evidence can
      // make one edge far larger than another.
      const std::uint64_t bytes = item_answer_bytes(json);
      if (!room.take(bytes)) {
        // When even the first edge does not fit, an empty page would give the client no edge to
        // resume after, so the call fails and names the edge.
        if (edges.empty())
          return std::unexpected(McpToolError{
              McpToolError::Kind::ToolFailure,
              fmt::format("edge {}->{} does not fit a response frame: an answer carries it in {} "
                          "bytes, above the {} bytes the frame leaves for it",
                          edge.src, edge.dst, bytes, room.left())});
        // Each earlier pass pushed exactly one edge, so the array's size locates the last one
        // kept: with three edges taken and the fourth too large, index 2 is the cursor. It
        // replaces the cursor the engine gave, which belongs to the full page and would skip the
        // edges dropped here.
        const mem::Edge& last = page->edges[edges.size() - 1];
        page->next = mem::EdgeCursor{last.src, last.dst, last.kind};
        break;
      }
      edges.push_back(std::move(json));
    }
    JsonObject out;
    out.insert_or_assign("edges", JsonValue::array(std::move(edges)));
    // The member is written even when there is no further page, as null, because the output schema
    // lists it as required. A cursor written here has the same three members that
    // decode_edge_cursor reads, so a client can pass it back as `after` unchanged.
    out.insert_or_assign("next_after",
                         page->next ? edge_cursor_to_json(*page->next) : JsonValue::null());
    return JsonValue::object(std::move(out));
  }
};

}  // namespace
}  // namespace edges_tool

std::shared_ptr<const McpTool> make_mem_edges() { return std::make_shared<const edges_tool::MemEdges>(); }

}  // namespace orvanta::mcp
