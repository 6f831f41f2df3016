// The terms of a value in an inverted index: full-text lexemes with their
// positions, and the keys of a JSON value in a GIN index.
//
// Layer: sql (encoding). An inverted index holds one entry per term of a
// row's indexed value: key = term bytes, 0x1F, the row's encoded primary key;
// value = the term's value bytes. The same functions serve index builds, row
// upkeep and the planner's look-up terms, so documents and queries agree.
//
// Full-text terms: the distinct lexemes in byte order, each with its
// positions as u16 little-endian words ordered by position then weight
// (the order a stored tsvector keeps), without repeats. TEXT is tokenised
// under the index's configuration (0 simple, 1 english) with positions capped
// at 16,383 like a tsvector's; a TSVECTOR gives its stored lexemes and
// position words (weights kept).
//
// GIN keys, sorted by bytes without repeats. jsonb_ops: 0x01 + member name
// (an object has the member), 0x02 + name + 0x00 + scalar text (the member
// has this scalar value), 0x03 + scalar text (an array has this scalar
// element). jsonb_path_ops: a u32 little-endian hash of the path of member
// names down to a scalar and of the scalar; arrays do not change the path and
// numbers hash by value, so 1 and 1.0 give one key. The hash is part of the
// file format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// (term bytes, entry value bytes), in term order.
using InvertedTerms = std::vector<std::pair<std::string, std::string>>;

// The terms of `value` under an index kind and its parameter byte; NULL and
// an ANN or B-tree kind give none. Polls `cancel` (may be null) along the way.
Result<InvertedTerms, SqlError> inverted_index_terms(const Value& value, IndexKind kind,
                                                     const CancelFlag* cancel);

// The GIN keys of a JSON or JSONB value under an operator class.
Result<std::vector<std::string>, SqlError> gin_index_keys(const Value& value, GinOpclass opclass,
                                                          const CancelFlag* cancel);

// The 64-bit byte hash behind jsonb_path_ops keys (stored format).
std::uint64_t byte_hash(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::sql
