/*
 * Opens the table through the read transaction and returns the entry count its handle carries,
 * telling a missing table apart from a failed read.
 */
#include "sql/select/table_row_count.h"

#include "common/storage_error.h"
#include "txn/read_txn.h"

namespace orvanta::sql::select {

Result<std::optional<std::uint64_t>, SqlError> table_row_count(ReadTxn& txn, std::string_view table,
                                                               const CancelTokenRef& cancel) {
  if (cancel_requested(cancel)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  auto handle = txn.open_table(table);
  if (!handle) {
    // A missing table is an empty optional, not an error; a table with no entries gives 0.
    if (handle.error().is<StorageError::TableNotFound>()) return std::optional<std::uint64_t>();
    return std::unexpected(SqlError(std::move(handle.error())));
  }
  if (cancel_requested(cancel)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  return std::optional<std::uint64_t>(handle->entry_count);
}

}  // namespace orvanta::sql::select
