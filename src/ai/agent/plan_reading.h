// Reading the model's structured answers leniently: the planner's
// "submit_plan" document and the critics' "verdict" call. A field that
// should be an object or an array may arrive as a string holding its JSON
// text; elements of the wrong type are dropped and missing optional parts
// read as empty. Also the two tools' declarations, the planner's self-model
// and the state a plan without tasks leads to.
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent/agent_error.h"
#include "ai/agent/agent_state.h"
#include "ai/graph/belief_records.h"
#include "ai/graph/self_model_chain.h"
#include "llm/completion_types.h"

namespace orvanta::ai {

class BeliefGraph;

inline constexpr std::string_view kSubmitPlanToolName = "submit_plan";
inline constexpr std::string_view kVerdictToolName = "verdict";

// The member as an array, or as a string holding the JSON text of one; none otherwise.
std::optional<sql::JsonValue::Array> lenient_array(const sql::JsonValue& value, std::string_view member);
// The string elements of lenient_array, in order; empty when there is none.
std::vector<std::string> lenient_strings(const sql::JsonValue& value, std::string_view member);

// The "goal" member (an object, or a string holding one) as a goal without a
// target; anything but an object reads as an empty goal. Fails only with
// "plan missing 'goal'" when the plan is not an object or has no "goal".
Result<Goal, AgentRuntimeError> read_plan_goal(const sql::JsonValue& plan);

struct PlanTask {
  std::string description;
  std::vector<std::uint64_t> deps;  // plan item numbers as written
};
// The items that are objects with a string "description", in order; deps
// keep only non-negative integers that fit in 64 bits.
std::vector<PlanTask> read_plan_tasks(const sql::JsonValue::Array& items);

// "submit_plan": the goal and the ordered subtasks, offered only to the planner.
llm::ToolSpec submit_plan_tool_spec();
// "verdict": a required boolean "satisfied" and a string "reason", offered
// only to the critics.
llm::ToolSpec verdict_tool_spec();

struct VerdictAnswer {
  bool satisfied = false;
  std::string reason;
};
// Only the first call named "verdict" is read: its arguments must be an
// object with a boolean "satisfied"; otherwise there is no verdict.
std::optional<VerdictAnswer> read_verdict(const std::vector<llm::ToolCall>& calls);

// Identity "orvanta-agent", no goal yet.
SelfModel default_self_model();

// Converge when some task of the region is done, else Done incomplete.
Result<AgentState, GraphError> plan_outcome(const BeliefGraph& graph);

// "agent: goal vanished".
AgentRuntimeError goal_vanished();

}  // namespace orvanta::ai
