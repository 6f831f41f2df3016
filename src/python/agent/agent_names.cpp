/*
 * Turns the names Python callers pass into engine enum values. Every parser looks the text up with
 * a `*_from_name` function or parse_edge_kind and writes `out` only on success. On an unknown name
 * the single-name parsers return the result of value_error, so a caller need only pass the failure
 * on.
 */
#include "python/agent/agent_names.h"

#include <string>

#include "ai/graph/belief_records.h"
#include "ai/model_calls/prompt_library.h"
#include "common/identifier.h"
#include "mem/edges/edge_kind.h"
#include "python/arg_binder.h"
#include "python/memory/memory_edges.h"
#include "sql/value/value_cast.h"

namespace orvanta::python {

bool parse_prompt_id(std::string_view name, ai::PromptId& out) {
  if (const auto id = ai::prompt_id_from_name(name)) {
    out = *id;
    return true;
  }
  // The lookup had no lower-casing before it, so the text is quoted just as given: "Planner" is
  // refused and shown as "Planner".
  return value_error("unknown prompt id '" + std::string(name) +
                      "' (planner|execute|reflect|constraint_critic|acceptance_critic|proposer)");
}

bool parse_task_status(std::string_view name, ai::TaskStatus& out) {
  const LoweredName lower = ascii_lowercase(name);
  // "InProgress" lowers to "inprogress" and is looked up as "in_progress"; other spellings go
  // through unchanged.
  const std::string_view canonical = lower.view() == "inprogress" ? "in_progress" : lower.view();
  if (const auto status = ai::task_status_from_name(canonical)) {
    out = *status;
    return true;
  }
  return value_error("unknown task status '" + lower.to_string() +
                      "' (pending|in_progress|done|failed)");
}

bool parse_goal_status(std::string_view name, ai::GoalStatus& out) {
  const LoweredName lower = ascii_lowercase(name);
  if (const auto status = ai::goal_status_from_name(lower.view())) {
    out = *status;
    return true;
  }
  return value_error("unknown goal status '" + lower.to_string() +
                     "' (active|achieved|abandoned)");
}

bool parse_verified_kind(std::string_view name, ai::DiscoveryKind& out) {
  const LoweredName lower = ascii_lowercase(name);
  if (const auto kind = ai::discovery_kind_from_name(lower.view())) {
    out = *kind;
    return true;
  }
  return value_error("unknown verified kind '" + lower.to_string() + "' (construction|lemma)");
}

bool parse_edge_kind_list(const std::vector<std::string>& names, std::vector<mem::EdgeKind>& out) {
  // Filled aside and moved at the end, so an unknown second name leaves `out` as it was. An empty
  // list succeeds and empties `out`.
  std::vector<mem::EdgeKind> kinds(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!parse_edge_kind(names[i], kinds[i])) return false;
  }
  out = std::move(kinds);
  return true;
}

}  // namespace orvanta::python
