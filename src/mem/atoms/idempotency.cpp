/*
 * Turns a caller's idempotency key and request into MACs and keeps the rows that bind them to an
 * atom. The key MAC is computed first, because it finds the row and is also an input of the
 * request MAC. Resolving looks the row up and then checks that its atom is still live; the caller
 * compares request MACs and writes or rebinds the row. The same MAC key, or none, must be used
 * each time for a region, or its stored rows no longer match. Batches compute their MACs in
 * parallel without touching the database.
 */
#include "mem/atoms/idempotency.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "common/endian.h"
#include "common/hex_text.h"
#include "common/pool_handoff.h"
#include "common/secret_buffer.h"
#include "crypto/blake3_hash.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/plaintext_wipe.h"
#include "mem/regions/attachment_registry.h"
#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"
#include "sql/value/value_debug.h"

namespace orvanta::mem {
namespace {

using sql::Value;

// Stored format: every binding row holds MACs over inputs that begin with
// these labels. Changing either orphans every stored binding (no key would
// resolve again). 21 bytes each, distinct, versioned.
constexpr std::string_view kKeyMacLabel = "orvanta.idem.keymac.1";
constexpr std::string_view kRequestMacLabel = "orvanta.idem.reqmac.1";
// Fixes the label lengths at compile time, so an edit that adds or drops a character fails to
// build. A change that keeps the length is not caught.
static_assert(kKeyMacLabel.size() == 21 && kRequestMacLabel.size() == 21);

// Entries per task of a batch's MACs: a request MAC writes its payload and
// hashes its vector (1.5 KiB at 384 dimensions) in a few microseconds.
constexpr std::size_t kMacRun = 32;

// A MAC input fed into its digest field by field, in the stored layout:
// lengths and numbers little-endian, texts as their length then their
// bytes. Nothing of the input is gathered anywhere; the digest state is
// wiped when released.
class MacStream {
 public:
  // A null key selects plain hashing, which gives a different digest from keyed mode for the same
  // input.
  explicit MacStream(const SecretKey32* mac_key)
      : hasher_(mac_key != nullptr ? Blake3Hasher::keyed(mac_key->span()) : Blake3Hasher()) {}
  ~MacStream() { secure_zero(&hasher_, sizeof hasher_); }
  MacStream(const MacStream&) = delete;
  MacStream& operator=(const MacStream&) = delete;

  void u8(std::uint8_t value) { raw(&value, 1); }
  void u64(std::uint64_t value) {
    std::uint8_t out[8];
    store_u64_le(out, value);
    raw(out, sizeof out);
  }
  void s64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
  void f32(float value) {
    std::uint8_t out[4];
    // Hashes the bit pattern, not the numeric value: 0.0 and -0.0 compare equal as floats but give
    // different MACs.
    store_u32_le(out, std::bit_cast<std::uint32_t>(value));
    raw(out, sizeof out);
  }
  void bytes(std::string_view text) {
    // The length in front keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" would
    // otherwise feed the same bytes.
    u64(text.size());
    raw(text.data(), text.size());
  }
  void optional_s64(const std::optional<std::int64_t>& value) {
    // The flag byte tells an absent value from a present zero: none feeds one byte 0, while 0
    // feeds a 1 and eight zero bytes.
    u8(value ? 1 : 0);
    if (value) s64(*value);
  }
  void optional_vector(const std::optional<std::vector<float>>& vector) {
    u8(vector ? 1 : 0);
    if (!vector) return;
    u64(vector->size());
    // Both branches must feed identical bytes, since the MACs are stored; the first merely hands
    // over the array in one call.
    if constexpr (std::endian::native == std::endian::little) {
      // A float's bytes in memory are its little-endian bit pattern.
      raw(vector->data(), vector->size() * sizeof(float));
    } else {
      for (float component : *vector) f32(component);
    }
  }
  void id_list(std::span<const std::int64_t> ids) {
    u64(ids.size());
    for (std::int64_t id : ids) s64(id);
  }
  std::string hex_digest() const { return lower_hex(hasher_.finalize()); }

 private:
  void raw(const void* data, std::size_t size) {
    hasher_.update({static_cast<const std::uint8_t*>(data), size});
  }

