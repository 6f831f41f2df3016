/*
 * Converts loosely shaped model output into goals, tasks and verdicts, and declares the tool
 * schemas that ask for that output. The lenient readers share one path: lenient_array accepts an
 * array or its JSON text, and lenient_strings and the goal and task readers build on it. Most
 * malformed parts are dropped or read as empty; a plan without a goal is the case reported as an
 * error. The plan outcome is the exception to this parsing work, as it looks at the stored tasks
 * of the graph.
 */
#include "ai/agent/plan_reading.h"

#include "ai/graph/belief_graph.h"
#include "llm/wire_json.h"
#include "sql/json/json_number.h"
#include "sql/json/json_text.h"

namespace orvanta::ai {

using sql::JsonValue;

namespace {

// The value a JSON text holds, or none when it does not parse.
std::optional<JsonValue> parse_embedded_json(const std::string& text) {
  sql::CancelPoll poll;
  auto parsed = sql::json_parse_text(text, poll);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Text that does not parse gives a default JsonValue without any error, so a typing mistake in one
// of the schema literals below would not show up here.
JsonValue schema_from_text(std::string_view text) {
  auto parsed = parse_embedded_json(std::string(text));
  return parsed ? std::move(*parsed) : JsonValue();
}

}  // namespace

// Unwraps one level of quoting: the string "[1, 2]" gives the array 1, 2, but a string whose JSON
// text is itself a string gives none. The result is owned by the caller and does not point into
// `value`.
std::optional<JsonValue::Array> lenient_array(const JsonValue& value, std::string_view member) {
  const JsonValue* found = llm::json_member(value, member);
  if (found == nullptr) return std::nullopt;
  if (found->kind() == JsonValue::Kind::Array) return found->as_array();
  if (found->kind() != JsonValue::Kind::String) return std::nullopt;
  std::optional<JsonValue> parsed = parse_embedded_json(found->as_string());
  if (!parsed || parsed->kind() != JsonValue::Kind::Array) return std::nullopt;
  return std::move(parsed->as_array());
}

std::vector<std::string> lenient_strings(const JsonValue& value, std::string_view member) {
  std::vector<std::string> strings;
  const std::optional<JsonValue::Array> items = lenient_array(value, member);
  if (!items) return strings;
  for (const JsonValue& item : *items) {
    // Other kinds are skipped, not converted: ["a", 5, "b"] gives "a" and "b".
    if (item.kind() == JsonValue::Kind::String) strings.push_back(item.as_string());
  }
  return strings;
}

Result<Goal, AgentRuntimeError> read_plan_goal(const JsonValue& plan) {
  const JsonValue* member = llm::json_member(plan, "goal");
  if (member == nullptr) return std::unexpected(AgentRuntimeError::agent("plan missing 'goal'"));
  // Copied because the plan is const and the value may be replaced by its parsed form just below.
  JsonValue goal_value = *member;
  if (goal_value.kind() == JsonValue::Kind::String) {
    // A string that is not JSON stays a string; the member reads below then find nothing and the
    // goal comes out empty, without an error.
    if (std::optional<JsonValue> parsed = parse_embedded_json(goal_value.as_string())) {
      goal_value = std::move(*parsed);
    }
  }
  Goal goal;
  if (const std::string* prompt = llm::json_string_member(goal_value, "prompt")) goal.prompt = *prompt;
  goal.acceptance_criteria = lenient_strings(goal_value, "acceptance_criteria");
  goal.constraints = lenient_strings(goal_value, "constraints");
  return goal;
}

std::vector<PlanTask> read_plan_tasks(const JsonValue::Array& items) {
  std::vector<PlanTask> tasks;
  for (const JsonValue& item : items) {
    const std::string* description = llm::json_string_member(item, "description");
    if (description == nullptr) continue;
    PlanTask task{*description, {}};
    if (std::optional<JsonValue::Array> deps = lenient_array(item, "deps")) {
      for (const JsonValue& dep : *deps) {
        // Numbers that do not convert are dropped one by one while the task stays: deps [0, -1, 3]
        // become 0 and 3.
        if (std::optional<std::uint64_t> n = sql::json_number_u64(dep)) task.deps.push_back(*n);
      }
    }
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// The schema requires "goal" and "tasks" but nothing inside them, so the readers have to cope with
// a missing prompt, description or deps.
llm::ToolSpec submit_plan_tool_spec() {
  return llm::ToolSpec{
      std::string(kSubmitPlanToolName), "Submit the goal and the ordered subtasks.",
      schema_from_text(
          R"({"properties":{"goal":{"properties":{"acceptance_criteria":{"items":{"type":"string"},"type":"array"},)"
          R"("constraints":{"items":{"type":"string"},"type":"array"},"prompt":{"type":"string"}},"type":"object"},)"
          R"("tasks":{"items":{"properties":{"deps":{"items":{"type":"integer"},"type":"array"},)"
          R"("description":{"type":"string"}},"type":"object"},"type":"array"}},"required":["goal","tasks"],"type":"object"})")};
}

llm::ToolSpec verdict_tool_spec() {
  return llm::ToolSpec{
      std::string(kVerdictToolName), "Return a structured verdict.",
      schema_from_text(
          R"({"type":"object","properties":{"satisfied":{"type":"boolean"},"reason":{"type":"string"}},"required":["satisfied"]})")};
}

std::optional<VerdictAnswer> read_verdict(const std::vector<llm::ToolCall>& calls) {
  for (const llm::ToolCall& call : calls) {
    if (call.name != kVerdictToolName) continue;
    const JsonValue* satisfied = llm::json_member(call.arguments, "satisfied");
    if (satisfied == nullptr || satisfied->kind() != JsonValue::Kind::Bool) return std::nullopt;
    const std::string* reason = llm::json_string_member(call.arguments, "reason");
    // A missing or non-string reason reads as empty and does not void the verdict.
    return VerdictAnswer{satisfied->as_bool(), reason != nullptr ? *reason : std::string()};
  }
  return std::nullopt;
}

SelfModel default_self_model() { return SelfModel{"orvanta-agent", std::nullopt}; }

Result<AgentState, GraphError> plan_outcome(const BeliefGraph& graph) {
  auto tasks = ORV_TRY(graph.tasks());
  for (const auto& [id, task] : tasks) {
    // One done task is enough, whatever state the others are in. A region with no tasks falls
    // through to incomplete.
    if (task.status == TaskStatus::Done) return AgentState{ConvergeState{}};
  }
  return done_with(TerminationReason::Code::Incomplete);
}

AgentRuntimeError goal_vanished() { return AgentRuntimeError::agent("goal vanished"); }

}  // namespace orvanta::ai
