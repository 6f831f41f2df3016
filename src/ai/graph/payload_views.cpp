/*
 * Reads audit and task payloads straight from their stored JSONB bytes, without building a JSON
 * tree. read_members() walks the top-level object, maps a key to its position in a fixed table and
 * hands the value to a take function, which checks its type and fills the view. The match is
 * strict: a missing, extra, repeated or wrongly typed member gives no view at all. Texts in a view
 * point into the input, so the bytes must outlive it.
 */
#include "ai/graph/payload_views.h"

#include <array>

#include "common/endian.h"
#include "sql/json/jsonb.h"
#include "sql/value/utf8.h"

namespace orvanta::ai {
namespace {

using sql::JsonbHeader;

struct Element {
  JsonbHeader header;
  std::span<const std::uint8_t> payload;
};

// The element at the start of `bytes`, its payload inside them.
std::optional<Element> element_at(std::span<const std::uint8_t> bytes) {
  auto header = sql::jsonb_read_header(bytes);
  // Checked before subspan(), which does no bounds check of its own. Bytes after the element are
  // allowed here, as its siblings follow it.
  if (!header || header->total() > bytes.size()) return std::nullopt;
  return Element{*header, bytes.subspan(header->header_len, static_cast<std::size_t>(header->payload_len))};
}

std::optional<std::string_view> text_of(const Element& e) {
  // Checked here because the view hands these bytes on as text without a copy.
  if (e.header.type != sql::kJsonbString || !sql::is_valid_utf8(e.payload)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
}

std::optional<std::uint64_t> unsigned_of(const Element& e) {
  // Integers are taken only as 8 little-endian bytes, signed, so the largest value accepted is
  // 2^63 - 1.
  if (e.header.type != sql::kJsonbInteger || e.payload.size() != 8) return std::nullopt;
  const auto n = static_cast<std::int64_t>(load_u64_le(e.payload.data()));
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<bool> flag_of(const Element& e) {
  if (e.header.type == sql::kJsonbTrue) return true;
  if (e.header.type == sql::kJsonbFalse) return false;
  // Another type is a failure, not false as in bool_or_false().
  return std::nullopt;
}

// Hands each member of the top-level object to `take(key index, value)`
// (false: not of its written type); true when every key of `keys` came
// exactly once, no other key came, and every value was taken.
template <std::size_t N, class Take>
bool read_members(std::span<const std::uint8_t> jsonb, const std::array<std::string_view, N>& keys,
                  Take&& take) {
  const std::optional<Element> top = element_at(jsonb);
  // The object must span the whole input, so trailing bytes are refused.
  if (!top || top->header.type != sql::kJsonbObject || top->header.total() != jsonb.size())
    return false;
  std::array<bool, N> seen{};
  std::span<const std::uint8_t> rest = top->payload;
  // Stored objects keep their keys sorted, as `keys` are: the key after the
  // last one found is tried first, then all of them.
  std::size_t expected = 0;
  while (!rest.empty()) {
    const std::optional<Element> key = element_at(rest);
    if (!key || key->header.type != sql::kJsonbString) return false;
    const std::string_view name(reinterpret_cast<const char*>(key->payload.data()), key->payload.size());
    // element_at() has already made sure that the key fits, so this step stays inside `rest` and
    // leaves the value at its front.
    rest = rest.subspan(key->header.total());
    std::size_t member = expected;
    // After "drift_count" at position 3, "goal_ref" at 4 is tried first. The bound is tested first
    // because `expected` equals N once the last key has been found.
    if (member >= N || keys[member] != name) {
      member = 0;
      while (member < N && keys[member] != name) ++member;  // the keys are ASCII
    }
    expected = member + 1;
    const std::optional<Element> value = element_at(rest);
    // The order matters: member == N must be ruled out before it indexes `seen`, and a repeated
    // key is refused before it could overwrite the first value.
    if (member == N || !value || seen[member] || !take(member, *value)) return false;
    seen[member] = true;
    rest = rest.subspan(value->header.total());
  }
  // Catches absent keys; an empty object passes the loop untouched and fails here.
  for (const bool found : seen) {
    if (!found) return false;
  }
  return true;
}

// Positions in kAuditKeys. A new member must go at the same place in both lists, or values are
// stored in the wrong fields; the last enumerator is the count, 12.
enum AuditMember : std::uint8_t {
  kActionId,
  kConstraintsSatisfied,
  kDriftBound,
  kDriftCount,
  kGoalRef,
  kHasProvenance,
  kPrevHash,
  kSelfModelRef,
  kThisHash,
  kTimestampMicros,
  kVerdict,
  kVersion,
  kAuditMembers,
};

constexpr std::array<std::string_view, kAuditMembers> kAuditKeys = {
    "action_id",      "constraints_satisfied", "drift_bound", "drift_count",
    "goal_ref",       "has_provenance",        "prev_hash",   "self_model_ref",
    "this_hash",      "timestamp_micros",      "verdict",     "version"};

bool take_audit_text(std::size_t member, const Element& value, AuditPayloadView& out) {
  const std::optional<std::string_view> text = text_of(value);
  if (!text) return false;
  switch (member) {
    case kActionId: out.fields.action_id = *text; return true;
    case kPrevHash: out.fields.prev_hash = *text; return true;
    case kThisHash: out.this_hash = *text; return true;
    default: break;
  }
  // Only kVerdict gets this far, as take_audit_member() sends no other member here. An unknown
  // name makes the whole payload fail.
  const std::optional<CheckVerdict> verdict = check_verdict_from_name(*text);
  if (verdict) out.fields.verdict = *verdict;
  return verdict.has_value();
}

bool take_audit_member(std::size_t member, const Element& value, AuditPayloadView& out) {
  CheckFields& f = out.fields;
  switch (member) {
    case kActionId:
    case kPrevHash:
    case kThisHash:
    case kVerdict:
      return take_audit_text(member, value, out);
    case kConstraintsSatisfied:
    case kHasProvenance: {
      const std::optional<bool> flag = flag_of(value);
      if (!flag) return false;
      (member == kHasProvenance ? f.has_provenance : f.constraints_satisfied) = *flag;
      return true;
    }
    default: break;
  }
  // The six members left are all integers. In the switch below the default stands for
  // timestamp_micros, so a new integer member without its own case would overwrite the time.
  const std::optional<std::uint64_t> n = unsigned_of(value);
  if (!n) return false;
  // The 32-bit fields keep the low bits, as the member rules read them.
  switch (member) {
    case kDriftBound: f.drift_bound = static_cast<std::uint32_t>(*n); break;
    case kDriftCount: f.drift_count = static_cast<std::uint32_t>(*n); break;
    // 4294967297, which is 2^32 + 1, becomes version 1, the same result as from low_u32_or_zero().
    case kVersion: f.version = static_cast<std::uint32_t>(*n); break;
    case kGoalRef: f.goal_ref = *n; break;
    case kSelfModelRef: f.self_model_ref = *n; break;
    default: f.timestamp_micros = *n; break;
  }
  return true;
}

// Same pairing as for the audit members: the order must be that of kTaskKeys.
enum TaskMember : std::uint8_t { kAttempts, kDescription, kLastError, kStatus, kTaskMembers };

constexpr std::array<std::string_view, kTaskMembers> kTaskKeys = {"attempts", "description",
                                                                  "last_error", "status"};

bool take_task_member(std::size_t member, const Element& value, TaskPayloadView& out) {
  switch (member) {
    case kAttempts: {
      const std::optional<std::uint64_t> n = unsigned_of(value);
      // A value of the wrong type stores 0, but the false returned next makes read_members() give
      // up, so that 0 is not seen.
      out.attempts = static_cast<std::uint32_t>(n.value_or(0));
      return n.has_value();
    }
    case kLastError:
      // Null is a valid value and leaves last_error unset; the key itself must still be present.
      if (value.header.type == sql::kJsonbNull) return true;
      out.last_error = text_of(value);
      return out.last_error.has_value();
    default: break;
  }
  const std::optional<std::string_view> text = text_of(value);
  if (!text) return false;
  if (member == kDescription) {
    out.description = *text;
    return true;
  }
  const std::optional<TaskStatus> status = task_status_from_name(*text);
  if (status) out.status = *status;
  return status.has_value();
}

}  // namespace

Task TaskPayloadView::task() const {
  Task task;
  // The texts are copied, so the task no longer depends on the JSONB bytes.
  task.description = std::string(description);
  task.status = status;
  task.attempts = attempts;
  if (last_error) task.last_error = std::string(*last_error);
  return task;
}

std::optional<AuditPayloadView> view_audit_payload(std::span<const std::uint8_t> jsonb) {
  AuditPayloadView out;
  // Stricter than from_payload(), which reads a missing "version" as 0 where this gives no view.
  // this_hash is only handed over; comparing it with the fields is left to hashes_to().
  if (!read_members(jsonb, kAuditKeys, [&](std::size_t member, const Element& value) {
        return take_audit_member(member, value, out);
      }))
    return std::nullopt;
  return out;
}

std::optional<TaskPayloadView> view_task_payload(std::span<const std::uint8_t> jsonb) {
  TaskPayloadView out;
  // On failure `out` may be partly filled, and it is dropped.
  if (!read_members(jsonb, kTaskKeys, [&](std::size_t member, const Element& value) {
        return take_task_member(member, value, out);
      }))
    return std::nullopt;
  return out;
}

}  // namespace orvanta::ai
