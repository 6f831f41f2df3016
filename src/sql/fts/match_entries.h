// A decoded document as the matcher and the rankers read it, and the look-up
// of where a query lexeme occurs.
//
// Layer: sql (fts), internal to matching and ranking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/fts/fts_common.h"
#include "sql/fts/tsquery.h"

namespace orvanta::sql::fts {

struct MatchEntry {
  std::string lexeme;
  std::vector<std::uint16_t> positions;  // stored values, by position then weight
};

struct MatchDocument {
  std::vector<MatchEntry> entries;  // in stored order: ascending bytes
  bool position_overflow = false;
};

// Reads every record of a stored tsvector, polling once per record.
Result<MatchDocument, SqlError> read_match_document(std::span<const std::uint8_t> tsvector, StepPoll& poll);

// The stored positions at which a Lexeme node occurs: those of the equal
// entry, or with a prefix those of every entry beginning with the text
// (sorted by position, then weight, without repeats); only those that pass
// the weight mask.
Result<std::vector<std::uint16_t>, SqlError> lexeme_positions(const std::vector<MatchEntry>& entries,
                                                              const TsQueryNode& lexeme, StepPoll& poll);

}  // namespace orvanta::sql::fts
