// The interface every agent tool implements, what a tool declares it may
// touch, and why a tool call failed.
//
// Layer: ai. A tool is called on the loop's thread, one call at a time; the
// judges read its spec and permissions between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/held_objects.h"
#include "common/result.h"
#include "llm/completion_types.h"

namespace orvanta::ai {

struct NetworkPermissions {
  std::vector<std::string> allow_domains;  // hosts the tool may reach
};

struct FilesystemPermissions {
  std::vector<std::filesystem::path> read;   // directories the tool may read
  std::vector<std::filesystem::path> write;  // directories the tool may write
};

struct ExecPermissions {
  std::vector<std::string> programs;  // programs the tool may start
  std::filesystem::path working_dir;
  std::uint64_t timeout_ms = 0;
};

// Three independent groups; an absent group means the tool touches nothing
// of that kind.
struct ToolPermissions {
  std::optional<NetworkPermissions> network;
  std::optional<FilesystemPermissions> filesystem;
  std::optional<ExecPermissions> exec;
};

// Whether a tool may change the world, which decides the loop's retries and
// the read-only constraint: "mem_remember", a tool with a write path, or one
// that starts programs.
bool has_side_effects(std::string_view tool_name, const ToolPermissions& permissions);

// Its message is shown to the model and stored as evidence.
struct ToolError {
  enum class Kind : std::uint8_t { UnknownTool, BadArguments, Failed };
  Kind kind = Kind::Failed;
  std::string tool;    // the tool's name (the called name for UnknownTool)
  std::string detail;  // empty for UnknownTool

  static ToolError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name), {}}; }
  static ToolError bad_arguments(std::string tool, std::string detail) {
    return {Kind::BadArguments, std::move(tool), std::move(detail)};
  }
  static ToolError failed(std::string tool, std::string detail) {
    return {Kind::Failed, std::move(tool), std::move(detail)};
  }

  // "unknown tool: {}", "bad arguments for {}: {}", "tool {} failed: {}".
  std::string message() const;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // The name is the key the tool is registered under and the name the model calls.
  virtual llm::ToolSpec spec() const = 0;
  virtual ToolPermissions permissions() const = 0;
  // `arguments` are the model's ToolCall arguments, unchanged. Success is the
  // output text shown to the model.
  virtual Result<std::string, ToolError> call(const sql::JsonValue& arguments) const = 0;
  // The application objects this tool holds references to (none for the
  // built-in tools); the first non-zero answer of `visit`, else 0.
  virtual int visit_held_objects(HeldObjectVisit /*visit*/, void* /*context*/) const { return 0; }
};

}  // namespace orvanta::ai
