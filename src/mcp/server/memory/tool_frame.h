// What the memory tools share besides argument decoding: the id checks, the
// mapping of engine errors onto tool errors, and the schema fragments their
// definitions are built from.
//
// Layer: mcp (server/memory). Tools are stateless; nothing here keeps state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mcp/server/tool/mcp_tool.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {
class MemoryError;
}

namespace orvanta::mcp {

// The most atom ids one call accepts.
inline constexpr std::size_t kMaxToolIds = 1000;
// 2^53 - 1: the largest integer magnitude a JSON client can carry exactly.
inline constexpr std::int64_t kJsonSafeIntegerMax = 9007199254740991;

McpToolError invalid_arguments(std::string message);
std::unexpected<McpToolError> refuse_arguments(std::string message);

// Empty, more than kMaxToolIds, an id below 1, a repeated id: refused in
// that order.
Result<void, McpToolError> validate_atom_ids(std::span<const std::int64_t> ids);

// The engine's text unchanged; ToolFailure for what a client can act on
// (wrong region, missing or immutable atom, cycle, idempotency conflict,
// limits, a busy region or atom, an interrupted call, an operation the
// engine refuses with "unsupported: …"), Internal otherwise.
McpToolError memory_error_to_tool_error(mem::MemoryError error);
std::unexpected<McpToolError> tool_refusal(mem::MemoryError error);

// Whether the served region keeps its payloads in plaintext JSONB columns,
// where payloads, payload filters and eviction predicates meet JSONB (an
// encrypted region seals payloads as text and tests them after opening).
bool plaintext_region(const ToolContext& context);
// A JSON argument bound for a JSONB column, checked before the engine runs:
// refused as invalid arguments with the engine's own text
// (mem::check_jsonb_representable).
Result<void, McpToolError> check_jsonb_argument(const sql::JsonValue& value, std::string_view what);

// Empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

// The guard of a protected erasure (`what`: "force", "purge_region"):
// refused with "{what} is disabled; restart with
// --allow-protected-memory-erasure" without the server's opt-in, then with
// "confirm_region must exactly equal '{region}'" unless `confirm_region` is
// the configured region byte for byte.
Result<void, McpToolError> check_protected_erasure(const ToolContext& context,
                                                   const std::optional<std::string>& confirm_region,
                                                   std::string_view what);

// A JSON array of the ids, in order.
sql::JsonValue ids_to_json(std::span<const std::int64_t> ids);

// An id list's count, positivity and repeats, refused in that order with
// the given texts ("atom ids must be positive integers" for an id below 1).
Result<void, McpToolError> check_id_list(std::span<const std::int64_t> ids,
                                         std::size_t max_entries, std::string_view too_many,
                                         std::string_view duplicate);

// Schema fragments, built afresh on each call.
// {"type":type}
sql::JsonValue type_schema(std::string_view type);
// {"type":"integer","minimum":1,"maximum":2^53-1}
sql::JsonValue id_schema();
// {"anyOf":[schema,{"type":"null"}]}
sql::JsonValue nullable_schema(sql::JsonValue schema);
// {"type":"number"} bounded by the largest finite 32-bit float.
sql::JsonValue f32_schema();
// {"type":"integer","minimum":minimum,"maximum":maximum}
sql::JsonValue integer_range_schema(std::int64_t minimum, std::int64_t maximum);
// {"type":["integer","null"]}
sql::JsonValue nullable_integer_schema();
// The eight edge kind names in code order.
sql::JsonValue edge_kind_names();
// {"type":"string","enum":edge_kind_names()}
sql::JsonValue edge_kind_schema();
// `schema` with a "description" member added.
sql::JsonValue described(sql::JsonValue schema, std::string_view description);
// {"type":"object","additionalProperties":false,"properties":…,"required":…};
// no "required" member when nothing is required.
sql::JsonValue object_schema(sql::JsonObject properties,
                             std::initializer_list<std::string_view> required);
// {"type":"array","items":items} with the id-list bounds the tools announce.
sql::JsonValue id_array_schema(std::size_t max_items, std::string_view description);

}  // namespace orvanta::mcp
