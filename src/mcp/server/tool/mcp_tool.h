// McpTool: the interface of one tool of the MCP server's catalogue, with
// what a call receives (ToolContext) and how it fails (McpToolError).
//
// Layer: mcp (server/tool). Tools are stateless: one shared instance serves
// every call, and all state lives in the memory engine behind the context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mem/wiped_json.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {
class Memory;
}

namespace orvanta::mcp {

// Borrowed for one call; no tool changes it.
struct ToolContext {
  mem::Memory& memory;
  std::string_view region;  // the one region every tool reads and writes
  bool allow_protected_memory_erasure = false;
  // The response frame limit of the connection answering the call, in bytes
  // with the frame's newline; 0 for a call answered on no connection.
  std::uint64_t frame_limit = 0;
  // Where a tool leaves a note for the reader of its answer, sent as one
  // more text item after the output's text and links: what the output's
  // schema has no member for, such as a list cut short to fit the frame.
  // Null: the note is dropped.
  std::string* answer_note = nullptr;
};

struct McpToolError {
  enum class Kind : std::uint8_t {
    InvalidArguments = 0,  // the arguments do not decode or fail the tool's checks
    ToolFailure = 1,       // an engine refusal the client can act on
    Internal = 2,          // logged on standard error; the client sees a bare -32603
    InternalResourceFailure = 3,  // the atom resource's hidden failure, answered the same way
  };
  Kind kind;
  std::string message;  // reaches the client or the log unchanged
};

// Each hint absent, false or true; only the set ones are listed.
struct ToolAnnotations {
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

struct ToolDefinition {
  sql::JsonValue input_schema;                  // a JSON Schema object of the arguments
  std::optional<sql::JsonValue> output_schema;  // a JSON Schema object of the output
  std::string_view name;
  std::string_view description;
  ToolAnnotations annotations;
};

struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string_view> mime_type;
};

class McpTool {
 public:
  virtual ~McpTool() = default;

  virtual std::string_view name() const = 0;
  // Built afresh on each call.
  virtual ToolDefinition definition() const = 0;
  // `arguments` is always an object; the output is always an object. The
  // arguments may carry atom texts and payloads, so they are wiped when the
  // call is done with them.
  virtual Result<sql::JsonValue, McpToolError> call(const ToolContext& context,
                                                    mem::WipedJson arguments) const = 0;
  // Links to send after a successful call's output; none unless a tool says.
  virtual std::vector<ResourceLink> resource_links(const ToolContext& context,
                                                   const sql::JsonValue& output) const;
};

// The default of McpTool::resource_links.
std::vector<ResourceLink> no_resource_links();

}  // namespace orvanta::mcp
