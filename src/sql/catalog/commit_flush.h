// The commit of an SQL write transaction and the ANN cache bookkeeping around
// it.
//
// Layer: sql/catalog. Decoded ANN segments are cached per database in the
// ExtensionRegistry and shared by every connection. Whether a cached segment
// may still serve a query depends on what committed over its table since it
// was built, which this file records under five keys per table (the table name
// lower-cased):
//
//   "ann_pending:<t>"         AnnPendingWork     ids of write transactions over
//                                                t still committing
//   "ann_failed_commit:<t>"   AnnFailedCommit    highest id of a failed commit
//                                                over t
//   "ann_dml_gen:<t>"         AnnDmlGeneration   latest commit that changed t
//                                                other than by pure appends
//   "ann_deleted:<t>"         AnnDeletedRows     commits that only deleted
//                                                rows of t, with the keys of
//                                                those rows (at most
//                                                kMaxKeys; more drop the
//                                                cached segments instead)
//   "ann_append_history:<t>"  AnnAppendHistory   commits that only appended to
//                                                t, with the lowest key each
//                                                appended (at most 256, older
//                                                ones folded into a floor)
//
// Cached segments live under "ann:<t>:..." as AnnSegmentCacheEntry. Entries are
// never changed in place: every update stores a new object, so a reader that
// holds the old one keeps an unchanged view. Each phase runs under the
// registry's lock, never across the storage commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/extension_registry.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}  // namespace orvanta

namespace orvanta::sql::catalog {

class Catalog;

struct AnnPendingWork {
  std::vector<std::uint64_t> txn_ids;  // no duplicates
};
struct AnnFailedCommit {
  std::uint64_t txn_id = 0;
};
struct AnnDmlGeneration {
  std::uint64_t committed = 0;
};
struct AnnDeletedRows {
  static constexpr std::size_t kMaxKeys = 8192;
  std::size_t total = 0;  // keys over every commit
  std::vector<std::pair<std::uint64_t, std::vector<std::int64_t>>> commits;  // (committed id, keys), ascending ids
};
struct AnnAppendHistory {
  static constexpr std::size_t kMaxPairs = 256;
  bool has_floor = false;
  std::int64_t floor_key = 0;
  std::uint64_t floor_txn = 0;
  std::vector<std::pair<std::uint64_t, std::int64_t>> pairs;  // (committed id, lowest key), ascending ids
};
// What the bookkeeping reads of a cached segment: the commit it was built at
// and the highest row key it covers (negative: none). `segment` is the
// vector index's own object.
struct AnnSegmentCacheEntry {
  std::uint64_t generation = 0;
  std::int64_t covered_bound = -1;
  std::shared_ptr<const void> segment;
};

// Commits `txn` and records, around the commit, which tables it changed: the
// catalog's written tables and appended tables (both emptied, also when the
// commit fails). Returns what WriteTxn::commit returns; a failed commit comes
// back as SqlError::Storage.
Result<std::uint64_t, SqlError> flush_catalog_changes(std::unique_ptr<WriteTxn> txn, Catalog& catalog);

// The commit path of a writing statement, autocommit and COMMIT: the
// transaction's deferred foreign-key checks, then flush_catalog_changes. A
// failed check drops (rolls back) the transaction and returns the violation.
Result<std::uint64_t, SqlError> commit_sql_transaction(std::unique_ptr<WriteTxn> txn, Catalog& catalog);

// True when ANN work on `table` (lower-cased) is outstanding or a commit over
// it failed: no cached index of the table may be used or published.
bool ann_cache_blocked(const ExtensionRegistry::Locked& r, std::string_view table);

// Whether an index built at `generation` whose highest covered row key is
// `covered_bound` (negative: none) still describes `table` (lower-cased):
// not blocked, no other-than-append change after it, and every later append
// above its covered keys. The caller holds the lock.
bool ann_cache_entry_is_fresh(const ExtensionRegistry::Locked& r, std::string_view table,
                              std::int64_t covered_bound, std::uint64_t generation);

// The keys of the rows of `table` (lower-cased) deleted by the commits after
// `after` up to `upto`, ascending: the rows of an index or copy made at
// `after` that a snapshot at `upto` no longer holds (every other row it holds
// is there unchanged, as ann_cache_entry_is_fresh tells). The caller holds
// the lock.
std::vector<std::int64_t> ann_deleted_keys(const ExtensionRegistry::Locked& r, std::string_view table,
                                           std::uint64_t after, std::uint64_t upto);

// The table's AnnDmlGeneration, if any.
std::optional<std::uint64_t> read_ann_dml_generation(ExtensionRegistry& registry, std::string_view table);

}  // namespace orvanta::sql::catalog
