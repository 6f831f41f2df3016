/*
 * Tools live in a vector in order of registration, and a hash map takes each name to its index
 * there. Lookups by name go through find(), while the listing and visiting methods walk the
 * vector. Entries are never removed or reordered, which keeps the stored indices valid.
 */
#include "ai/tools/tool_registry.h"

namespace orvanta::ai {

ToolRegistry::ToolRegistry() = default;
ToolRegistry::ToolRegistry(ToolRegistry&&) noexcept = default;
ToolRegistry& ToolRegistry::operator=(ToolRegistry&&) noexcept = default;
ToolRegistry::~ToolRegistry() = default;

void ToolRegistry::register_tool(std::unique_ptr<Tool> tool) {
  // The name is copied out first, because `tool` is moved from below.
  std::string name = tool->spec().name;
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    entries_[it->second].tool = std::move(tool);
    return;
  }
  // The size before the push is the index the new entry will get, so this must run before
  // push_back; it also copies `name`, which the next line moves away.
  by_name_.emplace(name, entries_.size());
  entries_.push_back(Entry{std::move(name), std::move(tool)});
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& entry : entries_) names.push_back(entry.name);
  return names;
}

std::vector<llm::ToolSpec> ToolRegistry::specs() const {
  std::vector<llm::ToolSpec> specs;
  specs.reserve(entries_.size());
  for (const Entry& entry : entries_) specs.push_back(entry.tool->spec());
  return specs;
}

bool ToolRegistry::contains(std::string_view name) const { return find(name) != nullptr; }

std::optional<ToolPermissions> ToolRegistry::permissions(std::string_view name) const {
  const Tool* tool = find(name);
  if (tool == nullptr) return std::nullopt;
  return tool->permissions();
}

int ToolRegistry::visit_held_objects(HeldObjectVisit visit, void* context) const {
  for (const Entry& entry : entries_) {
    if (const int stopped = entry.tool->visit_held_objects(visit, context); stopped != 0) return stopped;
  }
  return 0;
}

Result<std::string, ToolError> ToolRegistry::dispatch(const llm::ToolCall& call) const {
  const Tool* tool = find(call.name);
  if (tool == nullptr) return std::unexpected(ToolError::unknown_tool(call.name));
  return tool->call(call.arguments);
}

// The result is borrowed from the registry and stays valid until that tool is replaced or the
// registry goes away.
const Tool* ToolRegistry::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : entries_[it->second].tool.get();
}

}  // namespace orvanta::ai
