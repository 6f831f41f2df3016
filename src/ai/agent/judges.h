// The loop's judges: whether the tools of one observation comply with the
// goal's constraints, and whether the goal's acceptance criteria are met.
// A fixed rule for read-only goals and tool allowlists runs first; then a
// configured Verifier; otherwise the model as a critic, forced to answer
// with the "verdict" tool.
//
// Layer: ai. The constraint judge gives the benefit of the doubt (a failing
// verifier or a missing verdict counts as satisfied); the acceptance judges
// do the opposite.
#pragma once

#include <utility>
#include <string>
#include <vector>

#include "ai/agent/agent_error.h"
#include "ai/graph/belief_records.h"
#include "llm/completion_types.h"

namespace orvanta::ai {

struct RunContext;
class Verifier;

Result<bool, AgentRuntimeError> judge_constraints(RunContext& run, const Goal& goal,
                                                  const std::vector<llm::ToolCall>& dispatched);

// `evidence` as (source, content) pairs.
Result<bool, AgentRuntimeError> judge_acceptance(
    RunContext& run, const Goal& goal, const std::vector<std::pair<std::string, std::string>>& evidence);

// Asks the verifier; a verifier failure counts as not accepted.
bool verify_acceptance(const Verifier& verifier, const Goal& goal,
                       const std::vector<std::pair<std::string, std::string>>& evidence);

// After a passing observation: an attested verifier accepting the goal's
// evidence lets the run converge at once.
Result<bool, AgentRuntimeError> verifier_accepts_early(RunContext& run, const Goal& goal);

}  // namespace orvanta::ai
