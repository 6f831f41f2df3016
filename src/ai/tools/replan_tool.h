// The "request_replan" tool: the model's way to ask the planner to revise the
// current plan. The loop reacts to a call of this name, not to its output.
//
// Layer: ai.
#pragma once

#include <memory>
#include <string_view>

namespace orvanta::ai {

class Tool;

inline constexpr std::string_view kRequestReplanToolName = "request_replan";

// Description "Ask the planner to revise the current plan.", schema
// {"type":"object"}, no permissions; every call answers {"replan":true}
// whatever its arguments.
std::unique_ptr<Tool> make_replan_tool();

}  // namespace orvanta::ai
