/*
 * Offers the model a tool that does no work of its own: it ignores its arguments and returns a
 * fixed JSON text, so a call has no error path.
 */
#include "ai/tools/replan_tool.h"

#include "ai/tools/tool.h"

namespace orvanta::ai {
namespace {

class ReplanTool final : public Tool {
 public:
  llm::ToolSpec spec() const override {
    sql::JsonObject::Members schema;
    schema.push_back({"type", sql::JsonValue::string("object")});
    return llm::ToolSpec{std::string(kRequestReplanToolName),
                         "Ask the planner to revise the current plan.",
                         sql::JsonValue::object(sql::JsonObject::from_unsorted(std::move(schema)))};
  }
  // No group is set, so has_side_effects answers false for this tool.
  ToolPermissions permissions() const override { return {}; }
  Result<std::string, ToolError> call(const sql::JsonValue&) const override {
    return std::string(R"({"replan":true})");
  }
};

}  // namespace

std::unique_ptr<Tool> make_replan_tool() { return std::make_unique<ReplanTool>(); }

}  // namespace orvanta::ai
