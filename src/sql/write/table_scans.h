// Scans of a table inside the write transaction that copy its live entries,
// for the UPDATE and DELETE paths that must know every target row before
// they change one.
//
// Layer: sql/write. Both scans see the transaction's own changes, test its
// cancel token per entry and charge its read budget per value; neither
// changes the tree or the transaction status. Overflow values are copied in
// full.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::write {

// One entry: its encoded primary key and its stored row value.
struct StoredEntry {
  Bytes key;
  Bytes value;
};
using StoredEntries = std::vector<StoredEntry>;

// A bound on the first primary-key value. Codes: 7 key < v and 9 key <= v
// (upper bounds: a failing entry ends the scan), 8 key > v and 10 key >= v
// (lower bounds: a failing entry is skipped); other codes always hold.
struct KeyBound {
  std::uint8_t op = 0;
  Value value;
};

enum class BoundTest : std::uint8_t { Holds = 0, Skip = 1, Stop = 2, Error = 3 };

// Tests the first value of an encoded primary key against the bounds, in
// order (cross-type order of Value::cmp_mixed); the first failing bound
// decides. With `integer_key` the key must start with the INTEGER code
// ("not an integer key" otherwise); else it is decoded as `key_columns`
// values. A decoding failure goes into `error` (replacing what was there) and
// answers Error.
BoundTest test_key_bounds(std::span<const std::uint8_t> key, bool integer_key,
                          std::size_t key_columns, std::span<const KeyBound> bounds,
                          std::optional<SqlError>& error);

// Appends every live entry of `table` in key order.
Result<void, SqlError> scan_table_write(WriteTxn& txn, std::string_view table, StoredEntries& out);

// What the range scan keeps per entry.
struct RangeScan {
  bool integer_key = false;
  std::size_t key_columns = 1;
  std::vector<KeyBound> bounds;
  std::optional<SqlError> error;  // a key the bound test could not decode; ends the scan
  bool keys_only = false;         // the entries keep empty values
  StoredEntries out;
};

// Appends the entries from the first key not less than `start` whose first
// key value passes the bounds, stopping at the first that fails an upper
// bound. A bound-test error ends the scan successfully, left in scan.error.
Result<void, SqlError> scan_table_range_write(WriteTxn& txn, std::string_view table,
                                              std::span<const std::uint8_t> start, RangeScan& scan);

}  // namespace orvanta::sql::write
