/*
 * Encodes and decodes the plaintext body of a sealed atom and walks the key chain that opens it. A
 * region row is first checked against its key store slot, which yields the wrapped region key and
 * from it the atom-wrap key. That key unwraps each atom's own key, whose derived content keys open
 * the blob for one atom id. The decrypted body is then split into views, and the unseal functions
 * copy or parse what they need while the plaintext buffer is still alive. Errors at any stage end
 * the chain and are returned to the caller.
 */
#include "mem/sealed/sealed_body.h"

#include <fmt/core.h>

#include <bit>
#include <cstring>

#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "mem/atoms/stored_columns.h"
#include "mem/regions/key_store_records.h"
#include "mem/regions/region_rows.h"
#include "sql/json/json_containment.h"
#include "sql/json/json_text.h"
#include "sql/value/utf8.h"

namespace orvanta::mem {
namespace {

MemoryError truncated() { return invalid("sealed atom blob is truncated"); }

// Assembles the value by shifts, so neither the host's byte order nor the alignment of the bytes
// matters: 01 02 00 00 reads as 513. The caller must already have checked that four bytes exist at
// the offset.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<WrappedKey, MemoryError> check_region_key_binding(DatabaseCore& core,
                                                         std::string_view region_name,
                                                         const RegionRow& row) {
  auto forgotten = [&] { return MemoryError::RegionForgotten{std::string(region_name)}; };
  // Slot and generation are needed together; with either one absent the region counts as forgotten
  // and the key store is not read.
  if (!row.rsk_slot || !row.rsk_gen) return std::unexpected(forgotten());
  SlotReadResult record = core.read_region_slot(*row.rsk_slot);
  // A missing store file is picked out before the slot is judged, so that the error can name the
  // store path and the region. Other read failures go on to judge_bound_slot inside the record.
  if (!record && is_missing_file(record.error()))
    return std::unexpected(
        region_key_store_missing(region_store_path(core.key_file_path()), region_name));
  switch (ORV_TRY(judge_bound_slot(record, static_cast<std::uint64_t>(row.id), *row.rsk_gen))) {
    case BoundSlot::Keyed:
      // Keyed must imply that a record was read, because the result is dereferenced here without
      // another check.
      return record->wrapped_key;
    case BoundSlot::Erased:
      return std::unexpected(forgotten());
    case BoundSlot::NotThisStore:
      // Leaves the switch for the error below, which names the store path, the slot and the
      // generation the row expects.
      break;
  }
  return std::unexpected(store_behind_rows(
      "region key store", region_store_path(core.key_file_path()), "slot", *row.rsk_slot, record,
      fmt::format("region '{}'", region_name), *row.rsk_gen));
}

Result<SecretKey32, MemoryError> open_region_content_key(DatabaseCore& core,
                                                         std::string_view region_name,
                                                         const RegionRow& row) {
  // The binding is checked on each call before any key is unwrapped, so a forgotten region fails
  // here and no region key is ever in memory for it.
  WrappedKey wrapped = ORV_TRY(check_region_key_binding(core, region_name, row));
  // The region key is wiped by its own destructor right after the derivation.
  SecretKey32 region_key = ORV_TRY(core.unwrap_region_key(wrapped));
  return derive_atom_wrap_key(region_key.span());
}

// Walks the layout front to back, checking that each length field lies inside the body before
// reading it. For dim 2, text "hi" and payload "{}", the embedding ends at 10, the text fills 14
// to 16, the payload length sits at 16 and the payload ends at 22, which must equal the body's
// size. The result holds views, so it must not outlive the body's buffer.
Result<SealedAtomBody, MemoryError> decode_sealed_body(std::span<const std::uint8_t> body) {
  // Every offset is computed in 64 bits: dim < 2^16 and T, P < 2^32, so no
  // sum below can overflow.
  const std::uint64_t len = body.size();
  if (len < 2) return std::unexpected(truncated());
  SealedAtomBody out;
  out.dim = static_cast<std::uint16_t>(body[0] | body[1] << 8);
  const std::uint64_t embedding_end = 2 + 4 * std::uint64_t{out.dim};
  if (len < embedding_end) return std::unexpected(truncated());
  if (len < embedding_end + 4) return std::unexpected(truncated());
  const std::uint64_t text_len = read_u32(body, embedding_end);
  const std::uint64_t text_end = embedding_end + 4 + text_len;
  if (len < text_end) return std::unexpected(truncated());
  if (len < text_end + 4) return std::unexpected(truncated());
  const std::uint64_t payload_len = read_u32(body, text_end);
  const std::uint64_t payload_end = text_end + 4 + payload_len;
  if (payload_end > len) return std::unexpected(truncated());
  // An exact end is required, so a given set of sections has just one accepted length.
  if (payload_end != len) return std::unexpected(invalid("sealed atom blob has trailing bytes"));
  out.embedding = body.subspan(2, embedding_end - 2);
  out.text = body.subspan(embedding_end + 4, text_len);
  out.payload = body.subspan(text_end + 4, payload_len);
  return out;
}

SecretBuffer encode_sealed_body(std::span<const float> embedding, std::string_view text,
                                std::string_view payload_json) {
  // The fixed 10 bytes are the 2-byte dim and the two 4-byte lengths. The size has to match the
  // writes below exactly, as nothing there checks bounds; two components with "hi" and "{}" take
  // 10 + 8 + 2 + 2 = 22 bytes.
  SecretBuffer body(10 + 4 * embedding.size() + text.size() + payload_json.size());
  std::uint8_t* out = body.data();
  out[0] = static_cast<std::uint8_t>(embedding.size());
  out[1] = static_cast<std::uint8_t>(embedding.size() >> 8);
  out += 2;
  for (float component : embedding) {
    // The bit pattern is stored unchanged, so vector_from_bytes gives back the same float,
    // negative zero included.
    put_u32(out, std::bit_cast<std::uint32_t>(component));
    out += 4;
  }
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += 4;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out += text.size();
  put_u32(out, static_cast<std::uint32_t>(payload_json.size()));
  out += 4;
  if (!payload_json.empty()) std::memcpy(out, payload_json.data(), payload_json.size());
  return body;
}

namespace {

// The body's sections with the text checked; the payload is checked by
// whoever reads it (parsing it checks it on the way).
Result<SealedAtomBody, MemoryError> decode_text_checked(std::span<const std::uint8_t> body) {
  SealedAtomBody sections = ORV_TRY(decode_sealed_body(body));
  if (!sql::is_valid_utf8(sections.text))
    return std::unexpected(invalid("sealed text is not valid UTF-8"));
  return sections;
}

}  // namespace

Result<SealedAtomBody, MemoryError> decode_checked_body(std::span<const std::uint8_t> body) {
  SealedAtomBody sections = ORV_TRY(decode_text_checked(body));
  // Needed here because unseal_vector hands the payload on as text without parsing it, so no JSON
  // reader would catch bad bytes.
  if (!sql::is_valid_utf8(sections.payload))
    return std::unexpected(invalid("sealed payload is not valid UTF-8"));
  return sections;
}

WipingVector<float> vector_from_bytes(std::span<const std::uint8_t> embedding) {
  // The count comes from the byte length; decode_sealed_body makes that dim x 4, so no bytes are
  // left over.
  WipingVector<float> vector(embedding.size() / 4);
  for (std::size_t i = 0; i < vector.size(); ++i)
    vector[i] = std::bit_cast<float>(read_u32(embedding, 4 * i));
  return vector;
}

Result<UnsealedVector, MemoryError> unseal_vector(std::span<const std::uint8_t> body) {
  const SealedAtomBody sections = ORV_TRY(decode_checked_body(body));
  UnsealedVector out;
  out.vector = vector_from_bytes(sections.embedding);
  out.text.assign(as_chars(sections.text));
  out.payload_text.assign(as_chars(sections.payload));
  return out;
}

namespace {

// The content keys of an unwrapped atom key; the atom key is zeroed as soon
// as they are derived.
Result<KeyMaterial64, MemoryError> content_keys_of(Result<SecretKey32, StorageError> atom_key) {
  if (!atom_key) return std::unexpected(MemoryError(std::move(atom_key).error()));
  const KeyMaterial64 content_keys = region_content_keys(atom_key->span());
  secure_zero(atom_key->data(), atom_key->size());
  return content_keys;
}

// Opens the blob under the atom key's content keys.
Result<SecretBuffer, MemoryError> open_with_atom_key(Result<SecretKey32, StorageError> atom_key,
                                                     std::int64_t atom_id,
                                                     std::span<const std::uint8_t> sealed) {
  // The atom id takes part in opening the blob, so a blob placed in another atom's row does not
  // open.
  const KeyMaterial64 content_keys = ORV_TRY(content_keys_of(std::move(atom_key)));
  return ORV_TRY(open_content(content_keys, static_cast<std::uint64_t>(atom_id), sealed));
}

// Decodes a decrypted body: the text is its one copy out, and the payload is
// read from it straight into the tree.
Result<UnsealedContent, MemoryError> decode_unsealed(const SecretBuffer& plaintext) {
  SealedAtomBody body = ORV_TRY(decode_text_checked(plaintext.span()));
  UnsealedContent content;
  // Copied before the payload is parsed; if parsing fails, the destructor of content wipes this
  // copy.
  content.text.assign(as_chars(body.text));
  // The JSON reader accepts only well-formed UTF-8 (a byte above 0x7F is
  // legal only inside a string, where every sequence is checked as
  // is_valid_utf8 checks it), so a parsed payload needs no second pass; the
  // separate check runs only to name a refused payload's fault.
  sql::CancelPoll no_poll;
  Result<sql::JsonValue, sql::SqlError> payload =
      sql::json_parse_text(as_chars(body.payload), no_poll);
  if (!payload) {
    if (!sql::is_valid_utf8(body.payload))
      return std::unexpected(invalid("sealed payload is not valid UTF-8"));
    return std::unexpected(invalid(
        fmt::format("sealed payload is invalid JSON: {}", json_parse_message(payload.error()))));
  }
  content.payload = std::move(*payload);
  return content;
}

}  // namespace

Result<KeyMaterial64, MemoryError> atom_content_keys(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key) {
  return content_keys_of(unwrap_key(atom_wrap_key, wrapped_atom_key));
}

Result<SecretBuffer, MemoryError> open_atom_body(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed) {
  return open_with_atom_key(unwrap_key(atom_wrap_key, wrapped_atom_key), atom_id, sealed);
}

Result<UnsealedContent, MemoryError> unseal_atom_row(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed) {
  // The plaintext stays in its wiping buffer until decoding is done, because the decoder works on
  // views into it.
  const SecretBuffer plaintext =
      ORV_TRY(open_atom_body(atom_wrap_key, wrapped_atom_key, atom_id, sealed));
  return decode_unsealed(plaintext);
}

Result<UnsealedContent, MemoryError> unseal_atom_row(
    KeyUnwrapper& atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed) {
  const SecretBuffer plaintext =
      ORV_TRY(open_with_atom_key(atom_wrap_key.unwrap(wrapped_atom_key), atom_id, sealed));
  return decode_unsealed(plaintext);
}

Result<OpenedSealedRow, MemoryError> open_sealed_row(
    KeyUnwrapper& atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const std::uint8_t> sealed) {
  const SecretBuffer plaintext =
      ORV_TRY(open_with_atom_key(atom_wrap_key.unwrap(wrapped_atom_key), atom_id, sealed));
  // Decoding the content first means that bad text or JSON is reported before any vector is built.
  OpenedSealedRow opened{.vector = {}, .content = ORV_TRY(decode_unsealed(plaintext))};
  // The sections are split a second time because decode_unsealed keeps just text and payload. This
  // repeats no decryption and no UTF-8 check, and the vector is copied out before plaintext is
  // released.
  const SealedAtomBody sections = ORV_TRY(decode_sealed_body(plaintext.span()));
  opened.vector = vector_from_bytes(sections.embedding);
  return opened;
}

bool json_contains(const sql::JsonValue& document, const sql::JsonValue& filter) {
  // Without a cancel flag the tree comparison cannot fail.
  sql::CancelPoll no_poll;
  Result<bool, sql::SqlError> contained = sql::json_contains(document, filter, no_poll);
  // A failed comparison would count as no match, and the value is read only once it is known to be
  // there.
  return contained.has_value() && *contained;
}

}  // namespace orvanta::mem
