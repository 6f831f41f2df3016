// The dicts and tuples the agent API hands to Python: the goal, elite,
// proposal-context and verifier-request dicts, and the result lists of the
// belief graph's reads.
//
// Layer: python. GIL held. Each returns a new object, or nullptr with the
// exception set after releasing what it had built.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::ai {
struct Elite;
struct Goal;
struct ProposalContext;
struct VerifierRequest;
}  // namespace orvanta::ai

namespace orvanta::python {

// "prompt", "acceptance_criteria", "constraints", "target" (None without one).
PyObject* goal_to_dict(const ai::Goal& goal);
// "atom", "artifact" (the JSON as Python values), "score".
PyObject* elite_to_dict(const ai::Elite& elite);
// "goal" (goal dict), "elites" (elite dicts in order), "system".
PyObject* proposal_context_to_dict(const ai::ProposalContext& context);
// What a Python verifier judges: "kind" ("constraint", "acceptance",
// "rank"), "goal" (goal dict), "tool_calls" (tool-call dicts), "evidence"
// ([(kind, text), ...]).
PyObject* trace_event_to_dict(const ai::VerifierRequest& request);
// [(source, content), ...] in the given order.
PyObject* evidence_entries_to_list(const std::vector<std::pair<std::string, std::string>>& entries);
// [(index, reason), ...] in the given order.
PyObject* breaches_to_list(const std::vector<std::pair<std::uint64_t, std::string>>& breaches);

}  // namespace orvanta::python
