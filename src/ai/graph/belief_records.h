// The records of the belief graph and their payloads: goals, goal statuses,
// tasks, evidence, reflections and hypotheses. Payloads are JSON objects
// with their members in key order; statuses are stored by name.
//
// Layer: ai. Readers follow the graph's lenient rules: only the members a
// record cannot do without are required, and they fail as "malformed
// {kind} payload: ..."; a reader never checks the atom's kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/graph/graph_error.h"
#include "common/result.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::ai {

// Codes are the enumerators' values.
enum class GoalStatus : std::uint8_t { Active = 0, Achieved = 1, Abandoned = 2 };
enum class TaskStatus : std::uint8_t { Pending = 0, InProgress = 1, Done = 2, Failed = 3 };
// What the discovery search mints: "construction" gives atoms of kind
// "verified_construction", "lemma" of kind "verified_lemma".
enum class DiscoveryKind : std::uint8_t { Construction = 0, Lemma = 1 };

// "active", "achieved", "abandoned".
std::string_view goal_status_name(GoalStatus status) noexcept;
std::optional<GoalStatus> goal_status_from_name(std::string_view name) noexcept;
// "pending", "in_progress", "done", "failed".
std::string_view task_status_name(TaskStatus status) noexcept;
std::optional<TaskStatus> task_status_from_name(std::string_view name) noexcept;
// "construction", "lemma".
std::string_view discovery_kind_name(DiscoveryKind kind) noexcept;
std::optional<DiscoveryKind> discovery_kind_from_name(std::string_view name) noexcept;
// The atom kind a mint of this kind produces.
std::string_view verified_atom_kind(DiscoveryKind kind) noexcept;

struct Goal {
  std::string prompt;
  std::vector<std::string> acceptance_criteria;
  std::vector<std::string> constraints;
  std::optional<std::string> target;
};

struct Task {
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
};

struct Evidence {
  std::string source;
  std::string content;
};

struct Reflection {
  std::string insight;
  float confidence = 0;
};

struct Hypothesis {
  std::string summary;
  float confidence = 0;
};

sql::JsonValue goal_payload(const Goal& goal);
// "prompt" is required; the lists keep only their string elements.
Result<Goal, GraphError> goal_from_payload(const sql::JsonValue& payload);

sql::JsonValue goal_status_payload(std::uint64_t goal_id, GoalStatus status,
                                   std::uint64_t timestamp_micros);
// "goal_ref" (integer) and "status" (one of the three names) are required.
Result<GoalStatus, GraphError> goal_status_from_payload(const sql::JsonValue& payload);

sql::JsonValue task_payload(const Task& task);
// "description" and "status" (one of the four names) are required;
// "attempts" reads 0 unless it is a non-negative integer (low 32 bits kept).
Result<Task, GraphError> task_from_payload(const sql::JsonValue& payload);

sql::JsonValue evidence_payload(const Evidence& evidence);
sql::JsonValue reflection_payload(const Reflection& reflection);
sql::JsonValue hypothesis_payload(const Hypothesis& hypothesis);

}  // namespace orvanta::ai
