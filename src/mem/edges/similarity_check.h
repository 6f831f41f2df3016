// The similarity web check of every open: policies whose region or source
// atom is gone are deleted with every edge they made, and policy edges whose
// destination atom is gone with their ledger rows. An atom exists here when
// its row is in one of its region's atom tables (the current one, and a
// re-embed's target); expiry does not matter.
//
// Layer: mem. Runs on the opening thread under the key-lifecycle lock and
// the memory write lock; everything before the one repair transaction only
// reads, so a failure leaves the similarity tables as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "mem/memory_error.h"
#include "mem/regions/region_drop_rows.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

Result<void, MemoryError> check_similarity_web(const std::shared_ptr<DatabaseCore>& core);

// The ids among `ids` whose row is in one of `tables` with `region_id`,
// looked up 256 ids at a time; a table that does not exist holds none.
Result<std::unordered_set<std::int64_t>, MemoryError> existing_atom_ids(
    sql::session::Connection& connection, std::span<const std::string> tables,
    std::int64_t region_id, std::span<const std::int64_t> ids);

// In one transaction: the similar_to edge and ledger row of each stale pair,
// then per dead source (ascending, 256 at a time) its ledgered edges, its
// ledger rows and its policy, and last every ledger row without a policy.
Result<void, MemoryError> repair_similarity_edges(sql::session::Connection& connection,
                                                  std::span<const SimilarityPair> stale,
                                                  std::vector<std::int64_t> dead_sources);

}  // namespace orvanta::mem
