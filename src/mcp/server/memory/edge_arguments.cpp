/*
 * Turns the three arguments that name an edge into an EdgeArgs, in separate steps. Decoding
 * through the field table settles presence and JSON type, while the range check and the kind
 * parser run afterwards on the decoded values, so a decoded triple can still hold a zero id or an
 * unknown kind.
 */
#include "mcp/server/memory/edge_arguments.h"

#include <fmt/format.h>

#include "mcp/server/memory/tool_frame.h"
#include "mem/memory_error.h"

namespace orvanta::mcp {

namespace {

using sql::JsonValue;
using Presence = ArgumentField::Presence;

ArgumentField end_field(std::string_view name, std::int64_t& slot) {
  return {name, Presence::Required,
          decode_into(slot, [](const JsonValue& v) { return decode_safe_integer(v); })};
}

}  // namespace

// The returned fields write through references into `args`, so it must outlive them and stay in
// place until decoding is done.
std::array<ArgumentField, 3> edge_argument_fields(EdgeArgs& args) {
  return {{
      end_field("src", args.src),
      end_field("dst", args.dst),
      {"kind", Presence::Required,
       decode_into(args.kind, [](const JsonValue& v) { return decode_string(v); })},
  }};
}

Result<void, McpToolError> check_edge_ends(const EdgeArgs& args) {
  if (args.src < 1 || args.dst < 1)
    return refuse_arguments("src and dst must be positive integers");
  return {};
}

Result<mem::EdgeKind, McpToolError> parse_edge_kind_argument(const std::string& kind) {
  // The engine's own refusal text is not the tools'.
  if (Result<mem::EdgeKind, mem::MemoryError> parsed = mem::parse_edge_kind(kind)) return *parsed;
  return refuse_arguments(fmt::format("unknown edge kind '{}'", kind));
}

sql::JsonObject edge_properties() {
  sql::JsonObject p;
  p.insert_or_assign("src", id_schema());
  p.insert_or_assign("dst", id_schema());
  p.insert_or_assign("kind", edge_kind_schema());
  return p;
}

}  // namespace orvanta::mcp
