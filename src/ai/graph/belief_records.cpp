/*
 * Converts belief graph records to JSON payloads and back, and enum values to their stored names.
 * Each name table is indexed by the enumerator's value, and both directions use the same table, so
 * a status written by a `*_payload` function reads back as the same enumerator. Readers fail on a
 * missing required member and fall back to empty or zero for the others.
 */
#include "ai/graph/belief_records.h"

#include <array>
#include <span>

#include "ai/graph/payload_fields.h"
#include "llm/wire_json.h"
#include "sql/json/json_number.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {
namespace {

using sql::JsonValue;

// The position in each table is the enumerator's code, so the order must follow the enums in the
// header. Goal and task status names are also stored in payloads: changing one would make atoms
// already written with it fail to read.
constexpr std::array<std::string_view, 3> kGoalStatusNames = {"active", "achieved", "abandoned"};
constexpr std::array<std::string_view, 4> kTaskStatusNames = {"pending", "in_progress", "done",
                                                              "failed"};
constexpr std::array<std::string_view, 2> kDiscoveryKindNames = {"construction", "lemma"};
constexpr std::array<std::string_view, 2> kVerifiedAtomKinds = {"verified_construction",
                                                                "verified_lemma"};

}  // namespace

// The value indexes the table directly, so it must be a declared enumerator. The other name
// functions here rely on the same rule.
std::string_view goal_status_name(GoalStatus status) noexcept {
  return kGoalStatusNames[static_cast<std::size_t>(status)];
}
std::optional<GoalStatus> goal_status_from_name(std::string_view name) noexcept {
  return enum_from_name<GoalStatus>(kGoalStatusNames, name);
}
std::string_view task_status_name(TaskStatus status) noexcept {
  return kTaskStatusNames[static_cast<std::size_t>(status)];
}
std::optional<TaskStatus> task_status_from_name(std::string_view name) noexcept {
  return enum_from_name<TaskStatus>(kTaskStatusNames, name);
}
std::string_view discovery_kind_name(DiscoveryKind kind) noexcept {
  return kDiscoveryKindNames[static_cast<std::size_t>(kind)];
}
std::optional<DiscoveryKind> discovery_kind_from_name(std::string_view name) noexcept {
  return enum_from_name<DiscoveryKind>(kDiscoveryKindNames, name);
}
std::string_view verified_atom_kind(DiscoveryKind kind) noexcept {
  return kVerifiedAtomKinds[static_cast<std::size_t>(kind)];
}

JsonValue goal_payload(const Goal& goal) {
  return json_object_of({{"prompt", JsonValue::string(goal.prompt)},
                    {"acceptance_criteria", json_text_array(goal.acceptance_criteria)},
                    {"constraints", json_text_array(goal.constraints)},
                    {"target", json_optional_text(goal.target)}});
}

Result<Goal, GraphError> goal_from_payload(const JsonValue& payload) {
  Goal goal;
  // The string is copied out of the payload, so the returned goal stays valid after the atom it
  // came from is gone.
  goal.prompt = *ORV_TRY(required_string(payload, "goal", "prompt"));
  goal.acceptance_criteria = string_elements(payload, "acceptance_criteria");
  goal.constraints = string_elements(payload, "constraints");
  goal.target = optional_string(payload, "target");
  return goal;
}

JsonValue goal_status_payload(std::uint64_t goal_id, GoalStatus status,
                              std::uint64_t timestamp_micros) {
  return json_object_of({{"goal_ref", llm::json_unsigned(goal_id)},
                    {"status", llm::json_text(goal_status_name(status))},
                    {"timestamp_micros", llm::json_unsigned(timestamp_micros)}});
}

Result<GoalStatus, GraphError> goal_status_from_payload(const JsonValue& payload) {
  constexpr const char* kKind = "goal_status";
  // Checked only for presence and form; its value is discarded, since the caller already selected
  // the atom by goal. "timestamp_micros" is not read at all.
  ORV_CHECK(required_u64(payload, kKind, "goal_ref"));
  return static_cast<GoalStatus>(ORV_TRY(required_name(payload, kKind, "status", kGoalStatusNames)));
}

JsonValue task_payload(const Task& task) {
  return json_object_of({{"description", JsonValue::string(task.description)},
                    {"status", llm::json_text(task_status_name(task.status))},
                    {"attempts", llm::json_unsigned(task.attempts)},
                    {"last_error", json_optional_text(task.last_error)}});
}

Result<Task, GraphError> task_from_payload(const JsonValue& payload) {
  constexpr const char* kKind = "task";
  Task task;
  task.description = *ORV_TRY(required_string(payload, kKind, "description"));
  // `required_name` yields the name's position in the table, which the cast turns into the status:
  // "done" is at index 2, and 2 is TaskStatus::Done. A name outside the table is an error, not a
  // default.
  task.status = static_cast<TaskStatus>(ORV_TRY(required_name(payload, kKind, "status", kTaskStatusNames)));
  // A count too large for the field wraps instead of failing: 4,294,967,297 reads as 1.
  task.attempts = low_u32_or_zero(payload, "attempts");
  task.last_error = optional_string(payload, "last_error");
  return task;
}

// `evidence_for_goal` looks up "source" by this exact name.
JsonValue evidence_payload(const Evidence& evidence) {
  return json_object_of({{"source", JsonValue::string(evidence.source)},
                    {"content", JsonValue::string(evidence.content)}});
}

// The confidence goes through the single-precision number helper because the field is a float;
// `add_reflection` also copies it to the atom's score and confidence. Hypotheses are handled the
// same way.
JsonValue reflection_payload(const Reflection& reflection) {
  return json_object_of({{"insight", JsonValue::string(reflection.insight)},
                    {"confidence", sql::json_number_f32(reflection.confidence)}});
}

JsonValue hypothesis_payload(const Hypothesis& hypothesis) {
  return json_object_of({{"summary", JsonValue::string(hypothesis.summary)},
                    {"confidence", sql::json_number_f32(hypothesis.confidence)}});
}

}  // namespace orvanta::ai
