// Idempotency keys of keyed remembering. A binding row of memory_idempotency
// never holds the caller's key: it holds a MAC of (kind, key) and a MAC of the
// whole request that created the bound atom, so a returning key tells an
// exact replay (equal request MAC) from a changed reuse.
//
// MAC = BLAKE3 of the input below, keyed by the region's identity MAC key on
// encrypted regions, plain on plaintext ones; stored as 64 lowercase hex
// characters. Inputs (integers little-endian; "bytes" = u64 length, then the
// bytes):
//
//   key MAC:      bytes(key label) bytes(kind) bytes(key)
//   request MAC:  bytes(request label) bytes(key MAC hex) bytes(kind)
//                 bytes(text) bytes(compact payload JSON) f32 score
//                 f32 confidence opt-s64 created_at opt-s64 expires_at
//                 u8 immutable opt-vector(supplied embedding)
//                 id-list(sorted unique sources) bytes(compact evidence JSON,
//                 empty when none)
//
//   opt-s64: u8 1 + s64, or u8 0;  opt-vector: u8 0, or u8 1 + u64 count +
//   f32 each;  id-list: u64 count + s64 each.
//
// An embedding the region's embedder computed never enters the request MAC,
// so a retry whose embedding comes out different is still a replay.
//
// Layer: mem. The input buffers hold request content and are wiped over
// their whole capacity when released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "crypto/secret_key.h"
#include "mem/memory_error.h"

namespace orvanta::sql {
class JsonValue;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Memory;
struct AtomInput;
struct RegionAttachment;

// The BLAKE3 digest of `bytes` as 64 lowercase hex characters: keyed-hash
// mode under `mac_key` when given, plain hash mode otherwise.
std::string keyed_hex_digest(const SecretKey32* mac_key, std::span<const std::uint8_t> bytes);

// The key MAC of `key` under `kind`.
std::string idempotency_key_mac(const SecretKey32* mac_key, std::string_view kind,
                                std::string_view key);

// The request MAC of `atom` bound under `key_mac`: `payload_json` is the
// atom's payload as compact JSON, `sources` sorted and without repeats.
// "evidence_ref not serializable: {}" before anything is hashed.
Result<std::string, MemoryError> idempotency_request_mac(const SecretKey32* mac_key,
                                                         std::string_view key_mac,
                                                         const AtomInput& atom,
                                                         std::string_view payload_json,
                                                         std::span<const std::int64_t> sources,
                                                         const sql::JsonValue* evidence_ref);

// A binding whose atom is live.
struct BoundAtom {
  std::string request_mac;
  std::int64_t atom_id = 0;
};

// Whether two request MACs are the same, compared in constant time.
bool same_request_mac(std::string_view a, std::string_view b) noexcept;

enum class ResolveMode : std::uint8_t {
  ReadOnly,  // before the write transaction: a dead binding stays
  Write,     // inside it: a dead binding is deleted
};

// The live atom the key is bound to, or none, inside the caller's open
// transaction. An atom that expired, was deleted or (encrypted) lost its key
// slot counts as unbound.
// With `row_found`, records whether the key had a binding row at all.
Result<std::optional<BoundAtom>, MemoryError> resolve_idempotency_key(
    Memory& memory, sql::session::Connection& connection, const RegionAttachment& attachment,
    std::string_view kind, std::string_view key_mac, ResolveMode mode,
    bool* row_found = nullptr);

// "empty idempotency key" / "idempotency key {} appears twice in one batch"
// (the key quoted and escaped); only the key text is compared.
Result<void, MemoryError> check_batch_keys_distinct(std::span<const std::string_view> keys);

// One keyed entry's MACs.
struct KeyedMacs {
  std::string kind;
  std::string key_mac;
  std::string request_mac;
};

// The MACs of every entry, in entry order, with no sources and no evidence.
Result<std::vector<KeyedMacs>, MemoryError> keyed_request_macs(
    const SecretKey32* mac_key, std::span<const AtomInput* const> atoms,
    std::span<const std::string_view> keys);

enum class BindingWrite : std::uint8_t {
  Insert,  // a new binding
  Rebind,  // an existing binding pointed at a new atom and request
};

// Writes the binding of `macs` to `atom_id` inside the caller's transaction.
Result<void, MemoryError> write_binding(sql::session::Connection& connection,
                                        std::int64_t region_id, const KeyedMacs& macs,
                                        std::int64_t atom_id, BindingWrite write);

}  // namespace orvanta::mem
