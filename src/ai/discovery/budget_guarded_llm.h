// BudgetGuardedLlm: the model channel the discovery search hands a proposal
// operator for one propose or repair call. It holds the run's client and
// private copies of the budget and of the run's usage; every completion is
// checked against the token, cost and wall caps before and after, recorded
// in the shared call list whatever its outcome, and charged to the copy.
//
// Layer: ai. The copy is never written back: the search charges the run
// from the recorded calls by the same rule, so after the operator returns
// the run's usage equals the channel's. Used on the search's thread only.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "ai/discovery/proposal_operator.h"
#include "ai/model_calls/llm_trace.h"
#include "ai/run_context.h"

namespace orvanta::ai {

// The calls made through the channels of one operator call, in order.
using LlmCallList = std::vector<LlmCall>;

class BudgetGuardedLlm {
 public:
  // Copies the run's budget, usage and start; one more reference to its client.
  BudgetGuardedLlm(const RunContext& run, std::shared_ptr<LlmCallList> records);
  BudgetGuardedLlm(BudgetGuardedLlm&&) noexcept;
  BudgetGuardedLlm& operator=(BudgetGuardedLlm&&) noexcept;
  ~BudgetGuardedLlm();

  // One completion. A budget stop before the call makes no call and records
  // nothing; after it, the response (or error) is dropped for the stop. A
  // stop comes back as a message with the stop's text; a client error as
  // itself.
  Result<llm::CompletionResponse, ProposalError> budget_guarded_complete(
      const llm::CompletionRequest& request);

  // The channel's copy of the usage counters.
  const RunUsage& usage() const noexcept { return usage_; }

 private:
  AgentBudget budget_;
  RunUsage usage_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<llm::LlmClient> client_;
  std::shared_ptr<LlmCallList> records_;
};

}  // namespace orvanta::ai
