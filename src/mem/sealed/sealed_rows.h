// Reading an encrypted region's rows opened: the scan behind a rebuild of
// the region's sealed ANN cache and the exact ranking of atoms newer than
// that cache.
//
// Layer: mem. Every decrypted part (kind, vector, text, payload) lives in a
// wiping buffer and is zeroed when the row is released, on error paths too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/wiping_vector.h"
#include "crypto/secret_key.h"
#include "mem/atoms/atom_keys.h"
#include "mem/memory_error.h"
#include "mem/sealed/sealed_body.h"

namespace orvanta {
class DatabaseCore;
class KeyUnwrapper;
}  // namespace orvanta
namespace orvanta::sql {
class Value;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class SealedFingerprintFeed;

// The stored columns of one sealed row, in the order every sealed scan
// selects them; key_slot and key_gen are columns 8 and 9.
inline constexpr std::string_view kSealedRowColumns =
    "id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen";

// One key-live row, opened.
struct SealedRow {
  std::int64_t id = 0;
  AtomKeyRef key;  // the key_slot and key_gen the row names
  std::string kind;
  WipingVector<float> vector;
  UnsealedContent content;  // text and payload
  float score = 0;
  float confidence = 0;
  std::int64_t created_at = 0;
  bool immutable = false;
  std::optional<std::int64_t> expires_at;

  SealedRow() = default;
  SealedRow(SealedRow&&) noexcept = default;
  SealedRow& operator=(SealedRow&&) = delete;
  SealedRow(const SealedRow&) = delete;
  ~SealedRow() { wipe_string(kind); }
};

// The plain columns of a sealed row (everything but the body), decoded in
// the order score, confidence, created_at, immutable, expires_at, kind.
struct SealedRowColumns {
  std::int64_t id = 0;
  std::string_view kind;
  std::span<const std::uint8_t> sealed;
  float score = 0;
  float confidence = 0;
  std::int64_t created_at = 0;
  bool immutable = false;
  std::optional<std::int64_t> expires_at;
};
Result<SealedRowColumns, MemoryError> decode_sealed_row_columns(std::span<const sql::Value> row);

// Every key-live row of the region in ascending id order, opened; with
// `after_id` only the rows above it. A region whose atom table does not
// exist has no rows. Cancellation is tested before each row. The rows are
// read to be ranked, as a build reads them, outside the caller's read
// budgets (UnchargedReadsScope): a recall is charged for the window it keeps
// when that is materialized, whichever road ranked it.
Result<std::vector<SealedRow>, MemoryError> load_sealed_rows(
    sql::session::Connection& connection, DatabaseCore& core, KeyView atom_wrap_key,
    std::string_view atom_table, std::int64_t region_id, std::optional<std::int64_t> after_id,
    const CancelTokenRef& cancel);

// One chunk of that scan: the key-live rows among the first `limit` rows
// above `after_id`, and the largest id read (none when no row was read).
// Every row read, key-dead ones too, is fed to `fingerprint`.
struct SealedRowChunk {
  std::vector<SealedRow> rows;
  std::optional<std::int64_t> last_read;
};
Result<SealedRowChunk, MemoryError> load_sealed_row_chunk(
    sql::session::Connection& connection, DatabaseCore& core, KeyView atom_wrap_key,
    std::string_view atom_table, std::int64_t region_id, std::optional<std::int64_t> after_id,
    std::uint64_t limit, SealedFingerprintFeed& fingerprint, const CancelTokenRef& cancel);

}  // namespace orvanta::mem
