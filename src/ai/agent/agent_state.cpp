/*
 * Gives replan triggers and loop states their text form.
 */
#include "ai/agent/agent_state.h"

#include <array>
#include <string_view>

namespace orvanta::ai {

std::string ReplanTrigger::debug_text() const {
  switch (kind) {
    case Kind::TaskFailed: return "TaskFailed(" + std::to_string(task) + ")";
    case Kind::CoInstViolation: return "CoInstViolation(" + std::to_string(task) + ")";
    case Kind::ExplicitReplan: return "ExplicitReplan";
    case Kind::BudgetPressure: break;
  }
  return "BudgetPressure";
}

std::string_view agent_state_name(const AgentState& state) noexcept {
  // Indexed by the variant's index, so the names must keep the order of AgentState's alternatives;
  // a new state needs its name at the same position.
  static constexpr std::array<std::string_view, 8> kNames = {
      "Plan", "Dispatch", "Reason", "Act", "Observe", "Replan", "Converge", "Done"};
  return kNames[state.index()];
}

}  // namespace orvanta::ai
