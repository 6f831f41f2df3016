// scan_index: runs one access path to the rows it selects, over any
// EntrySource (the read snapshot or the write transaction).
//
// Layer: sql/plan. Every arm applies the statement's whole filter to the
// entries it reads (the key path never replaces the filter; the listed-keys
// arm leaves out only the IN conjunct its keys make true), so the rows
// returned are exactly those of a full scan under the same filter; arms that
// read by key only read fewer entries. A walk whose filter lists primary keys
// (`key IN (...)`, in_list_keys.h) reads just those keys, in the walk's order. Rows are full width (one value per
// table column, logical order); with `columns` set only those positions are
// decoded and the others hold NULL.
//
// Row order: primary-key order for the table arms, index order for an index
// walk (key order for one read by key, see index_walk_sorted_by_key). A
// limit, when given, stops the full, prefix and range arms and an index walk
// whose order is primary-key order once that many rows are found; an index
// walk in any other order returns every matching row (or, under `key_order`,
// reads its rows by key, see index_walk_sorted_by_key; its listed keys are
// then visited in key order). An index entry
// whose table row is missing is DatabaseCorrupted: a damaged index must not
// shorten a result silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/plan/access_path.h"
#include "sql/plan/entry_source.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::plan {

struct ScanRows {
  std::vector<Row> rows;
  // True when the statement's filter has been applied to `rows` (the pipeline
  // then does not apply WHERE again).
  bool where_applied = false;
  // True when `rows` stand in ascending primary-key order.
  bool key_order = false;
  // True when `rows` stand in descending primary-key order (a backward walk).
  bool key_descending = false;
};

class RowFilter;

struct ScanOptions {
  const Expr* filter = nullptr;                       // the statement's WHERE clause
  std::optional<std::uint64_t> limit;                 // rows wanted at most
  std::optional<std::span<const std::size_t>> columns;  // positions to decode (none: all)
  const CancelFlag* interrupt = nullptr;              // the statement's cancel flag
  // Walk backward: rows in descending primary-key order, the limit counted
  // from the highest key. Only for a path that path_walks_back accepts.
  bool descending = false;
  // The caller wants rows in ascending primary-key order: with a limit, an
  // index walk whose entries stand in another order then returns the first
  // `limit` matching rows by key (index_walk_sorted_by_key).
  bool key_order = false;
  // A filter prepared once for many scans of the same statement (for the
  // same table, `filter` and `columns`); none: prepared per scan.
  const RowFilter* prepared = nullptr;
  // The same with no filter (the rows of a key prefix that decides the
  // WHERE); none: prepared per scan when needed.
  const RowFilter* prepared_unfiltered = nullptr;
  // The caller knows `filter` lists no keys (in_list_keys.h would find none).
  bool lists_no_keys = false;
};

Result<ScanRows, SqlError> scan_index(EntrySource& source, const TableSchema& table,
                                      const AccessPath& path, const ScanOptions& options);

// Receives the rows of a streaming scan one at a time. The row buffer is
// reused for the next row: keep it by moving from it. False ends the scan.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Result<bool, SqlError> row(Row& row) = 0;
};

// The same scan without collecting: each matching row goes to `sink`, in
// the order scan_index returns them. The result is `where_applied`.
Result<bool, SqlError> scan_each(EntrySource& source, const TableSchema& table,
                                 const AccessPath& path, const ScanOptions& options, RowSink& sink);

// Whether `path` (with `filter`, the statement's WHERE) can be walked in
// descending primary-key order over `source`: the whole-table walk, a key
// lookup, prefix or range, and an index walk with no range bounds whose
// entries continue in primary-key order after its equality prefix; on a
// single-column key under the binary collation.
bool path_walks_back(EntrySource& source, const TableSchema& table, const AccessPath& path,
                     const Expr* filter);

// Whether a scan under `options` reads the index walk `path` by key: a
// limited key_order scan over an equality prefix (no bounds) of a full
// B-tree index whose entries are not in key order, the prefix's columns
// plain and stored unnormalised, on a single-column key under the binary
// collation. The scan first walks the table in key order for at most a few
// times the limit's rows, testing only rows whose prefix columns match; past
// that it sorts the primary keys the index walk reaches and fetches rows in
// that order until the limit is met. The rows are those the index walk, a
// sort by key and the limit would give.
bool index_walk_sorted_by_key(const TableSchema& table, const AccessPath& path, const ScanOptions& options);

// Turns the key-ordered limits (index_walk_sorted_by_key, and the limit on a
// walk whose equality prefix fixes every index column) on or off; on by
// default. For differential tests against the general road.
void set_key_ordered_limits_enabled(bool on) noexcept;
bool key_ordered_limits_enabled() noexcept;

// The primary key bytes of an index entry: a unique index's non-empty value,
// else the key's last `pk_columns` items after its `index_columns` items.
Result<KeyBuffer, SqlError> index_entry_primary_key(EntryBytes key, EntryBytes value, bool unique,
                                                    std::size_t index_columns,
                                                    std::size_t pk_columns);

// Where a key column value stands against a range's bounds: inside, before
// the lower bounds (pass it over) or after an upper one (the walk ends).
enum class RangeVerdict : std::uint8_t { InRange, Skip, Stop };
RangeVerdict test_bounds(const Value& v, const std::vector<KeyBound>& bounds);

// The seek key of an index range: `prefix` followed by the greatest lower
// bound's key form; none without a lower bound.
std::optional<KeyBuffer> seek_key_for_bounds(const KeyBuffer& prefix,
                                             const std::vector<KeyBound>& bounds);

}  // namespace orvanta::sql::plan
