/*
 * Builds audit records, encodes them to canonical bytes, hashes those bytes, and converts records
 * to and from JSON payloads. A record owns its texts and lends them to a CheckFields view;
 * compute_hash() and hashes_to() both hash what write_encoding() lays down, so they agree on a
 * record's hash. create() leaves the time and both hashes unset: timestamp_micros and prev_hash
 * must be set before compute_hash(), because both are part of the hashed bytes.
 */
#include "ai/graph/coinstantiation_check.h"

#include <array>
#include <cstring>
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
// Sum of the fixed widths: 4 + 8 + 8 + 8 + 3 * 1 + 4 + 4 + 8 + 8. A 3-byte action_id with a
// 64-digit prev_hash encodes to 55 + 3 + 64 = 122 bytes.
constexpr std::size_t kFixedBytes = 55;

// Indexed by the verdict's code, so the order must follow CheckVerdict; the payload reader turns a
// position here straight back into an enumerator.
constexpr std::array<std::string_view, 3> kVerdictNames = {"pass", "violation", "drift"};

// Writes the canonical bytes at `out`, which has room for
// encoded_size(fields).
std::size_t encoded_size(const CheckFields& f) {
  return kFixedBytes + f.action_id.size() + f.prev_hash.size();
}

// Advances the caller's cursor past the text. The length in front keeps bytes from shifting
// unnoticed between the text and the fields after it.
void put_text(std::uint8_t*& at, std::string_view text) {
  store_u64_le(at, text.size());
  at += 8;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at += text.size();
}

void write_encoding(const CheckFields& f, std::uint8_t* at) {
  store_u32_le(at, f.version);
  at += 4;
  put_text(at, f.action_id);
  // The cursor now stands just past action_id, so the fixed block is written at offsets from
  // there: 8 + 8 + 3 + 4 + 4 + 8 = 35 bytes, the step taken before prev_hash.
  store_u64_le(at, f.goal_ref);
  store_u64_le(at + 8, f.self_model_ref);
  at[16] = f.has_provenance ? 1 : 0;
  at[17] = f.constraints_satisfied ? 1 : 0;
  at[18] = static_cast<std::uint8_t>(f.verdict);
  store_u32_le(at + 19, f.drift_count);
  store_u32_le(at + 23, f.drift_bound);
  store_u64_le(at + 27, f.timestamp_micros);
  at += 35;
  put_text(at, f.prev_hash);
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
  // Tested before drift, so a record without provenance is a violation even when its count is also
  // past the bound, say 9 against 3.
  if (!has_provenance || !constraints_satisfied) {
    check.verdict = CheckVerdict::Violation;
  } else if (drift_count > drift_bound) {
    check.verdict = CheckVerdict::Drift;
  } else {
    check.verdict = CheckVerdict::Pass;
  }
  return check;
}

std::vector<std::uint8_t> CheckFields::encode() const {
  std::vector<std::uint8_t> out(encoded_size(*this));
  write_encoding(*this, out.data());
  return out;
}

bool CheckFields::hashes_to(std::string_view hash) const {
  constexpr std::size_t kOnStack = 512;
  // Left uninitialised: write_encoding() fills exactly the first `size` bytes, and no others are
  // hashed. With a 64-digit prev_hash, an action_id of up to 512 - 55 - 64 = 393 bytes stays on
  // the stack.
  std::array<std::uint8_t, kOnStack> room;
  std::vector<std::uint8_t> large;
  const std::size_t size = encoded_size(*this);
  std::uint8_t* bytes = room.data();
  if (size > kOnStack) {
    large.resize(size);
    bytes = large.data();
  }
  write_encoding(*this, bytes);
  const Blake3Digest digest = blake3_hash(std::span<const std::uint8_t>(bytes, size));
  // Must come before the loop, which reads two digits of `hash` per digest byte without a bounds
  // check. An empty hash fails here.
  if (hash.size() != 2 * digest.size()) return false;
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: byte 0xA3 must appear as "a3". Uppercase digits do not match.
    if (hash[2 * i] != kDigits[digest[i] >> 4] || hash[2 * i + 1] != kDigits[digest[i] & 0x0F])
      return false;
  }
  return true;
}

CheckFields CoInstantiationCheck::fields() const {
  // Positional, so the order must be that of the members in CheckFields; swapping drift_count and
  // drift_bound would still compile and change the hash. The views point into this record and end
  // with it or with a change to its strings.
  return CheckFields{version,        action_id,   goal_ref,    self_model_ref,
                     has_provenance, constraints_satisfied, verdict, drift_count,
                     drift_bound,    timestamp_micros,      prev_hash};
}

std::string CoInstantiationCheck::compute_hash() const {
  const std::vector<std::uint8_t> bytes = encode();
  return lower_hex(blake3_hash(bytes));
}

JsonValue CoInstantiationCheck::to_payload() const {
  JsonObject::Members members;
  // The keys must stay the twelve that view_audit_payload() expects, since it refuses an object
  // with one more or one fewer.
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
  // A payload without "version" reads as 0, not as the 1 of a fresh record, and that 0 enters the
  // hash.
  check.version = low_u32_or_zero(payload, "version");
  check.action_id = *ORV_TRY(required_string(payload, kAuditKind, "action_id"));
  check.goal_ref = ORV_TRY(required_u64(payload, kAuditKind, "goal_ref"));
  check.self_model_ref = ORV_TRY(required_u64(payload, kAuditKind, "self_model_ref"));
  check.has_provenance = bool_or_false(payload, "has_provenance");
  check.constraints_satisfied = bool_or_false(payload, "constraints_satisfied");
  // The stored verdict is kept as read, not derived again from the flags and counts.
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
