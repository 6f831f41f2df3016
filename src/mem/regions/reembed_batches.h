// The pieces the re-embedding driver walks a region with: batches of the
// stored texts (opened from the sealed bodies on an encrypted region) in id
// order after a done-through id, the atoms' key records read again before
// their blobs are rewritten, and the re-sealing of an atom with its new
// vector under its unchanged key.
//
// Layer: mem. Texts and payloads read here are plaintext: every buffer
// holding them is overwritten with zeros when released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/wiping_string.h"
#include "crypto/key_wrap.h"
#include "crypto/secret_key.h"
#include "mem/atoms/atom_keys.h"
#include "mem/memory_error.h"
#include "mem/plaintext_wipe.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// The rows one batch reads at most.
inline constexpr std::size_t kReembedBatch = 256;

// One atom to re-embed.
struct ReembedItem {
  std::string text;
  std::optional<WipingString> payload;  // compact JSON text; sealed regions only
  std::int64_t id = 0;

  ReembedItem() = default;
  ReembedItem(ReembedItem&&) noexcept = default;
  ReembedItem& operator=(ReembedItem&&) = delete;
  ReembedItem(const ReembedItem&) = delete;
  ~ReembedItem() { wipe_string(text); }
};

struct ReembedBatch {
  bool rows_seen = false;        // the query returned at least one row
  std::int64_t done_through = 0;  // the last row's id; meaningful when rows were seen
  std::vector<ReembedItem> items;
  std::uint64_t skipped = 0;  // rows without text to embed
};

// The next batch of the region's atoms after `done_through`, in id order:
// sealed rows opened under `atom_wrap_key` when it is given (an atom whose
// key was erased is passed over), plaintext rows otherwise.
Result<ReembedBatch, MemoryError> reembed_sealed_batch(DatabaseCore& core,
                                                       sql::session::Connection& connection,
                                                       std::string_view atom_table,
                                                       std::int64_t region_id,
                                                       std::optional<KeyView> atom_wrap_key,
                                                       std::int64_t done_through,
                                                       const CancelTokenRef& cancel);

// The live key records of the region's atoms among `ids`, by atom id.
Result<std::unordered_map<std::int64_t, AtomKeyEntry>, MemoryError> reembed_key_rows(
    DatabaseCore& core, sql::session::Connection& connection, std::string_view atom_table,
    std::int64_t region_id, std::span<const std::int64_t> ids);

// The atom's new sealed blob: body (new vector, text, payload) sealed under
// the atom's own key, bound to its id, with a fresh IV. The key's slot and
// generation stay as they are. The vector has the region's dimension (the
// driver checks every new vector before it reseals).
Result<std::vector<std::uint8_t>, MemoryError> reseal_atom(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const float> vector, std::string_view text,
    std::string_view payload_json);

}  // namespace orvanta::mem
