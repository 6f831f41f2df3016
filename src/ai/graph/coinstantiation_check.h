// CoInstantiationCheck: one record of the audit chain, its canonical bytes
// and its hash. Every stored chain's hashes depend on this byte layout;
// changing any row of it breaks every chain already written.
//
// Canonical encoding, little-endian, no padding; A and P are the byte
// lengths of `action_id` and `prev_hash` (55 + A + P bytes in all):
//
//   offset   width  content
//   0        4      version
//   4        8      A
//   12       A      action_id (UTF-8)
//   12 + A   8      goal_ref
//   20 + A   8      self_model_ref
//   28 + A   1      has_provenance (1 or 0)
//   29 + A   1      constraints_satisfied (1 or 0)
//   30 + A   1      verdict code (0 pass, 1 violation, 2 drift)
//   31 + A   4      drift_count
//   35 + A   4      drift_bound
//   39 + A   8      timestamp_micros
//   47 + A   8      P
//   55 + A   P      prev_hash
//
// `this_hash` is not encoded: a record hashes the same before and after it
// is filled in. The hash is plain (unkeyed) BLAKE3 of the encoding, written
// as 64 lowercase hex digits.
//
// Layer: ai.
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

// The code is the enumerator's value.
enum class CheckVerdict : std::uint8_t { Pass = 0, Violation = 1, Drift = 2 };

// "pass", "violation", "drift".
std::string_view check_verdict_name(CheckVerdict verdict) noexcept;
std::optional<CheckVerdict> check_verdict_from_name(std::string_view name) noexcept;

// The encoded fields of a record, its texts viewed in place: what the
// canonical bytes are made of.
struct CheckFields {
  std::uint32_t version = 1;
  std::string_view action_id;
  std::uint64_t goal_ref = 0;
  std::uint64_t self_model_ref = 0;
  bool has_provenance = false;
  bool constraints_satisfied = false;
  CheckVerdict verdict = CheckVerdict::Violation;
  std::uint32_t drift_count = 0;
  std::uint32_t drift_bound = 0;
  std::uint64_t timestamp_micros = 0;
  std::string_view prev_hash;

  std::vector<std::uint8_t> encode() const;
  // Whether `hash` is the hash of the encoding as written (64 lowercase hex
  // digits); nothing is allocated for an encoding of up to 512 bytes.
  bool hashes_to(std::string_view hash) const;
};

struct CoInstantiationCheck {
  std::uint32_t version = 1;
  std::string action_id;  // the caller's label of the action; also the audit atom's text
  std::uint64_t goal_ref = 0;
  std::uint64_t self_model_ref = 0;
  bool has_provenance = false;
  bool constraints_satisfied = false;
  CheckVerdict verdict = CheckVerdict::Violation;
  std::uint32_t drift_count = 0;
  std::uint32_t drift_bound = 0;
  std::uint64_t timestamp_micros = 0;  // µs since the Unix epoch
  std::string prev_hash;               // empty for a chain's first record
  std::string this_hash;

  // A fresh record: version 1, no time or hashes, and the verdict that
  // follows from the inputs (violation without provenance or with a broken
  // constraint, else drift past the bound, else pass; a count equal to the
  // bound passes).
  static CoInstantiationCheck create(std::string action_id, std::uint64_t goal_ref,
                                     std::uint64_t self_model_ref, bool has_provenance,
                                     bool constraints_satisfied, std::uint32_t drift_count,
                                     std::uint32_t drift_bound);

  CheckFields fields() const;
  std::vector<std::uint8_t> encode() const { return fields().encode(); }
  std::string compute_hash() const;

  // The audit atom's payload: every field above, members in key order.
  sql::JsonValue to_payload() const;
  // Reads an audit payload: "action_id", "goal_ref", "self_model_ref" and
  // "verdict" are required ("malformed audit payload: ..."), the rest fall
  // back to 0, false or empty.
  static Result<CoInstantiationCheck, GraphError> from_payload(const sql::JsonValue& payload);
};

}  // namespace orvanta::ai
