// Sealed atom bodies of encrypted regions and the key chain that opens them:
// region key (region key store) -> atom-wrap key -> per-atom key (atom key
// store, wrapped) -> content keys -> the sealed blob, bound to the atom id.
//
// Sealed body (the plaintext inside the blob), integers little-endian:
//
//   OFFSET              SIZE    DESCRIPTION
//   0                   2       dim: number of embedding components
//   2                   4 x dim embedding: dim f32 values
//   2 + 4 x dim         4       T: text length in bytes
//   6 + 4 x dim         T       text, UTF-8
//   6 + 4 x dim + T     4       P: payload length in bytes
//   10 + 4 x dim + T    P       payload as JSON text, UTF-8
//
// The body ends right after the payload.
//
// Layer: mem. Keys and plaintext live in wiping buffers; every path, errors
// included, releases them through those.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/wiping_vector.h"
#include "crypto/key_wrap.h"
#include "crypto/secret_key.h"
#include "mem/memory_error.h"
#include "mem/plaintext_wipe.h"
#include "sql/json/json_value.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::mem {

struct RegionRow;

// The decoded sections of a body, as views into it.
struct SealedAtomBody {
  std::uint16_t dim = 0;
  std::span<const std::uint8_t> embedding;  // dim x 4 bytes
  std::span<const std::uint8_t> text;
  std::span<const std::uint8_t> payload;
};

// What an opened atom yields to the read paths; wiped when destroyed.
struct UnsealedContent {
  std::string text;
  sql::JsonValue payload;

  UnsealedContent() = default;
  UnsealedContent(UnsealedContent&&) noexcept = default;
  UnsealedContent& operator=(UnsealedContent&&) = delete;
  UnsealedContent(const UnsealedContent&) = delete;
  ~UnsealedContent() {
    wipe_string(text);
    wipe_json(payload);
  }
};

// The region's wrapped region key when its row is still bound to a Live
// slot of that region at rsk_gen; RegionForgotten for a missing binding or a
// slot that is not the row's; a missing region key store file as
// region_key_store_missing; other store failures as Storage.
Result<WrappedKey, MemoryError> check_region_key_binding(DatabaseCore& core,
                                                         std::string_view region_name,
                                                         const RegionRow& row);
// The region's atom-wrap key (the region key is wiped once derived from).
Result<SecretKey32, MemoryError> open_region_content_key(DatabaseCore& core,
                                                         std::string_view region_name,
                                                         const RegionRow& row);

// "sealed atom blob is truncated" / "sealed atom blob has trailing bytes".
Result<SealedAtomBody, MemoryError> decode_sealed_body(std::span<const std::uint8_t> body);
// The body of an atom, in a wiping buffer (the write side's layout).
SecretBuffer encode_sealed_body(std::span<const float> embedding, std::string_view text,
                                std::string_view payload_json);

// A decrypted body split into its vector (f32, little-endian), text and
// payload text; every part is wiped when released.
struct UnsealedVector {
  WipingVector<float> vector;
  std::string text;
  std::string payload_text;

  UnsealedVector() = default;
  UnsealedVector(UnsealedVector&&) noexcept = default;
  UnsealedVector& operator=(UnsealedVector&&) = delete;
  UnsealedVector(const UnsealedVector&) = delete;
  ~UnsealedVector() {
    wipe_string(text);
    wipe_string(payload_text);
  }
};

// The body's sections with text and payload checked as UTF-8 ("sealed text
// is not valid UTF-8", then "sealed payload is not valid UTF-8").
Result<SealedAtomBody, MemoryError> decode_checked_body(std::span<const std::uint8_t> body);
// The f32 components (little-endian) of a body's embedding section.
WipingVector<float> vector_from_bytes(std::span<const std::uint8_t> embedding);
// The whole body, copied out of the caller's buffer.
Result<UnsealedVector, MemoryError> unseal_vector(std::span<const std::uint8_t> body);

// The content keys of one atom: its key unwrapped under the atom-wrap key
// (wiped once derived from). Failures are Storage.
Result<KeyMaterial64, MemoryError> atom_content_keys(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key);
// The decrypted body of a sealed atom: the per-atom key unwrapped under the
// atom-wrap key, the blob opened bound to the atom id. Failures are Storage.
Result<SecretBuffer, MemoryError> open_atom_body(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed);
// Unwraps the per-atom key under the atom-wrap key, opens the blob bound to
// the atom id and decodes text and payload. Unwrap and open failures are
// Storage; body, UTF-8 and JSON failures Invalid.
Result<UnsealedContent, MemoryError> unseal_atom_row(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed);
// The same for a read over many atoms of one region: the atom-wrap key is
// given keyed once (KeyUnwrapper over it), so each atom costs only its own
// key work.
Result<UnsealedContent, MemoryError> unseal_atom_row(
    KeyUnwrapper& atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed);

// Vector, text and payload of a sealed atom from one opening of its body
// (the read paths that rank as well as show atoms).
struct OpenedSealedRow {
  WipingVector<float> vector;
  UnsealedContent content;
};
Result<OpenedSealedRow, MemoryError> open_sealed_row(
    KeyUnwrapper& atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed);

// Containment of a filter in a decrypted payload: the rule of the SQL
// operator @> (objects by key with values of the same kind, arrays element
// by element in any order, scalars by equality; 1 and 1.0 differ).
bool json_contains(const sql::JsonValue& document, const sql::JsonValue& filter);

}  // namespace orvanta::mem
