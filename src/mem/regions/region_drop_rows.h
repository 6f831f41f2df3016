// The row side of dropping a memory region: which atom tables hold its rows
// (its current one, and the target of a re-embed left in its metadata), the
// ordered deletes of every row that belongs to it in any memory table, and
// their run as one transaction. The drop operation itself (locks, keys,
// detaching) is its caller's.
//
// Layer: mem. Every region-scoped statement takes the region id as its one
// parameter $1; the similarity pair deletes take the pair.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "mem/lifecycle/forget.h"
#include "mem/memory_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

struct RegionRow;

// One row of memory_similarity_edges.
struct SimilarityPair {
  std::int64_t src_id = 0;
  std::int64_t dst_id = 0;

  friend bool operator==(const SimilarityPair&, const SimilarityPair&) = default;
};

// The atom tables to clean, in order: the region's current table, then the
// re-embed target's when its metadata carries a mark naming another shape.
// Metadata and mark errors are returned before anything is deleted.
Result<std::vector<std::string>, MemoryError> plan_region_drop(sql::session::Connection& connection,
                                                               const RegionRow& row);

// The similarity edges whose source has a similarity policy in the region.
Result<std::vector<SimilarityPair>, MemoryError> select_similarity_pairs(
    sql::session::Connection& connection, std::int64_t region_id);
// One pair from a row of two INTEGER values; "expected integer, got {}".
Result<SimilarityPair, MemoryError> decode_id_pair(std::span<const sql::Value> row);
// Every row decoded; the first bad row fails the whole list.
Result<std::vector<SimilarityPair>, MemoryError> try_collect_rows(std::span<const sql::Row> rows);

// The deletes, in this order: the similar_to edge of each pair, the
// similarity ledger and policies of the region, per planned table its
// similarity edges, typed edges and atoms, then its idempotency bindings
// and its region row last.
std::vector<CleanupStatement> drop_region_statements(std::int64_t region_id,
                                                     std::span<const std::string> plan,
                                                     std::span<const SimilarityPair> pairs);

// Runs the statements between "BEGIN" and "COMMIT"; a failing statement
// rolls everything back and is returned.
Result<void, MemoryError> drop_region_rows(sql::session::Connection& connection,
                                           std::span<const CleanupStatement> statements);

}  // namespace orvanta::mem