  Blake3Hasher hasher_;
};

// The compact JSON text of an evidence reference; "" without one.
Result<std::string, MemoryError> evidence_text(const sql::JsonValue* evidence_ref) {
  std::string text;
  if (evidence_ref == nullptr) return text;
  Result<void, sql::SqlError> written = sql::write_json_text(*evidence_ref, text);
  if (!written) {
    // A failed write may have left part of the evidence in the buffer.
    wipe_string(text);
    return std::unexpected(
        invalid(fmt::format("evidence_ref not serializable: {}", written.error().message())));
  }
  return text;
}

// A binding by its key: (region_id, kind, key_mac) = ($1, $2, $3).
constexpr std::string_view kBindingLookup =
    "SELECT request_mac, atom_id FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND "
    "key_mac = $3";
constexpr std::string_view kBindingDelete =
    "DELETE FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3";

// Whether the bound atom is live: present in the region, not expired and,
// on an encrypted region, still holding its key.
Result<bool, MemoryError> bound_atom_live(Memory& memory, sql::session::Connection& connection,
                                          const RegionAttachment& attachment,
                                          std::int64_t atom_id) {
  // The time is taken once here and compared strictly, so an atom whose expires_at equals it
  // already counts as expired.
  const Value params[] = {Value::integer(attachment.region_id), Value::integer(atom_id),
                          Value::timestamp(now_micros())};
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE region_id = $1 AND id = $2 AND (expires_at IS NULL OR "
      "expires_at > $3)",
      attachment.encrypted() ? "key_slot, key_gen" : "id", attachment.atom_table);
  const sql::session::QueryResult rows = ORV_TRY(query_rows(connection, sql, params));
  if (rows.rows.empty()) return false;
  // On a plaintext region the row alone proves the atom live. An encrypted one also needs its key,
  // because a row can outlast an erased slot.
  if (!attachment.encrypted()) return true;
  const sql::Row& row = rows.rows.front();
  const AtomKeyEntry key = ORV_TRY(read_atom_key_record(memory.core(), atom_id, row[0], row[1]));
  return key.live != 0;
}

// One entry's MACs.
Result<KeyedMacs, MemoryError> entry_macs(const SecretKey32* mac_key, const AtomInput& atom,
                                          std::string_view key) {
  const WipingString payload = ORV_TRY(payload_json_text(atom.payload));
  KeyedMacs entry;
  entry.kind = atom.kind;
  // Must precede the request MAC, which takes it as input.
  entry.key_mac = idempotency_key_mac(mac_key, atom.kind, key);
  // Empty sources and no evidence still leave their mark: each feeds a zero length. A request with
  // sources therefore never shares the input of one without.
  entry.request_mac =
      ORV_TRY(idempotency_request_mac(mac_key, entry.key_mac, atom, payload, {}, nullptr));
  return entry;
}

}  // namespace

std::string keyed_hex_digest(const SecretKey32* mac_key, std::span<const std::uint8_t> bytes) {
  const Blake3Digest digest =
      mac_key != nullptr ? blake3_keyed_hash(mac_key->span(), bytes) : blake3_hash(bytes);
  return lower_hex(digest);
}

std::string idempotency_key_mac(const SecretKey32* mac_key, std::string_view kind,
                                std::string_view key) {
  MacStream input(mac_key);
  input.bytes(kKeyMacLabel);
  input.bytes(kind);
  input.bytes(key);
  return input.hex_digest();
}

Result<std::string, MemoryError> idempotency_request_mac(const SecretKey32* mac_key,
                                                         std::string_view key_mac,
                                                         const AtomInput& atom,
                                                         std::string_view payload_json,
                                                         std::span<const std::int64_t> sources,
                                                         const sql::JsonValue* evidence_ref) {
  // Serialized before the stream exists, so a failure returns with nothing hashed.
  std::string evidence = ORV_TRY(evidence_text(evidence_ref));
  MacStream input(mac_key);
  // The order and the type of these fields are part of the stored format. Moving, adding or
  // dropping one changes the MAC of every request, and a true replay would then look like a
  // changed reuse.
  input.bytes(kRequestMacLabel);
  input.bytes(key_mac);
  input.bytes(atom.kind);
  input.bytes(atom.text);
  input.bytes(payload_json);
  input.f32(atom.score);
  input.f32(atom.confidence);
  input.optional_s64(atom.created_at);
  input.optional_s64(atom.expires_at);
  input.u8(atom.immutable ? 1 : 0);
  // Takes the embedding from the input as supplied; without one, only the 0 flag is fed.
  input.optional_vector(atom.embedding);
  input.id_list(sources);
  input.bytes(evidence);
  wipe_string(evidence);
  return input.hex_digest();
}

bool same_request_mac(std::string_view a, std::string_view b) noexcept {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes are compared first.
  // Only the contents are compared in constant time; differing lengths return at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::optional<BoundAtom>, MemoryError> resolve_idempotency_key(
    Memory& memory, sql::session::Connection& connection, const RegionAttachment& attachment,
    std::string_view kind, std::string_view key_mac, ResolveMode mode, bool* row_found) {
  const Value params[] = {Value::integer(attachment.region_id), Value::text(kind),
                          Value::text(key_mac)};
  const sql::session::QueryResult rows = ORV_TRY(query_rows(connection, kBindingLookup, params));
  // Set before the atom is checked, so true together with an empty result means a dead binding. In
  // Write mode that row has been deleted by the time the call returns.
  if (row_found != nullptr) *row_found = !rows.rows.empty();
  if (rows.rows.empty()) return std::optional<BoundAtom>();
  const sql::Row& row = rows.rows.front();
  const std::int64_t atom_id = ORV_TRY(expect_integer(row[1]));
  if (!ORV_TRY(bound_atom_live(memory, connection, attachment, atom_id))) {
    // The delete reuses the lookup's parameters, as both statements number region, kind and key
    // MAC alike. In ReadOnly mode the dead row stays and is only reported as unbound.
    if (mode == ResolveMode::Write)
      ORV_TRY(run_params(connection, kBindingDelete, params));
    return std::optional<BoundAtom>();
  }
  const std::string_view request_mac = ORV_TRY(expect_text(row[0]));
  // Copies the MAC out, because the view points into `rows`, which ends with this call.
  return std::optional<BoundAtom>(BoundAtom{std::string(request_mac), atom_id});
}

Result<void, MemoryError> check_batch_keys_distinct(std::span<const std::string_view> keys) {
  // Holds views, not copies, so the key texts must stay unchanged during the loop.
  std::unordered_set<std::string_view> seen;
  seen.reserve(keys.size());
  for (const std::string_view key : keys) {
    if (key.empty()) return std::unexpected(invalid("empty idempotency key"));
    // `second` is false when the key was already present: for "a", "b", "a" the third insert fails
    // and "a" is named in the error.
    if (seen.insert(key).second) continue;
    std::string quoted;
    sql::append_debug_quoted(quoted, key);
    return std::unexpected(
        invalid(fmt::format("idempotency key {} appears twice in one batch", quoted)));
  }
  return {};
}

Result<std::vector<KeyedMacs>, MemoryError> keyed_request_macs(
    const SecretKey32* mac_key, std::span<const AtomInput* const> atoms,
    std::span<const std::string_view> keys) {
  // Entries pair up by index; if one list is longer, its surplus is ignored.
  const std::size_t count = std::min(atoms.size(), keys.size());
  std::vector<KeyedMacs> macs(count);
  // Entries of one run go in order; a run stops at its first failure, so
  // the first failed run holds the batch's first failure.
  const std::size_t runs = (count + kMacRun - 1) / kMacRun;
  // One slot per run, so parallel tasks never write to the same element. 70 entries make (70 + 31)
  // / 32 = 3 runs: 0 to 31, 32 to 63 and 64 to 69.
  std::vector<std::optional<MemoryError>> failed(runs);
  const auto run = [&](std::size_t r) {
    for (std::size_t i = r * kMacRun; i < std::min(count, (r + 1) * kMacRun); ++i) {
      Result<KeyedMacs, MemoryError> entry = entry_macs(mac_key, *atoms[i], keys[i]);
      if (!entry) {
        failed[r].emplace(std::move(entry).error());
        // Ends this run only; other runs carry on, and their results are dropped when the failure
        // is returned.
        return;
      }
      macs[i] = std::move(*entry);
    }
  };
  if (runs > 1) {
    PoolHandoff handoff;
    tbb::parallel_for(std::size_t{0}, runs, handoff.hand([&](std::size_t r) {
      run(r);
    }));
    handoff.joined();
  } else if (runs == 1) {
    // Up to 32 entries are handled on the calling thread. With no entries there are no runs, and
    // an empty list is returned.
    run(0);
  }
  // Scanned in run order, so the error returned does not depend on which task finished first.
  for (std::optional<MemoryError>& failure : failed)
    if (failure) return std::unexpected(std::move(*failure));
  return macs;
}

Result<void, MemoryError> write_binding(sql::session::Connection& connection,
                                        std::int64_t region_id, const KeyedMacs& macs,
                                        std::int64_t atom_id, BindingWrite write) {
  // Both statements share this order: $1 to $3 identify the row, $4 and $5 are what it binds to. A
  // rebind leaves the identifying columns alone and creates no row if none matches.
  const Value params[] = {Value::integer(region_id), Value::text(macs.kind),
                          Value::text(macs.key_mac), Value::text(macs.request_mac),
                          Value::integer(atom_id)};
  return run_params(connection,
                    write == BindingWrite::Insert
                        ? "INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, "
                          "atom_id) VALUES ($1, $2, $3, $4, $5)"
                        : "UPDATE memory_idempotency SET request_mac = $4, atom_id = $5 WHERE "
                          "region_id = $1 AND kind = $2 AND key_mac = $3",
                    params);
}

}  // namespace orvanta::mem
