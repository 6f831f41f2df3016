// Per-atom sealing of encrypted regions: every atom is sealed under a fresh
// random key of its own, bound to its id, and that key, wrapped under the
// region's atom-wrap key, is kept in one slot of the atom key store. Erasing
// the slot later makes every copy of the sealed blob unreadable.
//
// Sealed blob = seal_content(content keys of the atom key, atom id, body),
// body as sealed_body.h lays it out; 48 bytes longer than the body. The
// wrapped key (40 bytes) lives only in the key store, never in the row.
//
// Layer: mem. The atom key, the derived keys and the body live in wiping
// buffers. Slot allocation runs under the caller's key-lifecycle lock and
// takes the atom-store lock for its one pass only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "common/wiping_vector.h"
#include "core/atom_store.h"
#include "crypto/key_wrap.h"
#include "crypto/secret_key.h"
#include "mem/atoms/atom_keys.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql {
class Value;
}

namespace orvanta::mem {

// One sealed atom before its key has a slot.
struct SealedAtom {
  std::vector<std::uint8_t> blob;  // the `sealed` column
  WrappedKey wrapped_key{};        // the atom key under the atom-wrap key
};

// Seals (vector, text, payload JSON) for `atom_id` under a fresh atom key.
// Texts and payloads of 4 GiB or more do not fit the body's 32-bit lengths:
// "sealed atom text is too large" / "sealed atom payload is too large".
Result<SealedAtom, MemoryError> seal_atom_body(KeyView atom_wrap_key, std::int64_t atom_id,
                                               std::span<const float> vector, std::string_view text,
                                               std::string_view payload_json);

// One key to place: the atom and its wrapped key.
struct AtomKeyGrant {
  std::int64_t atom_id = 0;
  const WrappedKey* wrapped_key = nullptr;
};

// Makes one slot Live per grant, in order, in one pass over the atom key
// store: claims every slot first (a failed claim gives the claimed ones back
// so that they come out again in the same order), writes all Live records
// with one full-flush sync, and reads back the last one written. A failure
// after the claims releases every claimed slot; releases that fail too are
// named in the error. The store is created when missing; without region
// keys: RegionKeysDisabled.
Result<std::vector<AtomSlotReservation>, StorageError> allocate_atom_key_slots(
    DatabaseCore& core, std::span<const AtomKeyGrant> grants);

// The record the atom key store holds for the row's binding: decoded first
// (nothing is read for a bad binding), then read; `live` is 0 when the slot
// was erased or rebound since.
Result<AtomKeyEntry, MemoryError> read_atom_key_record(DatabaseCore& core, std::int64_t atom_id,
                                                       const sql::Value& key_slot,
                                                       const sql::Value& key_gen);

// The vector alone of a sealed atom: the key unwrapped under the atom-wrap
// key, the blob opened bound to `atom_id` (RegionSealTampered when it does
// not authenticate) and its body decoded; everything else is wiped.
Result<WipingVector<float>, MemoryError> open_sealed_vector(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed);

}  // namespace orvanta::mem
