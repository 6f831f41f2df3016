// ToolRegistry: the agent's tools, owned, keyed by name (byte for byte,
// case-sensitive). The order of registration is kept and is the order in
// which the tools' specs are offered to the model; a replaced tool keeps its
// predecessor's place.
//
// Layer: ai. During a run the registry is only read; it is not synchronised
// against concurrent registration.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/tools/tool.h"

namespace orvanta::ai {

class ToolRegistry {
 public:
  ToolRegistry();
  ToolRegistry(ToolRegistry&&) noexcept;
  ToolRegistry& operator=(ToolRegistry&&) noexcept;
  ~ToolRegistry();

  // Stores the tool under its spec's name; a tool already registered under
  // that name is released and replaced.
  void register_tool(std::unique_ptr<Tool> tool);

  std::vector<std::string> names() const;
  // Each tool's spec as it gives it now.
  std::vector<llm::ToolSpec> specs() const;
  bool contains(std::string_view name) const;
  // None when no tool has that name.
  std::optional<ToolPermissions> permissions(std::string_view name) const;
  // The named tool's answer; UnknownTool when no tool has the called name.
  // No retry here: the loop decides retries.
  Result<std::string, ToolError> dispatch(const llm::ToolCall& call) const;
  // Every tool's held application objects; the first non-zero answer, else 0.
  int visit_held_objects(HeldObjectVisit visit, void* context) const;

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<Tool> tool;
  };
  const Tool* find(std::string_view name) const;

  // Lookup by a string_view without building a string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::vector<Entry> entries_;  // registration order
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name_;  // -> entries_ index
};

}  // namespace orvanta::ai
