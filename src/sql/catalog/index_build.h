// Index builds: filling a secondary index's tree from the rows a table holds,
// inside the current write transaction.
//
// Layer: sql/catalog. A build has three steps: `build_index` checks the index
// against its table and plans what to decode per row; the table's rows are
// scanned and each turned into entries (collect_index_entries, one row at a
// time) gathered in a KeyValueBatch; `write_index_entries` stores the batch.
// Entries are written only while the table walk is paused between two rows
// (a full memory budget or a streamed step, see build_btree_index) or after it
// ended, never from inside a walk. The caller creates or empties the index
// tree ("__idx_<table>_<index>") first, owns the transaction and records the
// index in the table's schema; a failed build leaves what it wrote in the
// transaction for the caller to roll back.
//
// Ordered (B-tree), GIN and full-text indexes are built here, all on the same
// road: an inverted index gets one entry per term of each row's value
// (sql/rows/inverted_terms.h), produced row by row and sorted like an ordered
// index's entries, within the same memory budget. An ANN index gets no
// entries in its tree (its search structure is built elsewhere).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/rows/index_build_row.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta {
class ReadTxn;
class WriteTxn;
}

namespace orvanta::sql::catalog {

class SortedRuns;

// "__idx_" + table + "_" + index: the tree of an index.
std::string index_tree_name(std::string_view table, std::string_view index);
// The same into `out`, whose room a caller naming a tree per row reuses.
void assign_index_tree_name(std::string& out, std::string_view table, std::string_view index);

// Checks the index against the table and plans the build; writes nothing. The
// plan borrows `table` and `index`. A set cancel flag fails with the
// cancellation error at each of its check points.
Result<IndexBuildPlan, SqlError> build_index(const TableSchema& table, const IndexSchema& index,
                                             const CancelFlag* cancel);

// Scans the plan's table in `txn`, collects every row's entries and writes
// them into `tree`, which must exist. The transaction's own cancel token is
// honoured as well as the plan's flag. Entries past the sort's memory budget
// go through sorted runs (index_build_runs.h) and are written in the same
// order; budgets that arrive in key order are written as they fill, and
// when later entries sort among those, the written ones are merged with the
// rest into a fresh tree, in one sorted pass, which replaces `tree` under
// its name.
Result<void, SqlError> build_btree_index(const IndexBuildPlan& plan, WriteTxn& txn,
                                         std::string_view tree);

// The entries of every row of `table` under the plan, collected into a new
// batch inside the write transaction (a failed transaction is refused). A set
// cancel flag after a clean scan fails with the cancellation error. Given
// `runs`, the ordered entries past the memory budget are written there as
// sorted runs and the batch holds the rest.
Result<KeyValueBatch, SqlError> scan_write_table_into_batch(const IndexBuildPlan& plan, WriteTxn& txn,
                                                            std::string_view table, SortedRuns* runs = nullptr);

// The same collection on a read snapshot, without the single writer. Sorted
// runs need a write transaction to hold them, so a batch whose entries pass
// `budget` bytes (0: no limit) is dropped as soon as it does and nothing is
// returned: the caller builds in its write transaction instead.
Result<std::optional<KeyValueBatch>, SqlError> scan_table_into_batch(const IndexBuildPlan& plan, ReadTxn& txn,
                                                                     std::string_view table,
                                                                     std::size_t budget = 0);

// Writes a batch in order, consuming it. A key of a unique index that is
// already present fails with "unique constraint violated on index '<name>'".
Result<void, SqlError> write_index_entries(const IndexSchema& index, const CancelFlag* cancel,
                                           WriteTxn& txn, std::string_view tree,
                                           KeyValueBatch batch);

// `first`, the byte 0x1F, then `second`.
KeyBuffer join_key_with_separator(std::span<const std::uint8_t> first,
                                  std::span<const std::uint8_t> second);

}  // namespace orvanta::sql::catalog
