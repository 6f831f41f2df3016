// The parsers of the agent API's names: prompt ids, task and goal statuses,
// verified kinds and edge-kind lists. Each sets ValueError naming the refused
// text and the accepted names, and returns false.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::ai {
enum class DiscoveryKind : std::uint8_t;
enum class PromptId : std::uint8_t;
enum class TaskStatus : std::uint8_t;
enum class GoalStatus : std::uint8_t;
}  // namespace orvanta::ai
namespace orvanta::mem {
enum class EdgeKind : std::uint8_t;
}

namespace orvanta::python {

// Exactly one of the six names, case included.
bool parse_prompt_id(std::string_view name, ai::PromptId& out);
// After ASCII lower-casing: pending, in_progress (also inprogress), done, failed.
bool parse_task_status(std::string_view name, ai::TaskStatus& out);
// After ASCII lower-casing: active, achieved, abandoned.
bool parse_goal_status(std::string_view name, ai::GoalStatus& out);
// After trimming surrounding white space and ASCII lower-casing:
// construction, lemma.
bool parse_verified_kind(std::string_view name, ai::DiscoveryKind& out);
// Each name after ASCII lower-casing, in order; the first unknown one stops
// the list.
bool parse_edge_kind_list(const std::vector<std::string>& names, std::vector<mem::EdgeKind>& out);

}  // namespace orvanta::python
