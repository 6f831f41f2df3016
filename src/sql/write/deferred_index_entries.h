// The ordered-index entries of an INSERT ... SELECT, stored after its rows
// instead of row by row.
//
// Layer: sql/write. Rows of a bulk insert rarely arrive in the order of a
// secondary index, and one B+tree insert per row at a random place of the
// index costs a descent, a page copy and, past memory, a spill for every row.
// Here each row's entries of the table's BTree indexes are gathered as they
// are computed (the same key and value bytes as add_index_entry's) into the
// sorted runs of index builds (sql/catalog/index_build_runs.h): streamed
// into the index while they come in ascending key order, otherwise sorted
// within a memory budget, written to the transaction and merged into the
// index after the last row. Inverted and ANN indexes keep their per-row
// upkeep, in their place in the schema's index order.
//
// The index tree ends up with the same entries; only its page layout may
// differ. A statement that fails is not reported from here: any key that
// meets an existing one ends `finish` with an error, and the caller then
// goes back to a savepoint taken before the first row and runs the statement
// row by row, so that the error, and which row meets it first, are exactly
// those of the row-by-row road.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::write {

// Whether INSERT ... SELECT defers its entries (true by default).
// Process-wide; false is the row-by-row road the tests compare against.
// Setting returns the previous choice.
bool defer_index_entries() noexcept;
bool set_defer_index_entries(bool defer) noexcept;

class DeferredIndexEntries {
 public:
  // Defers the BTree indexes of `schema`, which must outlive this.
  DeferredIndexEntries(WriteTxn& txn, const TableSchema& schema);
  ~DeferredIndexEntries();
  DeferredIndexEntries(const DeferredIndexEntries&) = delete;
  DeferredIndexEntries& operator=(const DeferredIndexEntries&) = delete;

  // Whether the table has an index whose entries can wait (and deferring is
  // on).
  static bool applies(const TableSchema& schema);

  // The entries of a row just written, as add_row_index_entries takes them:
  // gathered for the deferred indexes, written now for the others.
  Result<void, SqlError> add_row(std::span<const Value> row, std::span<const Value> keys);

  // Writes every gathered entry into its index. A key already present fails
  // (with no promise about which error); so does a cancel.
  Result<void, SqlError> finish();

 private:
  struct Pending;
  WriteTxn& txn_;
  const TableSchema& schema_;
  std::vector<std::unique_ptr<Pending>> pending_;  // per index of the schema; null: not deferred
};

}  // namespace orvanta::sql::write
