/*
 * Judges from a tool's name and declared permissions whether it may change anything, and words a
 * tool's error.
 */
#include "ai/tools/tool.h"

#include <fmt/format.h>

namespace orvanta::ai {

bool has_side_effects(std::string_view tool_name, const ToolPermissions& permissions) {
  if (tool_name == "mem_remember") return true;
  // Read paths alone do not count; an exec group does, even with no programs listed.
  if (permissions.filesystem && !permissions.filesystem->write.empty()) return true;
  return permissions.exec.has_value();
}

std::string ToolError::message() const {
  switch (kind) {
    case Kind::UnknownTool: return fmt::format("unknown tool: {}", tool);
    case Kind::BadArguments: return fmt::format("bad arguments for {}: {}", tool, detail);
    case Kind::Failed: break;
  }
  return fmt::format("tool {} failed: {}", tool, detail);
}

}  // namespace orvanta::ai
