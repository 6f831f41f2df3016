// Reading belief-graph payloads in place: the fields a reader needs as views
// into the stored JSONB bytes, with no tree built.
//
// Layer: ai. Only a payload as the graph writes it is read here: an object
// of exactly its members, each of its written type (non-negative integers,
// booleans, UTF-8 strings, a known enumeration name, null where the writer
// writes null). Anything else (a missing, repeated, extra or retyped
// member, a malformed document) gives none and is left to the tree decode
// and the lenient member rules (payload_fields.h), which then give the
// record or the error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ai/graph/belief_records.h"
#include "ai/graph/coinstantiation_check.h"

namespace orvanta::ai {

struct AuditPayloadView {
  CheckFields fields;
  std::string_view this_hash;
};

struct TaskPayloadView {
  std::string_view description;
  TaskStatus status = TaskStatus::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::string_view> last_error;

  Task task() const;
};

std::optional<AuditPayloadView> view_audit_payload(std::span<const std::uint8_t> jsonb);
std::optional<TaskPayloadView> view_task_payload(std::span<const std::uint8_t> jsonb);

}  // namespace orvanta::ai
