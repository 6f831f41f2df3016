// The atom members that mem_remember and mem_remember_batch take beside
// their own: their record, its checks into the engine's AtomInput, the
// idempotency-key check and the schema fragment that announces them.
//
// Layer: mcp (server/memory).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/tool/mcp_tool.h"
#include "mem/plaintext_wipe.h"
#include "mem/wiped_json.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {
struct AtomInput;
}

namespace orvanta::mcp {

// The text, kind and payload are wiped when the record goes, moved-from
// ones included: they came in a request.
struct AtomArgs {
  std::string text;
  std::string kind = "fact";
  std::optional<mem::WipedJson> payload;
  std::optional<float> importance;
  std::optional<float> confidence;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> created_at;
  bool immutable = false;

  AtomArgs() = default;
  AtomArgs(AtomArgs&&) noexcept = default;
  AtomArgs& operator=(AtomArgs&&) = delete;
  ~AtomArgs() {
    mem::wipe_string(text);
    mem::wipe_string(kind);
  }
};

// The eight atom fields in declaration order, decoding into `args`, which
// must outlive the decoding.
std::array<ArgumentField, 8> atom_argument_fields(AtomArgs& args);

// Blank text or kind, a non-finite importance, a confidence outside 0..1,
// a negative expires_at: refused in that order. The input carries no
// embedding: the engine embeds the text.
Result<mem::AtomInput, McpToolError> atom_args_to_input(AtomArgs args);

// A key that is blank, or longer than 256 characters (Unicode scalar values).
Result<void, McpToolError> validate_idempotency_key(std::string_view key);

// The "properties" members of the atom fields.
sql::JsonObject atom_input_properties();

}  // namespace orvanta::mcp
