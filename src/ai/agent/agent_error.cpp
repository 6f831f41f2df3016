/*
 * Words budget stops and run errors for the reader, and settles which error a cancelled run
 * reports. Each message comes from visiting a payload variant; a budget stop inside a run error is
 * worded by its own message().
 */
#include "ai/agent/agent_error.h"

#include <fmt/core.h>

#include "mem/memory_error.h"

namespace orvanta::ai {
namespace {

// The names of the caps inside "budget exceeded: {}" (not the report names).
std::string_view cap_display_name(BudgetCap cap) {
  switch (cap) {
    case BudgetCap::Steps: return "Steps";
    case BudgetCap::Tokens: return "Tokens";
    case BudgetCap::Wall: return "Wall";
    case BudgetCap::Cost: return "Cost";
    case BudgetCap::Proposals: return "Proposals";
    // Leaves the switch for the return below, which also gives a value outside the enumeration a
    // name.
    case BudgetCap::CheckerCalls: break;
  }
  return "CheckerCalls";
}

// std::visit needs an overload for each alternative, so a new kind of stop does not compile until
// it has its text here.
struct StopMessage {
  std::string operator()(const BudgetStop::Exceeded& e) const {
    return fmt::format("budget exceeded: {}", cap_display_name(e.cap));
  }
  std::string operator()(const BudgetStop::Unavailable& e) const {
    return e.cost ? "cost is unavailable; the cost budget cannot be checked"
                  : "token usage is unavailable; the token budget cannot be checked";
  }
  std::string operator()(const BudgetStop::InvalidCostLimit&) const {
    return "max_cost_usd must be finite and nonnegative";
  }
};

struct ErrorMessage {
  std::string operator()(const AgentRuntimeError::Graph& e) const { return e.error.message(); }
  // Reads through the record pointer, which is null once the error was moved from. With cancelled
  // set, 3 confirmed and 2 calls kept, the text is "agent run cancelled: failed to persist LLM
  // traces (3 confirmed; 2 retained)".
  std::string operator()(const AgentRuntimeError::TracePersist& e) const {
    return fmt::format("{}failed to persist LLM traces ({} confirmed; {} retained)",
                       e.record->cancelled ? "agent run cancelled: " : "",
                       e.record->confirmed_persisted, e.record->calls.size());
  }
  std::string operator()(const AgentRuntimeError::Llm& e) const { return e.error.display(); }
  std::string operator()(const AgentRuntimeError::Budget& e) const { return e.stop.message(); }
  std::string operator()(const AgentRuntimeError::Agent& e) const {
    return fmt::format("agent: {}", e.message);
  }
};

}  // namespace

std::string BudgetStop::message() const { return std::visit(StopMessage{}, payload_); }

AgentRuntimeError::AgentRuntimeError(GraphError error) : payload_(Graph{std::move(error)}) {}
AgentRuntimeError::AgentRuntimeError(llm::LlmClientError error) : payload_(Llm{std::move(error)}) {}
AgentRuntimeError::AgentRuntimeError(BudgetStop stop) : payload_(Budget{stop}) {}
AgentRuntimeError::AgentRuntimeError(TracePersistRecord record)
    : payload_(TracePersist{std::make_unique<TracePersistRecord>(std::move(record))}) {}
AgentRuntimeError::AgentRuntimeError(Agent invariant) : payload_(std::move(invariant)) {}
AgentRuntimeError::AgentRuntimeError(AgentRuntimeError&&) noexcept = default;
AgentRuntimeError& AgentRuntimeError::operator=(AgentRuntimeError&&) noexcept = default;
AgentRuntimeError::~AgentRuntimeError() = default;

std::string AgentRuntimeError::message() const { return std::visit(ErrorMessage{}, payload_); }

// A cancelled run is a Graph error holding the memory engine's interruption, converted on return
// by the GraphError constructor.
AgentRuntimeError cancelled_run() { return GraphError(mem::interrupted_error()); }

AgentRuntimeError settle_cancelled(const RunContext& run, AgentRuntimeError error) {
  if (!run.stop_requested()) return error;
  // A trace failure is marked, not replaced, because its record holds the calls that were not
  // persisted. The flag can be set through the const pointer, as constness does not reach what
  // record points to.
  if (const auto* trace = error.get_if<AgentRuntimeError::TracePersist>()) {
    trace->record->cancelled = true;
    return error;
  }
  // Once a stop was requested, a client error gives way to the cancellation and its own text is
  // lost. Graph, budget and agent errors pass through unchanged.
  if (error.is<AgentRuntimeError::Llm>()) return cancelled_run();
  return error;
}

}  // namespace orvanta::ai
