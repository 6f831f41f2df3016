// The row-level writes of the SQL layer into a table tree of the write
// transaction.
//
// Layer: sql/write. Rows of INSERT never overwrite a stored row: a key that
// already holds a live entry is reported and that entry stays as it was.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/write/table_scans.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::write {

// The transaction's status as an error unless it is usable (Interrupted,
// TxnIdExhausted or TransactionFailed), then Interrupted when its token is
// tripped.
Result<void, SqlError> check_writable(const WriteTxn& txn);

// Stores `value` under `key` in `table` when the key holds no live entry.
// True: a new entry was written. False: the key was taken; the stored entry
// and its overflow chain are untouched and nothing of `value` remains (a chain
// staged for it is freed again). Storage errors (KeyTooLarge over 2048 bytes,
// ValueTooLarge over 1 GiB, a transaction no longer usable, cancellation)
// come back wrapped in SqlError::Storage.
Result<bool, SqlError> write_table_row(WriteTxn& txn, std::string_view table,
                                       std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value);

// Writes new values under keys already in `table`, for rows whose encoding
// changed (`entries` in ascending key order, as the scans give them). An entry
// whose key holds no live row is not written but still counted; the result is
// the number of entries given. An empty list returns 0 without any check.
// Otherwise the transaction must be usable and its token untripped; the size
// limits are those of write_table_row; a replaced value's overflow chain is
// freed. A failure after a value was replaced marks the transaction (as every
// table write does).
Result<std::uint64_t, SqlError> update_table_row(WriteTxn& txn, std::string_view table,
                                                 const StoredEntries& entries);

// Rewrites the live row under `key` in one descent of `table`: `rewrite` gets
// the stored value (an overflow value read whole) and leaves the new value in
// it; the new value is then stored at the position found (a replaced
// overflow chain is freed). False, and nothing written, when the key holds no
// live row. Checks and limits are those of update_table_row; `rewrite` must
// not touch the tree. A failure of the write marks the transaction.
class RowRewrite {
 public:
  virtual ~RowRewrite() = default;
  virtual Result<void, SqlError> rewrite(Bytes& value) = 0;
};
Result<bool, SqlError> rewrite_table_row(WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key,
                                         RowRewrite& rewrite);

// What the row step of update_rows_in_place did with one entry.
enum class InPlaceStep : std::uint8_t { Unchanged = 0, Rewritten = 1, Stop = 2 };

class InPlaceRow {
 public:
  virtual ~InPlaceRow() = default;
  // Gets the entry's key and a copy of its stored value. Rewritten: `value`
  // holds the new row value (written in place when its length is unchanged,
  // else afterwards by update_table_row); Stop: the key lies past the range
  // and the walk ends.
  virtual Result<InPlaceStep, SqlError> row(std::span<const std::uint8_t> key, Bytes& value) = 0;
};

// Walks `table` from the first key not less than `start` and lets `step`
// rewrite each live row; inline values keep their cell and are overwritten
// inside their (copied-on-write) leaf page during the walk. Returns the number
// of rows rewritten. The transaction must be usable and its token untripped;
// once the walk has changed a row, a failure marks the transaction (rows
// already rewritten stay so).
Result<std::uint64_t, SqlError> update_rows_in_place(WriteTxn& txn, std::string_view table,
                                                     std::span<const std::uint8_t> start, InPlaceRow& step);

}  // namespace orvanta::sql::write
