/*
 * Checks budget limits and makes the guarded model call that the loop's steps share. Each rule
 * returns a stop or nothing, and the combined check returns the first stop it meets. A call passes
 * that check twice, before the request and after its trace is recorded, with the clock refreshed
 * each time. Only then are the client's error and the response's finish reason considered, so a
 * budget stop outranks both.
 */
#include "ai/agent/guarded_call.h"

#include <cmath>

#include "ai/agent/agent.h"
#include "ai/model_calls/llm_call_record.h"
#include "ai/model_calls/llm_trace.h"

namespace orvanta::ai {

std::optional<BudgetStop> cost_limit_stop(const AgentBudget& budget) {
  const std::optional<double>& cap = budget.max_cost_usd;
  // A NaN cap would make every later >= comparison false and so never stop a run, which is why the
  // limit itself is tested before usage is.
  if (cap && !is_countable_cost(*cap)) return BudgetStop{BudgetStop::InvalidCostLimit{}};
  return std::nullopt;
}

std::optional<BudgetStop> token_stop(const AgentBudget& budget, const RunUsage& usage) {
  // Unknown usage stops the run instead of counting as zero. Reaching the cap is enough: 1000
  // tokens used of 1000 allowed is Exceeded.
  if (!usage.tokens_used) return BudgetStop{BudgetStop::Unavailable{false}};
  if (*usage.tokens_used >= budget.max_tokens) return BudgetStop{BudgetStop::Exceeded{BudgetCap::Tokens}};
  return std::nullopt;
}

std::optional<BudgetStop> cost_stop(const AgentBudget& budget, const RunUsage& usage) {
  const std::optional<double>& cap = budget.max_cost_usd;
  // Without a cap, unknown cost is harmless and is not reported.
  if (!cap) return std::nullopt;
  if (!usage.cost_usd || !is_countable_cost(*usage.cost_usd)) return BudgetStop{BudgetStop::Unavailable{true}};
  if (*usage.cost_usd >= *cap) return BudgetStop{BudgetStop::Exceeded{BudgetCap::Cost}};
  return std::nullopt;
}

std::optional<BudgetStop> wall_stop(const AgentBudget& budget, const RunUsage& usage) {
  if (usage.elapsed_secs >= budget.max_wall_secs) return BudgetStop{BudgetStop::Exceeded{BudgetCap::Wall}};
  return std::nullopt;
}

// Wall time comes last here but before cost in the driver's check. A run past both caps therefore
// stops with Cost here and with Wall there.
std::optional<BudgetStop> call_budget_stop(const AgentBudget& budget, const RunUsage& usage) {
  if (auto stop = cost_limit_stop(budget)) return stop;
  if (auto stop = token_stop(budget, usage)) return stop;
  if (auto stop = cost_stop(budget, usage)) return stop;
  return wall_stop(budget, usage);
}

std::optional<BudgetStop> call_budget_stop(const RunContext& run) {
  return call_budget_stop(run.budget, run.usage());
}

namespace {

// The response when its finish reason makes it usable, else the backend
// error naming the disposition.
Result<llm::CompletionResponse, llm::LlmClientError> screen_disposition(llm::CompletionResponse response) {
  using llm::FinishReason;
  switch (response.finish_reason) {
    case FinishReason::Stop:
    // A response cut off at the length limit is accepted as it stands.
    case FinishReason::Length: return response;
    case FinishReason::ToolUse:
      // Tool use without calls must be an error: after_turn would otherwise take the response's
      // text for the task's answer.
      if (!response.tool_calls.empty()) return response;
      return std::unexpected(
          llm::LlmClientError::backend("provider reported tool use without a dispatchable tool call"));
    case FinishReason::Refusal:
      return std::unexpected(llm::LlmClientError::backend("provider refused the request"));
    case FinishReason::ContentFilter:
      return std::unexpected(llm::LlmClientError::backend("provider filtered the response content"));
    case FinishReason::Error: break;
  }
  return std::unexpected(llm::LlmClientError::backend("provider reported an error disposition"));
}

}  // namespace

Result<llm::CompletionResponse, AgentRuntimeError> Agent::call_llm(RunContext& run,
                                                                   llm::CompletionRequest request,
                                                                   const ResolvedPrompt& prompt) {
  // Overwrites whatever temperature and seed the caller put in the request.
  request.temperature = run.config.temperature;
  request.seed = run.config.seed;
  run.refresh_elapsed();
  if (auto stop = call_budget_stop(run)) return std::unexpected(*stop);
  if (run.stop_requested()) return std::unexpected(cancelled_run());

  const llm::LlmClient& client = *run.llm;
  std::string model_id(client.model_id());
  llm::ClientIdentity identity = client.identity();
  llm::LlmResult<llm::CompletionResponse> outcome = client.complete(request);

  std::vector<LlmCall> calls;
  // The outcome is passed without a move because it is read again below.
  calls.emplace_back(request, std::move(model_id), std::move(identity), outcome);
  // Recording happens before the outcome is inspected, so failed calls are recorded too. If
  // recording fails, that error is returned in place of the call's own result.
  ORV_CHECK(llm_call_record(run, std::move(calls), prompt));

  run.refresh_elapsed();
  // A response that brings usage to a cap is dropped and the run stops, although its trace has
  // already been recorded.
  if (auto stop = call_budget_stop(run)) return std::unexpected(*stop);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto screened = screen_disposition(std::move(*outcome));
  if (!screened) return std::unexpected(std::move(screened.error()));
  return std::move(*screened);
}

}  // namespace orvanta::ai
