// Strict decoders of the memory engine's stored columns: one SQL value in,
// one engine value out, or MemoryError::Invalid with a fixed message that
// shows the offending value in its diagnostic form (Integer(5), Text("x")).
// Every read path uses these, so a bad stored value reads the same
// everywhere.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
class JsonObject;
}

namespace orvanta::mem {

// INTEGER -> its value; "expected integer, got {}".
Result<std::int64_t, MemoryError> expect_integer(const sql::Value& value);
// TEXT -> a view into the value; "expected text, got {}".
Result<std::string_view, MemoryError> expect_text(const sql::Value& value);
// BLOB -> a view of its bytes; "expected blob, got {}".
Result<std::span<const std::uint8_t>, MemoryError> expect_blob(const sql::Value& value);
// NULL -> JSON null; TEXT -> parsed (nesting limited); JSONB -> decoded
// (the same tree); "stored payload has unexpected type: {}" / "stored
// payload is invalid JSON: {}".
Result<sql::JsonValue, MemoryError> decode_stored_payload(const sql::Value& value);
// NULL -> ""; TEXT -> a copy; "stored text has unexpected type: {}".
Result<std::string, MemoryError> decode_stored_text(const sql::Value& value);
// The same as a view into the value.
Result<std::string_view, MemoryError> stored_text_view(const sql::Value& value);
// NULL -> 0; INTEGER -> nearest f32; a REAL that stays finite as f32 ->
// narrowed; "stored number has unexpected type: {}" / "stored number is
// outside the finite f32 range: {}" (plain decimal, NaN, inf, -inf).
Result<float, MemoryError> decode_stored_f32(const sql::Value& value);
// NULL -> none; otherwise as decode_stored_f32 (the distance column).
Result<std::optional<float>, MemoryError> decode_nullable_f32(const sql::Value& value);
// NULL -> 0; INTEGER or TIMESTAMP -> microseconds.
Result<std::int64_t, MemoryError> decode_stored_timestamp(const sql::Value& value);
// NULL -> none; INTEGER or TIMESTAMP -> microseconds.
Result<std::optional<std::int64_t>, MemoryError> decode_nullable_timestamp(const sql::Value& value);
// INTEGER 0 or 1; "stored boolean must be INTEGER 0 or 1, got {}".
Result<bool, MemoryError> decode_stored_flag(const sql::Value& value);
// INTEGER 0 or 1 of a named column; "stored {} must be INTEGER 0 or 1, got {}".
Result<bool, MemoryError> expect_flag(const sql::Value& value, std::string_view column);
// "cosine", "l2", "inner" exactly; "unknown stored metric '{}'".
Result<EmbeddingMetric, MemoryError> parse_stored_metric(std::string_view text);
// Region metadata as a JSON object: none -> empty; "memory region metadata
// must be a JSON object" / "memory region metadata is malformed JSON: {}".
Result<sql::JsonObject, MemoryError> parse_region_metadata(std::optional<std::string_view> text);

// One row of the plaintext fetch query (id, kind, payload, text_content, score, confidence, immutable, created_at, expires_at),
// charged to the Rows budget once kind, payload and text are decoded. A
// refused charge wipes what was decoded. "unexpected fetched row shape" for
// fewer than 9 values.
Result<UnsealedAtom, MemoryError> decode_atom_row(std::span<const sql::Value> row);
// The same into `atom`, whose text fields are assigned (their memory
// reused); a failure wipes it.
Result<void, MemoryError> decode_atom_row_into(std::span<const sql::Value> row, UnsealedAtom& atom);
// The cells of such a row other than the payload, as decode_atom_row reads
// them.
struct AtomRowCells {
  std::int64_t id = 0;
  float importance = 0;
  float confidence = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
};
// decode_atom_row's checks in its order: the row's shape, the kind, then
// `payload` (Result<void, MemoryError>(const sql::Value&)) on the payload
// cell, the text, then `charge` (Result<void, MemoryError>(std::string_view
// kind, std::string_view text)), then the other cells. A reader that decodes
// only part of the payload passes its own two steps.
template <class Payload, class Charge>
Result<AtomRowCells, MemoryError> read_atom_row(std::span<const sql::Value> row, Payload&& payload,
                                                Charge&& charge) {
  if (row.size() < 9) return std::unexpected(invalid("unexpected fetched row shape"));
  const std::string_view kind = ORV_TRY(expect_text(row[1]));
  ORV_CHECK(payload(row[2]));
  const std::string_view text = ORV_TRY(stored_text_view(row[3]));
  ORV_CHECK(charge(kind, text));
  AtomRowCells cells;
  cells.id = ORV_TRY(expect_integer(row[0]));
  cells.importance = ORV_TRY(decode_stored_f32(row[4]));
  cells.confidence = ORV_TRY(decode_stored_f32(row[5]));
  cells.created_at = ORV_TRY(decode_stored_timestamp(row[7]));
  cells.expires_at = ORV_TRY(decode_nullable_timestamp(row[8]));
  cells.immutable = ORV_TRY(decode_stored_flag(row[6]));
  return cells;
}
// Frees a row once it is decoded, its values and its storage: a read that
// decodes a whole result hands each row's memory back before the next
// atom's is taken, so the allocator reuses it instead of growing the heap.
inline void release_row(sql::Row& row) { sql::Row().swap(row); }
// The select list of that query.
inline constexpr std::string_view kPlainAtomColumns =
    "id, kind, payload, text_content, score, confidence, immutable, created_at, expires_at";

// The message of a JSON parse failure, without the SQL layer's prefix.
std::string json_parse_message(const sql::SqlError& error);

}  // namespace orvanta::mem
