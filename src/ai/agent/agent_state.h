// The states of the cognition loop: one value per state with the payload the
// next step needs, and why a replan happens.
//
// Layer: ai. The variant's index is the state's number (0 Plan ... 7 Done).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai/run_context.h"
#include "ai/tools/tool.h"
#include "llm/completion_types.h"

namespace orvanta::ai {

struct ReplanTrigger {
  enum class Kind : std::uint8_t { TaskFailed = 0, CoInstViolation = 1, ExplicitReplan = 2, BudgetPressure = 3 };
  Kind kind = Kind::ExplicitReplan;
  std::uint64_t task = 0;  // TaskFailed and CoInstViolation only

  // "TaskFailed(7)", "CoInstViolation(7)", "ExplicitReplan", "BudgetPressure":
  // quoted verbatim in the reflection prompt.
  std::string debug_text() const;
};

// A tool call of a model turn and what the tool answered.
using ToolOutcome = std::pair<llm::ToolCall, Result<std::string, ToolError>>;

// The conversation of the current task after its first model turn: assistant
// turns and tool results, never the system or user message.
using TaskHistory = std::vector<llm::ChatMessage>;

struct PlanState {};
struct DispatchState {};
struct ReasonState {
  TaskHistory history;
  std::uint64_t task = 0;
  std::uint32_t step = 0;
};
struct ActState {
  std::string content;
  std::vector<llm::ToolCall> tool_calls;
  TaskHistory history;
  std::uint64_t task = 0;
  std::uint32_t step = 0;
};
// The model turn an observation answers: its content and its tool calls.
struct ModelTurn {
  std::string content;
  std::vector<llm::ToolCall> tool_calls;
};
struct ObserveState {
  std::vector<ToolOutcome> results;
  TaskHistory history;
  std::optional<std::string> answer;
  std::optional<ModelTurn> turn;
  std::uint64_t task = 0;
  std::uint32_t step = 0;
};
struct ReplanState {
  ReplanTrigger trigger;
};
struct ConvergeState {};
struct DoneState {
  TerminationReason reason;
  // The BudgetCap's code when the reason is budget_exceeded, 1 for the cost
  // flavour of usage-unavailable, else 0.
  std::uint8_t cap = 0;
};

using AgentState = std::variant<PlanState, DispatchState, ReasonState, ActState, ObserveState,
                                ReplanState, ConvergeState, DoneState>;

// "Plan", "Dispatch", "Reason", "Act", "Observe", "Replan", "Converge", "Done".
std::string_view agent_state_name(const AgentState& state) noexcept;

inline AgentState done_with(TerminationReason::Code code) { return DoneState{{code, false}, 0}; }

}  // namespace orvanta::ai
