#include "sql/write/row_writer.h"

#include "txn/write_txn.h"

namespace orvanta::sql::write {

Result<bool, SqlError> write_table_row(WriteTxn& txn, std::string_view table,
                                       std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value) {
  // insert_if_absent checks the status, the token and both size limits before
  // it opens the table, stages an overflow value, inserts only over an absent
  // key or a tombstone, frees the staged chain of a refused value, and marks
  // the transaction when a change fails midway.
  auto existing = txn.insert_if_absent(table, key, value);
  if (!existing) return std::unexpected(SqlError(std::move(existing).error()));
  return !existing->has_value();
}

}  // namespace orvanta::sql::write
