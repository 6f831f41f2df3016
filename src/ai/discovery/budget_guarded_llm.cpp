/*
 * Wraps the run's model client so that each completion is checked against the budget, recorded and
 * charged before its result is handed out. The charge goes to this object's own usage copy, so
 * later calls through the same channel see what earlier ones spent. The call list must be
 * non-null, as it is dereferenced without a check.
 */
#include "ai/discovery/budget_guarded_llm.h"

#include <string>
#include <utility>

#include "ai/agent/guarded_call.h"
#include "common/wait_cancel.h"

namespace orvanta::ai {

BudgetGuardedLlm::BudgetGuardedLlm(const RunContext& run, std::shared_ptr<LlmCallList> records)
    : budget_(run.budget),
      usage_(run.usage()),
      started_(run.started),
      client_(run.llm),
      records_(std::move(records)) {}

BudgetGuardedLlm::BudgetGuardedLlm(BudgetGuardedLlm&&) noexcept = default;
BudgetGuardedLlm& BudgetGuardedLlm::operator=(BudgetGuardedLlm&&) noexcept = default;
BudgetGuardedLlm::~BudgetGuardedLlm() = default;

Result<llm::CompletionResponse, ProposalError> BudgetGuardedLlm::budget_guarded_complete(
    const llm::CompletionRequest& request) {
  usage_.elapsed_secs = whole_seconds_since(started_);
  if (auto stop = call_budget_stop(budget_, usage_)) {
    return std::unexpected(ProposalError::failed(stop->message()));
  }
  // The search, which looks at its own tokens, ends the run after this.
  if (wait_cancelled()) return std::unexpected(ProposalError::failed("the run was cancelled"));

  std::string model_id(client_->model_id());
  llm::ClientIdentity identity = client_->identity();
  llm::LlmResult<llm::CompletionResponse> outcome = client_->complete(request);
  // Recorded before the second budget check, so a call whose response is then dropped still
  // appears in the list. The outcome must not be moved from until the record and the charge have
  // read it.
  records_->emplace_back(request, std::move(model_id), std::move(identity), outcome);
  charge_call_usage(usage_.tokens_used, usage_.cost_usd, outcome);

  usage_.elapsed_secs = whole_seconds_since(started_);
  if (auto stop = call_budget_stop(budget_, usage_)) {
    return std::unexpected(ProposalError::failed(stop->message()));
  }
  if (!outcome) return std::unexpected(ProposalError(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace orvanta::ai
