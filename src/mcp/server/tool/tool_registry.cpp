/*
 * Builds the tool registry from a fixed catalogue of maker functions and turns it into the
 * tools/list answer. tool_registry() calls the makers on its first use and keeps the result,
 * unless a ScopedToolRegistry has set the override on the calling thread. handle_tools_list walks
 * the names in order, looks each one up and stamps a local definition's schemas;
 * tool_descriptor_json then consumes those definitions to build the JSON array.
 */
#include "mcp/server/tool/tool_registry.h"

#include <array>

#include "common/internal_error.h"
#include "common/never_destroyed.h"
#include "mcp/server/json_members.h"
#include "mcp/server/memory/memory_tools.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;

constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// One place of the catalogue.
struct CatalogueSlot {
  std::string_view name;
  std::shared_ptr<const McpTool> (*make)();
};

// The listing order of the catalogue.
constexpr std::array<CatalogueSlot, 15> kCatalogue = {{
    {"mem_recall", make_mem_recall},
    {"mem_fetch", make_mem_fetch},
    {"mem_get", make_mem_get},
    {"mem_edges", make_mem_edges},
    {"mem_profile", make_mem_profile},
    {"mem_summarize", make_mem_summarize},
    {"mem_verify", make_mem_verify},
    {"mem_remember", make_mem_remember},
    {"mem_remember_batch", make_mem_remember_batch},
    {"mem_update", make_mem_update},
    {"mem_link", make_mem_link},
    {"mem_unlink", make_mem_unlink},
    {"mem_evolve", make_mem_evolve},
    {"mem_evict", make_mem_evict},
    {"mem_forget", make_mem_forget},
}};

std::vector<std::shared_ptr<const McpTool>> catalogue_tools() {
  std::vector<std::shared_ptr<const McpTool>> tools;
  for (const CatalogueSlot& slot : kCatalogue)
    tools.push_back(slot.make());
  return tools;
}

// Null means the process-wide registry answers. Being thread-local, an override set on one thread
// does not change what other threads get.
thread_local const ToolRegistry* registry_override = nullptr;

JsonValue annotations_json(const ToolAnnotations& a) {
  JsonObject out;
  // Each test asks whether the hint is set, not whether it is true: a hint of false is written as
  // false, and an unset one leaves no member.
  if (a.read_only_hint) json_map_insert_bool(out, "readOnlyHint", *a.read_only_hint);
  if (a.destructive_hint) json_map_insert_bool(out, "destructiveHint", *a.destructive_hint);
  if (a.idempotent_hint) json_map_insert_bool(out, "idempotentHint", *a.idempotent_hint);
  if (a.open_world_hint) json_map_insert_bool(out, "openWorldHint", *a.open_world_hint);
  return JsonValue::object(std::move(out));
}

}  // namespace

ToolRegistry::ToolRegistry(std::vector<std::shared_ptr<const McpTool>> tools) {
  names_.reserve(tools.size());
  for (std::shared_ptr<const McpTool>& tool : tools) {
    // The name is taken before the move below empties the pointer. The name list and the map keys
    // are views, so the text returned here must stay valid as long as the registry.
    const std::string_view name = tool->name();
    names_.push_back(name);
    by_name_.insert_or_assign(name, std::move(tool));
  }
}

const McpTool* ToolRegistry::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second.get();
}

const ToolRegistry& tool_registry() {
  // Tested before the static, so a call under an override does not build the catalogue's tools.
  if (registry_override != nullptr) return *registry_override;
  static const NeverDestroyed<ToolRegistry> registry(catalogue_tools());
  return *registry;
}

std::vector<ToolDefinition> handle_tools_list(const ToolRegistry& registry) {
  std::vector<ToolDefinition> definitions;
  definitions.reserve(registry.names().size());
  for (std::string_view name : registry.names()) {
    const McpTool* tool = registry.find(name);
    // The constructor fills the name list and the map together, so a listed name with no entry is
    // a broken invariant, not a bad request.
    if (tool == nullptr) unreachable("no entry found for key");
    ToolDefinition definition = tool->definition();
    check_tool_schema(definition.input_schema);
    if (definition.output_schema) check_tool_schema(*definition.output_schema);
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

void check_tool_schema(sql::JsonValue& schema) {
  if (schema.kind() != JsonValue::Kind::Object) unreachable("tool schemas are JSON objects");
  schema.as_object().insert_or_assign("$schema", json_string(kSchemaDialect));
}

sql::JsonValue tool_descriptor_json(std::vector<ToolDefinition> definitions) {
  JsonValue::Array descriptors;
  descriptors.reserve(definitions.size());
  for (ToolDefinition& d : definitions) {
    JsonObject descriptor;
    descriptor.insert_or_assign("name", json_string(d.name));
    descriptor.insert_or_assign("description", json_string(d.description));
    descriptor.insert_or_assign("inputSchema", std::move(d.input_schema));
    descriptor.insert_or_assign("annotations", annotations_json(d.annotations));
    if (d.output_schema) descriptor.insert_or_assign("outputSchema", std::move(*d.output_schema));
    descriptors.push_back(JsonValue::object(std::move(descriptor)));
  }
  return JsonValue::array(std::move(descriptors));
}

// The old override is saved before the new one is set, so nested scopes unwind in reverse: with B
// inside A, the end of B brings A back. A scope must end on the thread that began it, and
// `registry` must outlive it, as its address is what is kept.
ScopedToolRegistry::ScopedToolRegistry(const ToolRegistry& registry)
    : previous_(registry_override) {
  registry_override = &registry;
}

ScopedToolRegistry::~ScopedToolRegistry() { registry_override = previous_; }

}  // namespace orvanta::mcp
