#include "ai/graph/coinstantiation_check.h"

#include <array>
#include <span>

#include "ai/graph/payload_fields.h"
#include "common/endian.h"
#include "common/hex_text.h"
#include "crypto/blake3_hash.h"
#include "llm/wire_json.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {
namespace {

using sql::JsonMember;
using sql::JsonObject;
using sql::JsonValue;

constexpr const char* kAuditKind = "audit";
constexpr std::size_t kFixedBytes = 55;

constexpr std::array<std::string_view, 3> kVerdictNames = {"pass", "violation", "drift"};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store_u32_le(out.data() + at, v);
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  store_u64_le(out.data() + at, v);
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string_view check_verdict_name(CheckVerdict verdict) noexcept {
  return kVerdictNames[static_cast<std::size_t>(verdict)];
}

std::optional<CheckVerdict> check_verdict_from_name(std::string_view name) noexcept {
  return enum_from_name<CheckVerdict>(kVerdictNames, name);
}

CoInstantiationCheck CoInstantiationCheck::create(std::string action_id, std::uint64_t goal_ref,
                                                  std::uint64_t self_model_ref,
                                                  bool has_provenance,
                                                  bool constraints_satisfied,
                                                  std::uint32_t drift_count,
                                                  std::uint32_t drift_bound) {
  CoInstantiationCheck check;
  check.action_id = std::move(action_id);
  check.goal_ref = goal_ref;
  check.self_model_ref = self_model_ref;
  check.has_provenance = has_provenance;
  check.constraints_satisfied = constraints_satisfied;
  check.drift_count = drift_count;
  check.drift_bound = drift_bound;
  if (!has_provenance || !constraints_satisfied) {
    check.verdict = CheckVerdict::Violation;
  } else if (drift_count > drift_bound) {
    check.verdict = CheckVerdict::Drift;
  } else {
    check.verdict = CheckVerdict::Pass;
  }
  return check;
}

std::vector<std::uint8_t> CoInstantiationCheck::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(kFixedBytes + action_id.size() + prev_hash.size());
  put_u32(out, version);
  put_text(out, action_id);
  put_u64(out, goal_ref);
  put_u64(out, self_model_ref);
  out.push_back(has_provenance ? 1 : 0);
  out.push_back(constraints_satisfied ? 1 : 0);
  out.push_back(static_cast<std::uint8_t>(verdict));
  put_u32(out, drift_count);
  put_u32(out, drift_bound);
  put_u64(out, timestamp_micros);
  put_text(out, prev_hash);
  return out;
}

std::string CoInstantiationCheck::compute_hash() const {
  const std::vector<std::uint8_t> bytes = encode();
  return lower_hex(blake3_hash(bytes));
}

JsonValue CoInstantiationCheck::to_payload() const {
  JsonObject::Members members;
  members.push_back({"version", llm::json_unsigned(version)});
  members.push_back({"action_id", JsonValue::string(action_id)});
  members.push_back({"goal_ref", llm::json_unsigned(goal_ref)});
  members.push_back({"self_model_ref", llm::json_unsigned(self_model_ref)});
  members.push_back({"has_provenance", JsonValue::boolean(has_provenance)});
  members.push_back({"constraints_satisfied", JsonValue::boolean(constraints_satisfied)});
  members.push_back({"verdict", llm::json_text(check_verdict_name(verdict))});
  members.push_back({"drift_count", llm::json_unsigned(drift_count)});
  members.push_back({"drift_bound", llm::json_unsigned(drift_bound)});
  members.push_back({"timestamp_micros", llm::json_unsigned(timestamp_micros)});
  members.push_back({"prev_hash", JsonValue::string(prev_hash)});
  members.push_back({"this_hash", JsonValue::string(this_hash)});
  return JsonValue::object(JsonObject::from_unsorted(std::move(members)));
}

Result<CoInstantiationCheck, GraphError> CoInstantiationCheck::from_payload(
    const JsonValue& payload) {
  CoInstantiationCheck check;
  check.version = low_u32_or_zero(payload, "version");
  check.action_id = *ORV_TRY(required_string(payload, kAuditKind, "action_id"));
  check.goal_ref = ORV_TRY(required_u64(payload, kAuditKind, "goal_ref"));
  check.self_model_ref = ORV_TRY(required_u64(payload, kAuditKind, "self_model_ref"));
  check.has_provenance = bool_or_false(payload, "has_provenance");
  check.constraints_satisfied = bool_or_false(payload, "constraints_satisfied");
  check.verdict =
      static_cast<CheckVerdict>(ORV_TRY(required_name(payload, kAuditKind, "verdict", kVerdictNames)));
  check.drift_count = low_u32_or_zero(payload, "drift_count");
  check.drift_bound = low_u32_or_zero(payload, "drift_bound");
  check.timestamp_micros = optional_u64(payload, "timestamp_micros").value_or(0);
  check.prev_hash = optional_string(payload, "prev_hash").value_or(std::string());
  check.this_hash = optional_string(payload, "this_hash").value_or(std::string());
  return check;
}

}  // namespace orvanta::ai
