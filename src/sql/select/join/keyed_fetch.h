// fetch_join_rows_by_key: the rows of a joined base table that an equality on
// its INTEGER primary key can reach from the rows joined so far, read by one
// key lookup per distinct key value instead of a walk of the whole table.
//
// Layer: sql/select. The rows come back in primary-key order, shaped as
// collect_table_rows_planned shapes them, and are a superset of the rows that
// can match: handed to hash_join in place of the whole table they give the
// same joined rows in the same order for INNER, CROSS and LEFT joins (no
// unmatched right row is ever emitted there). Left key values are mapped to
// the keys `=` can equal: an INTEGER to itself, an integral REAL below 2^53
// in magnitude to that integer, a fractional one to none, NULL to none; any
// other value (TEXT, a larger REAL, ...) declines, and the caller walks the
// table. It also declines when the distinct keys are not few against the
// table's stored entry count, where the walk is cheaper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
class TableSchema;
}
namespace orvanta::sql::plan {
class EntrySource;
}

namespace orvanta::sql::select {

struct JoinKeySpec;

// Test switch: when off, joined tables are always walked whole. Process-wide;
// on by default.
void set_keyed_join_fetch_enabled(bool on) noexcept;
// How many joined tables were read by key lookups in this process, so tests
// can tell the roads apart.
std::size_t keyed_join_fetch_count() noexcept;

// The lookups one fetch made: every key it looked up, ascending, and the key
// of each row it returned, in their order. A later fetch of the same table
// and columns from the same source takes what the two share from here
// instead of descending the tree again (a self-join's second alias reaches
// mostly rows the first one read).
struct KeyedLookups {
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> row_keys;
  std::span<const Row> rows;  // the rows the fetch returned, set by its caller
};

struct KeyedFetchInput {
  plan::EntrySource* source = nullptr;
  const TableSchema* table = nullptr;   // the joined (right) base table
  frontend::JoinType kind = frontend::JoinType::Inner;
  const JoinKeySpec* keys = nullptr;    // the join's key pairs
  std::span<const Row> left;            // the rows joined so far
  std::span<const std::size_t> needed;  // table positions to decode, ascending
  const CancelFlag* cancel = nullptr;
  std::size_t row_capacity = 0;
  const KeyedLookups* earlier = nullptr;  // same table, columns and source
  KeyedLookups* made = nullptr;           // where to record this fetch's lookups
};

// Whether one of the join's key pairs is on the table's one-column INTEGER
// primary key, the pair the lookups follow.
bool keyed_fetch_pair(const TableSchema& table, const JoinKeySpec& keys);

// Whether a join with `left_rows` rows on its left may be served this way:
// the kind, the key pair on the primary key and the sizes allow it (the left
// key values are not looked at).
bool keyed_fetch_applies(plan::EntrySource& source, const TableSchema& table,
                         frontend::JoinType kind, const JoinKeySpec& keys,
                         std::uint64_t left_rows);

// The reachable rows, or none when the join is not served this way.
Result<std::optional<std::vector<Row>>, SqlError> fetch_join_rows_by_key(const KeyedFetchInput& in);

}  // namespace orvanta::sql::select
