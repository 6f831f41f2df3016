// KeyedProbe: the rows a decorrelated subquery fetched, indexed by their key
// columns, answering which of them equal an outer row's key values.
//
// Layer: sql/select. Fetched rows hold the keys first (position j for key
// j), then the subquery's value. A match is named by an entry number, valid
// for row() and value(); the matches of one outer row come in fetched order.
// The common shape, one key whose fetched values are all INTEGER (or NULL),
// is kept as flat arrays sorted by key, with the values moved beside them
// (row() then no longer holds the value), so a probe reads contiguous memory;
// an outer key of another type (a REAL equal to an INTEGER, ...) goes to the
// general JoinKeyTable, built on first need.
// Every other shape uses that table from the start. NULL keys never match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/select/join/join_key_table.h"
#include "sql/value/sql_error.h"
#include "sql/value/step_poll.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// SQL equality of two non-NULL values under a key's collation; two INTEGERs
// (the common key) compared directly.
Result<bool, SqlError> keyed_values_equal(const Value& a, const Value& b, Collation collation);

class KeyedProbe {
 public:
  // `outer_keys`: outer row positions, one per key; `collations`: one per key.
  // `value_offset`: the fetched position of the value, when there is one.
  KeyedProbe(std::vector<std::size_t> outer_keys, std::vector<Collation> collations, std::vector<Row> rows,
             std::optional<std::size_t> value_offset);

  Result<void, SqlError> build(StepPoll& poll);

  // The flat form of one key straight from its INTEGER values (NULLs left
  // out), for a probe that reads only whether a key matches: each distinct
  // key is one entry, and row(entry) holds just that key.
  static KeyedProbe of_integer_keys(std::size_t outer_key, Collation collation, std::vector<std::int64_t> keys);

  // The entries whose keys equal the outer row's, in fetched order.
  Result<void, SqlError> matches(std::span<const Value> outer, StepPoll& poll, std::vector<std::size_t>& out);

  const Row& row(std::size_t entry) const { return rows_[flat_ ? order_[entry] : entry]; }
  const Value& value(std::size_t entry) const { return flat_ ? values_[entry] : rows_[entry][*value_offset_]; }

 private:
  Result<void, SqlError> build_table(StepPoll& poll);
  // The first flat entry whose key is not below `key` (size when none).
  std::size_t seek_flat(std::int64_t key);
  std::size_t cursor_ = 0;  // seek_flat's last answer
  // of_integer_keys: the one-key rows, made on the table's first need.
  bool rows_pending_ = false;

  std::vector<std::size_t> outer_keys_;
  std::vector<Collation> collations_;
  std::vector<Row> rows_;
  std::optional<std::size_t> value_offset_;
  JoinKeySpec spec_;
  JoinKeyTable table_;
  bool table_built_ = false;
  // The flat form: entries sorted by key (fetched order within a key).
  bool flat_ = false;
  std::vector<std::int64_t> distinct_keys_;  // ascending
  std::vector<std::uint32_t> starts_;         // per distinct key its first entry, then the entry count;
                                              // empty: one entry per distinct key, in key order
  std::vector<std::uint32_t> order_;          // per entry: its fetched row
  std::vector<Value> values_;                 // per entry, moved out of the rows (with a value offset)
  std::vector<std::uint32_t> entry_of_;  // per fetched row, for the table's answers in the flat form
};

}  // namespace orvanta::sql::select
