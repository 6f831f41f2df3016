// The self-model: an identity text and the goal it serves, kept as a chain
// of immutable "self_model" atoms. The first version is written once; each
// later one supersedes the head, so the chain has no branches and one head,
// the version no supersedes edge points at. The chain operations themselves
// are BeliefGraph members (self_model_chain.cpp).
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/graph/graph_error.h"
#include "common/result.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::ai {

struct SelfModel {
  std::string identity;
  std::optional<std::uint64_t> goal_ref;
};

// {"goal_ref": id or null, "identity": text}.
sql::JsonValue self_model_payload(const SelfModel& model);
// "identity" is required; "goal_ref" when it is a non-negative integer.
Result<SelfModel, GraphError> self_model_from_payload(const sql::JsonValue& payload);

}  // namespace orvanta::ai
