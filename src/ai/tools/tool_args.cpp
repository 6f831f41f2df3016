#include "ai/tools/tool_args.h"

#include <fmt/format.h>

#include "llm/wire_json.h"

namespace orvanta::ai {

Result<std::string_view, ToolError> require_string_arg(const sql::JsonValue& arguments,
                                                       std::string_view key, std::string_view tool) {
  const std::string* text = llm::json_string_member(arguments, key);
  if (text == nullptr) {
    return std::unexpected(ToolError::bad_arguments(std::string(tool), fmt::format("missing string '{}'", key)));
  }
  return std::string_view(*text);
}

std::string json_to_compact_text(const sql::JsonValue& value) { return llm::compact_json(value); }

}  // namespace orvanta::ai
