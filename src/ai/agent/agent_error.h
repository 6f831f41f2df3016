// AgentRuntimeError: the one error type of the cognition loop, the discovery
// search and the recording of model-call traces. It wraps the belief graph's
// and the model clients' errors, which pass on unchanged, and adds budget
// stops, failed trace recordings and the runtime's own invariant failures.
// The variants' order is part of the interface (the Python binding maps them
// to exception classes).
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ai/graph/graph_error.h"
#include "ai/model_calls/llm_trace.h"
#include "ai/run_context.h"
#include "llm/completion_types.h"

namespace orvanta::ai {

// Why a run stopped on its budget; a step that returns one ends the run with
// the matching termination reason instead of failing it.
class BudgetStop {
 public:
  struct Exceeded { BudgetCap cap; };
  struct Unavailable { bool cost; };  // false: token usage, true: cost
  struct InvalidCostLimit {};
  using Payload = std::variant<Exceeded, Unavailable, InvalidCostLimit>;

  BudgetStop(Payload payload) : payload_(payload) {}  // NOLINT: implicit by design

  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }

  // "budget exceeded: {}" with the cap's name ("Steps", "Tokens", "Wall",
  // "Cost", "Proposals", "CheckerCalls"); "token usage is unavailable; the
  // token budget cannot be checked"; "cost is unavailable; the cost budget
  // cannot be checked"; "max_cost_usd must be finite and nonnegative".
  std::string message() const;

 private:
  Payload payload_;
};

// Everything a caller needs to report a step's model calls whose traces
// could not all be stored.
struct TracePersistRecord {
  RunUsage usage;                    // as it stood when the recording failed, the step's calls charged
  std::vector<LlmCallRecord> calls;  // every call of the step, in order, stored or not
  GraphError error;                  // why the recording failed
  std::uint64_t confirmed_persisted = 0;  // calls whose traces were stored before the failure
  bool cancelled = false;            // the run was cancelled: its token stopped the recording
};

class AgentRuntimeError {
 public:
  struct Graph { GraphError error; };
  struct TracePersist { std::unique_ptr<TracePersistRecord> record; };
  struct Llm { llm::LlmClientError error; };
  struct Budget { BudgetStop stop; };
  struct Agent { std::string message; };

  using Payload = std::variant<Graph, TracePersist, Llm, Budget, Agent>;
  // Ordinals, equal to the payload's index.
  enum class Kind : std::uint8_t { Graph, TracePersist, Llm, Budget, Agent };

  AgentRuntimeError(GraphError error);            // NOLINT: implicit by design
  AgentRuntimeError(llm::LlmClientError error);   // NOLINT: implicit by design
  AgentRuntimeError(BudgetStop stop);             // NOLINT: implicit by design
  AgentRuntimeError(TracePersistRecord record);   // NOLINT: implicit by design
  AgentRuntimeError(Agent invariant);             // NOLINT: implicit by design

  AgentRuntimeError(AgentRuntimeError&&) noexcept;
  AgentRuntimeError& operator=(AgentRuntimeError&&) noexcept;
  ~AgentRuntimeError();

  // The runtime's own invariant failure: "agent: {}".
  static AgentRuntimeError agent(std::string message) { return Agent{std::move(message)}; }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(payload_); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }

  // The wrapped error's message unchanged for Graph and Llm; "failed to
  // persist LLM traces ({} confirmed; {} retained)", after "agent run
  // cancelled: " for a cancelled run; the stop's message; "agent: {}".
  std::string message() const;

 private:
  Payload payload_;
};

// A run stopped by its token: the memory engine's interrupted error, as a
// cancelled statement or recall reports it.
AgentRuntimeError cancelled_run();
// `error` for a run whose token is tripped: a failed trace recording says
// that the run was cancelled (its calls still handed back); an LLM error is
// the run's cancellation (the request was ended by the token); others stay.
AgentRuntimeError settle_cancelled(const RunContext& run, AgentRuntimeError error);

}  // namespace orvanta::ai
