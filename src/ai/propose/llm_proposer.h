// LlmProposer: the built-in proposal operator. It asks the model, through
// the channel the discovery search lends it for one call, for new candidate
// artifacts or for a repair of a rejected one, and reads the candidates out
// of the answer: the arguments of "propose" tool calls (tool mode), or the
// first JSON group of the text, normally {"candidates": [...]} under an
// output schema (plain-JSON mode).
//
// Layer: ai. Immutable after construction and stateless between calls; each
// operation calls the channel exactly once and returns only its error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ai/discovery/proposal_operator.h"
#include "sql/json/json_value.h"

namespace orvanta::llm {
struct CompletionRequest;
struct CompletionResponse;
struct ToolSpec;
}  // namespace orvanta::llm

namespace orvanta::ai {

class LlmProposer final : public ProposalOperator {
 public:
  // `artifact_schema` is the JSON Schema of one artifact.
  LlmProposer(std::optional<std::uint32_t> max_tokens, sql::JsonValue artifact_schema,
              float temperature = 0.9f, bool plain_json = false);

  Result<std::vector<Proposal>, ProposalError> propose(const ProposalContext& context,
                                                      BudgetGuardedLlm llm) const override;
  Result<std::vector<Proposal>, ProposalError> repair(const ProposalContext& context,
                                                     const RejectedCandidate& rejected,
                                                     BudgetGuardedLlm llm) const override;

  // Plain-JSON mode: the candidates output schema and effort low. Both
  // modes: the proposer's max_tokens (absent stays absent) and temperature.
  void finish_proposal_request(llm::CompletionRequest& request) const;

  std::optional<std::uint32_t> max_tokens() const noexcept { return max_tokens_; }
  const sql::JsonValue& artifact_schema() const noexcept { return artifact_schema_; }
  float temperature() const noexcept { return temperature_; }
  bool plain_json() const noexcept { return plain_json_; }

 private:
  // [system, user prompt], the "propose" tool in tool mode, finished.
  llm::CompletionRequest proposal_request(const ProposalContext& context, std::string prompt) const;
  Result<std::vector<Proposal>, ProposalError> ask(llm::CompletionRequest request,
                                                   BudgetGuardedLlm& llm) const;

  std::optional<std::uint32_t> max_tokens_;
  sql::JsonValue artifact_schema_;
  float temperature_;
  bool plain_json_;
};

// The "propose" tool: its arguments are one artifact of the schema.
llm::ToolSpec propose_tool_spec(const sql::JsonValue& artifact_schema);

// The candidates of a reply, each with origin "proposed": the arguments of
// every tool call when there are any; otherwise the first complete
// top-level JSON group of the text (an array gives its elements, an object
// whose only member is "candidates" gives that array's elements or that
// value, any other object itself). No usable group gives none.
std::vector<Proposal> extract_candidates(const llm::CompletionResponse& response);

}  // namespace orvanta::ai
