/*
 * Turns one positional SQL row into a move-only candidate, passing each column through a checked
 * decoder and stopping at the first failure.
 */
#include "mem/recall/recall_rows.h"

#include "mem/atoms/stored_columns.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mem {

Result<RecallCandidate, MemoryError> decode_recall_row(std::span<const sql::Value> row) {
  // Tested before any indexing: row[10] is the highest index read, so eleven values are the least
  // that stay in bounds. Extra values are ignored.
  if (row.size() < 11) return std::unexpected(invalid("unexpected recall row shape"));
  RecallCandidate candidate;  // wipes what it holds on every exit
  candidate.id = ORV_TRY(expect_integer(row[0]));
  candidate.kind = std::string(ORV_TRY(expect_text(row[1])));
  candidate.importance = ORV_TRY(decode_stored_f32(row[4]));
  candidate.confidence = ORV_TRY(decode_stored_f32(row[5]));
  candidate.created_at = ORV_TRY(decode_stored_timestamp(row[6]));
  candidate.expires_at = ORV_TRY(decode_nullable_timestamp(row[7]));
  candidate.distance = ORV_TRY(decode_nullable_f32(row[8]));
  candidate.keyword = ORV_TRY(decode_stored_f32(row[9]));
  candidate.immutable = ORV_TRY(decode_stored_flag(row[10]));
  candidate.payload = ORV_TRY(decode_stored_payload(row[2]));
  candidate.text = ORV_TRY(decode_stored_text(row[3]));
  // Comes last because the charge needs the decoded sizes; a refused charge returns its error in
  // place of the candidate.
  ORV_TRY(read_limits::charge_atom(BudgetStack::Rows, candidate.kind.size(), candidate.text.size(),
                                   candidate.payload));
  return candidate;
}

}  // namespace orvanta::mem
