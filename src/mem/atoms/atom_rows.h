// Atom rows: the write core of remembering. Turns atoms that the caller has
// validated and embedded into rows of their region's atom table, inside the
// caller's open transaction (which the caller commits or rolls back).
//
// Both kinds of atom table take 13 columns, 11 of them parameters:
//
//   $1 id  $2 region_id  $3 kind  $4 embedding | sealed  $5 payload | key_slot
//   $6 text_content | key_gen  $7 score  $8 confidence  (access_count 0)
//   $9 immutable  $10 created_at  (accessed_at CURRENT_TIMESTAMP)  $11 expires_at
//
// On an encrypted region the vector, text and payload live only inside the
// sealed blob (atom_sealing.h); kind, numbers and times stay in clear.
//
// Layer: mem. Every failure leaves the caller's transaction open for its
// rollback; slots already made Live are in the caller's PendingAtomKeys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/wiping_string.h"
#include "mem/memory_error.h"
#include "sql/json/json_value.h"
#include "sql/value/value.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Memory;
class PendingAtomKeys;
struct RegionAttachment;

// One atom to remember.
struct AtomInput {
  std::optional<std::int64_t> created_at;  // µs since the epoch; absent: now
  std::optional<std::int64_t> expires_at;  // µs since the epoch; absent: never
  std::string kind;
  std::string text;  // embedded as a passage when no embedding is supplied
  std::optional<std::vector<float>> embedding;
  sql::JsonValue payload;
  float score = 0;       // "importance" in messages; finite
  float confidence = 1;  // finite, 0..=1
  bool immutable = false;

  // Kind, text and payload are wiped when the input goes or is replaced,
  // moved-from ones included: the caller's plaintext must not outlive a
  // forget in freed memory.
  AtomInput() = default;
  AtomInput(AtomInput&&) noexcept = default;
  AtomInput(const AtomInput&) = default;
  AtomInput& operator=(AtomInput&& other) noexcept;
  AtomInput& operator=(const AtomInput& other);
  ~AtomInput() { wipe(); }

 private:
  void wipe() noexcept;
};

// Atoms a batch works on, by address: a batch's subsets and the atoms of
// keyed entries are passed on without copying any atom.
using AtomRefs = std::span<const AtomInput* const>;
// The address of every atom of `atoms`, in order.
std::vector<const AtomInput*> atom_refs(std::span<const AtomInput> atoms);

// What the single-atom path computes before its transaction.
struct PreparedAtomRow {
  std::vector<float> vector;  // validated against the region
  WipingString payload_json;  // compact; encrypted regions only
  sql::Value created_at;      // TIMESTAMP
  sql::Value expires_at;      // TIMESTAMP or NULL
  bool immutable = false;
};

// The compact JSON text of a value the caller names `what` in its error,
// "{what} not serializable: {}".
Result<std::string, MemoryError> compact_json_text(const sql::JsonValue& value,
                                                   std::string_view what);
// The compact JSON text of a payload; "payload not serializable: {}". The
// text is plaintext: it is written into a wiping string from its first byte
// and kept on the heap, so that neither growth nor a move leaves a copy.
Result<WipingString, MemoryError> payload_json_text(const sql::JsonValue& payload);
// The input's created_at (or now) and expires_at (or NULL) as SQL values.
sql::Value created_at_value(const AtomInput& input);
sql::Value expires_at_value(const AtomInput& input);

// Takes consecutive ids from "next_atom_id" and writes one row per atom, in
// input order; on an encrypted region seals every atom first and makes all
// their key slots Live in one key-store pass. Returns the ids; an empty list
// takes no id.
Result<std::vector<std::int64_t>, MemoryError> insert_atom_rows(
    Memory& memory, sql::session::Connection& connection, const RegionAttachment& attachment,
    AtomRefs atoms, std::span<const std::span<const float>> vectors, PendingAtomKeys& pending,
    const CancelTokenRef& cancel);

// Writes one row under an id the caller has taken; on an encrypted region
// its key gets a slot of its own (one durable key-store write).
Result<void, MemoryError> insert_atom_row(Memory& memory, sql::session::Connection& connection,
                                          const RegionAttachment& attachment,
                                          const AtomInput& input, std::int64_t atom_id,
                                          const PreparedAtomRow& row, PendingAtomKeys& pending);

// The column values of a sealed row besides its blob and binding.
struct SealedRowFields {
  std::int64_t atom_id = 0;
  std::int64_t region_id = 0;
  std::string_view kind;
  float score = 0;
  float confidence = 1;
  bool immutable = false;
  const sql::Value* created_at = nullptr;
  const sql::Value* expires_at = nullptr;
};

// One sealed row; a generation above 2^63 - 1 is refused before anything is
// written ("atom key generation {} cannot be represented in SQL metadata").
Result<void, MemoryError> insert_sealed_atom_row(sql::session::Connection& connection,
                                                 std::string_view atom_table,
                                                 const SealedRowFields& fields,
                                                 std::vector<std::uint8_t> sealed,
                                                 std::uint32_t slot, std::uint64_t generation);

}  // namespace orvanta::mem
