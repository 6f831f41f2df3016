// Posting collectors: the entries of one lexeme of a full-text index turned
// into in-memory lists, without reading a table row.
//
// Layer: sql/plan. An entry's key is the lexeme, the byte 0x1F and the row's
// encoded primary key; its value the lexeme's position words in that row
// (u16 little-endian, bits 0-13 the position, 14-15 the weight; a trailing
// odd byte is ignored). All entries of one lexeme are contiguous under the
// prefix lexeme + 0x1F and ordered by encoded primary key, so each collector
// is one range walk that stops at the first key outside the prefix.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::plan {

using PositionWords = std::vector<std::uint16_t>;

// One lexeme's postings by integer doc id, in column form: document i's
// positions are positions[offsets[i] .. offsets[i + 1]].
struct Postings {
  std::vector<std::int64_t> doc_ids;
  std::vector<std::uint32_t> offsets{0};
  PositionWords positions;

  std::size_t size() const noexcept { return doc_ids.size(); }
  std::span<const std::uint16_t> slice(std::size_t i) const {
    return {positions.data() + offsets[i], positions.data() + offsets[i + 1]};
  }
};

// The prefix of a lexeme's entries: its bytes and 0x1F.
KeyBuffer lexeme_prefix(std::string_view lexeme);

// The encoded primary keys of the lexeme's entries.
Result<void, SqlError> scan_term_keys(EntrySource& source, std::string_view tree, const KeyBuffer& prefix,
                                      const CancelFlag* cancel, std::vector<KeyBuffer>& out);
// The encoded primary keys with their position words.
Result<void, SqlError> scan_term_key_positions(EntrySource& source, std::string_view tree,
                                               const KeyBuffer& prefix, const CancelFlag* cancel,
                                               std::vector<std::pair<KeyBuffer, PositionWords>>& out);
// The doc ids of a one-column INTEGER primary key, ascending; a key of
// another form fails with "not an integer key".
Result<void, SqlError> scan_term_doc_ids(EntrySource& source, std::string_view tree, const KeyBuffer& prefix,
                                         const CancelFlag* cancel, std::vector<std::int64_t>& out);
// The doc ids (a one-column INTEGER primary key) with their position words; a
// key of another form fails with "not an integer key".
Result<void, SqlError> scan_term_postings(EntrySource& source, std::string_view tree, const KeyBuffer& prefix,
                                          const CancelFlag* cancel, Postings& out);

}  // namespace orvanta::sql::plan
