// The SQL ANN index of one VECTOR column and the per-database cache that
// keeps it between queries.
//
// Layer: sql/select. A built (or loaded) index lives in the database's
// ExtensionRegistry under "ann:" + lower(table) + ":" + column + ":" +
// metric, wrapped in the commit path's AnnSegmentCacheEntry (its generation
// and highest covered key) so that commits can tell whether they make it
// stale (catalog/commit_flush.h). Entries are immutable once published and
// shared by reference: a query keeps its own reference while it searches, so
// a removal never disturbs it. The registry lock is held only for lookups,
// freshness tests, inserts and removals, never while an index is built or
// searched.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "vector/ann_index.h"

namespace orvanta {
class ExtensionRegistry;
}

namespace orvanta::sql::select {

// What the catalog says about one ANN index.
struct SqlAnnIndexSpec {
  std::vector<std::uint16_t> filter_columns;  // index definition order
  std::size_t vector_column = 0;
  std::uint16_t dimension = 0;
  std::uint8_t metric = 0;  // 0 l2, 1 inner, 2 cosine
};

// The identity a cached or persisted index must match.
struct SqlAnnConfig {
  std::vector<std::uint16_t> filter_columns;
  std::vector<std::uint8_t> filter_collations;  // declared collation byte per filter column
  std::array<std::uint8_t, 32> fingerprint{};   // of the fixed build parameters with the metric
  std::uint16_t dimension = 0;
  std::uint8_t metric = 0;

  bool operator==(const SqlAnnConfig&) const = default;
};

// Key-encoded attribute value (under the column's collation) -> dense code.
using FilterDictionary = std::unordered_map<std::string, std::uint32_t>;

struct SqlAnnCacheEntry {
  vector::AnnIndex index;
  std::vector<FilterDictionary> dictionaries;  // one per filter column
  SqlAnnConfig config;
  // Loaded from a persisted segment: its body's BLAKE3. Absent: built from
  // the rows, `refusal` saying why a persisted segment was not used.
  std::optional<std::array<std::uint8_t, 32>> segment_b3;
  std::optional<std::string> refusal;
  // The content fingerprint of the rows it was made from (ann_index_build.h);
  // persisting that same content may store this index instead of a new build.
  std::array<std::uint8_t, 32> content_fingerprint{};
  // The snapshot it was made from (u64 max when that snapshot carried
  // uncommitted tables), or the commit that persisted it.
  std::uint64_t generation = 0;
  // The table's root stamp (root page id, root checksum) in the snapshot the
  // index describes; none when not known. A snapshot whose table has the
  // same stamp holds exactly the rows the index was built from.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> table_stamp;

  // The highest row id the index covers, read as a signed key.
  std::int64_t max_row_id() const noexcept;
};
using SharedAnnEntry = std::shared_ptr<const SqlAnnCacheEntry>;

// "l2", "inner", "cosine".
const char* ann_metric_name(std::uint8_t metric) noexcept;

// "ann:" + ASCII-lower-cased table + ":" + column + ":" + metric name.
std::string ann_cache_key(std::string_view table, std::uint64_t column, std::uint8_t metric);

SqlAnnConfig sql_ann_build_config(const SqlAnnIndexSpec& spec, const TableSchema& table);

// What the ANN build needs of an index of `table` (its one key part a plain column).
SqlAnnIndexSpec ann_index_spec(const IndexSchema& index, const TableSchema& table);

// The entry under `key` when it may serve a query over `table` at
// `snapshot_generation`; null when none may (blocked table, no entry, an
// entry newer than the snapshot, which stays). A stale or differently
// configured entry is removed. A value of another type under the key fails
// with "ANN cache type mismatch for {key}".
Result<SharedAnnEntry, SqlError> lookup_ann_cache(ExtensionRegistry& registry, const std::string& key,
                                                  std::string_view table, const SqlAnnConfig& config,
                                                  std::uint64_t snapshot_generation);

// Publishes a newly loaded or built entry and returns the one the caller
// should use: `entry` itself (published, or left unpublished when it is not
// fresh or an entry made from a newer snapshot is already there) or an equal
// entry already cached. Another type under the key fails as lookup does.
Result<SharedAnnEntry, SqlError> publish_ann_cache(ExtensionRegistry& registry, const std::string& key,
                                                   std::string_view table, SharedAnnEntry entry);

void remove_ann_cache(ExtensionRegistry& registry, const std::string& key);

// The row ids an index or exact copy of `table` made at `made` holds that a
// snapshot at `snapshot` no longer has (deleted since), ascending; every
// other row it holds is in the snapshot unchanged.
std::vector<std::int64_t> ann_deleted_rows(ExtensionRegistry& registry, std::string_view table,
                                           std::uint64_t made, std::uint64_t snapshot);

// The entry cached under `key`, whatever its freshness (status reports).
Result<SharedAnnEntry, SqlError> peek_ann_cache(ExtensionRegistry& registry, const std::string& key);

}  // namespace orvanta::sql::select
