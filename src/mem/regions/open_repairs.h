// Repairs an engine runs while it opens, so that state an interrupted
// operation left behind does not survive a restart: region key slots that no
// committed region row owns are erased, regions whose key a drop erased
// before their rows went are dropped again, and idempotency records whose
// atoms are gone are deleted.
//
// Layer: mem. Memory::open runs them in this order: the key check (only when
// region keys are on and the region key store's side file exists), the
// start-up reconciliation, the drops cut short (region key store present),
// then the idempotency scan and its clean-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql {
class Value;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// Whether the database has region keys and its region key store side file
// can be looked at; without both the key check is skipped.
bool region_key_store_present(DatabaseCore& core);
// The same for the atom key store's side file; without it the start-up
// reconciliation is skipped.
bool atom_key_store_present(DatabaseCore& core);

// Under the key-lifecycle lock, erases every Live region slot that no
// encrypted region row binds at the slot's generation. A row of the slot's
// region bound past that generation refuses the store first (it is behind
// the rows, see store_behind_rows) and nothing is erased.
Result<void, MemoryError> check_encrypted_region_keys(const std::shared_ptr<DatabaseCore>& core);

// The names of the encrypted regions whose key slot moved past the
// generation their row binds: their key was erased by a drop that stopped
// before their rows went, which a drop of the name finishes. None when the
// atom key store is away while rows bind keys in it (the drop would need it).
Result<std::vector<std::string>, MemoryError> regions_with_erased_keys(
    const std::shared_ptr<DatabaseCore>& core);

// The atom table an unfinished re-embed of the region writes to, read from
// its metadata column (NULL or TEXT, else "memory region {} has unreadable
// metadata"): none without a mark, for a repair-phase mark (which must name
// the stored model, dimension and metric) and for a target equal to the
// current table. `model_id` must be TEXT when a mark is present.
Result<std::optional<std::string>, MemoryError> reembed_target_table(
    const sql::Value& metadata, const sql::Value& model_id, std::int64_t region_id,
    std::uint16_t dim, EmbeddingMetric metric, bool encrypted);

// The atoms of one region whose idempotency records must go.
struct IdempotencyCleanup {
  std::int64_t region_id = 0;
  std::vector<std::int64_t> atom_ids;  // never empty, in scan order
};

// The idempotency records whose atom is in none of its region's candidate
// atom tables (the current one, and a re-embed's target table while its
// vectors are being rewritten), or whose region row is gone.
Result<std::vector<IdempotencyCleanup>, MemoryError> find_orphan_idempotency(
    sql::session::Connection& connection);

// Deletes the listed records in one transaction; a failure leaves the table
// unchanged.
Result<void, MemoryError> cleanup_idempotency(sql::session::Connection& connection,
                                              std::span<const IdempotencyCleanup> groups);

}  // namespace orvanta::mem
