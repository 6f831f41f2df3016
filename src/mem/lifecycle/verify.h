// Verifying atoms: per requested id, whether the stored bytes of an atom are
// intact and belong to it. A sealed atom is re-opened under its own key from
// a live slot bound to it, and the blob's authentication binds it to its id;
// a plaintext atom holds nothing that could be authenticated, so it is only
// reported present or missing. Every per-atom problem is a verdict, never an
// error; a missing atom key store refuses the call, since a store that is
// only away attests no erasure.
//
// Layer: mem. Reads run in chunks of at most 4096 ids, one IN list and one
// atom key store batch per chunk; neither read filters on expiry. Opened
// plaintext is wiped at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "crypto/secret_key.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

enum class AttestationVerdict : std::uint8_t {
  Authentic = 0,            // opened and authenticated under the atom's live key
  Tampered = 1,             // the row, its blob or its slot record cannot be trusted
  KeyErased = 2,            // the key is gone: its slot moved past the row's generation
  Missing = 3,              // no row with this id in the region
  PlaintextUnattested = 4,  // present in a plaintext region; nothing authenticated
};

// "authentic", "tampered", "key_erased", "missing", "plaintext_unattested".
std::string_view verdict_text(AttestationVerdict verdict) noexcept;

struct AtomAttestation {
  std::int64_t atom_id = 0;
  AttestationVerdict verdict = AttestationVerdict::Missing;
  // The key was unwrapped from a live slot bound to this atom and
  // generation, so the blob was opened with the atom id as its context.
  bool aad_bound = false;
  std::optional<std::uint32_t> key_slot;  // the row's slot, when its binding decoded
  std::optional<std::uint64_t> key_gen;   // the slot record's generation, when read

  friend bool operator==(const AtomAttestation&, const AtomAttestation&) = default;
};

// The sealed verification of `ids` in `atom_table` of the region, keys
// unwrapped under `atom_wrap_key`; one attestation per id, in order. Fails
// only on a non-integer id in a row, an unreadable atom key store (other
// than a missing one), an SQL error or cancellation.
Result<std::vector<AtomAttestation>, MemoryError> verify_sealed_atoms(
    sql::session::Connection& connection, DatabaseCore& core, std::int64_t region_id,
    std::string_view atom_table, std::span<const std::int64_t> ids, KeyView atom_wrap_key,
    const CancelTokenRef& cancel);

// "plaintext_unattested" for each id with a row in the region, "missing"
// for the others.
Result<std::vector<AtomAttestation>, MemoryError> verify_plain_atoms(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::span<const std::int64_t> ids, const CancelTokenRef& cancel);

}  // namespace orvanta::mem
