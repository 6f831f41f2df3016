// The row of the plaintext recall candidate statement, decoded into a
// candidate. Its eleven columns, in order: id, kind, CAST(payload AS TEXT),
// text_content, score, confidence, created_at, expires_at, the distance to
// the query vector, the keyword score slot, immutable.
//
// Layer: mem.
#pragma once

#include <span>

#include "common/result.h"
#include "mem/memory_error.h"
#include "mem/recall/recall_records.h"
#include "sql/value/value.h"

namespace orvanta::mem {

// "unexpected recall row shape" for fewer than eleven values; the stored
// column decoders' messages otherwise. The candidate is charged to the row
// budget; a refusal (or any failure) wipes what was decoded.
Result<RecallCandidate, MemoryError> decode_recall_row(std::span<const sql::Value> row);

}  // namespace orvanta::mem
