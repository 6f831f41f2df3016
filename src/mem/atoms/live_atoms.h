// Live-atom checks: which of some atoms are live in a region before a path
// acts on them. An atom is live in a region when its row exists in the
// region's atom table with that id and region_id, it has not expired
// (expires_at NULL or later than now), and, on an encrypted table, its atom
// key slot is Live for the same atom id and generation.
//
// Layer: mem. Everything runs on the caller's connection and transaction;
// the key lookups read the atom key store under whatever lock the caller
// holds. Nothing is changed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/memory_error.h"
#include "sql/value/value.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Memory;
struct RegionAttachment;

// The atom table a check reads, and the region whose rows count.
struct AtomTableRef {
  std::string_view name;
  std::int64_t region_id = 0;
  bool encrypted = false;
};

// The attachment's own table.
AtomTableRef atom_table_of(const RegionAttachment& attachment) noexcept;

// Appends to `rows` the `columns` of each atom among `ids` that is stored in
// the table's region and not expired at `now` (µs), in ascending id order.
// The ids go as one `id IN (...)` statement per 1024, which the SQL layer
// answers by primary-key lookups (fewer than 16 ids as one cached key
// lookup each): only the listed rows are read (and charged to the calling
// thread's read budget), never the whole region.
// The statements run in the connection's open transaction, else each in one
// of its own.
Result<void, MemoryError> select_unexpired_rows(sql::session::Connection& connection,
                                                std::string_view columns,
                                                const AtomTableRef& table, std::int64_t now,
                                                std::span<const std::int64_t> ids,
                                                std::vector<sql::Row>& rows);

// The ids (column 0) of the liveness rows whose key is live, in row order.
// `key_store` is null for a plaintext table, whose rows all count; on an
// encrypted table key_slot and key_gen are columns `key_slot` and the next.
Result<std::vector<std::int64_t>, MemoryError> live_ids_among_rows(
    DatabaseCore* key_store, std::span<const sql::Row> rows, const CancelTokenRef& cancel,
    std::size_t key_slot = 1);

// Succeeds when every id is live in the table's region, else AtomNotLive
// for the first id (in the order given) that is not, naming `region`. One
// row lookup per distinct id and one batch key lookup; none for an empty
// list.
Result<void, MemoryError> live_atoms_among(Memory& memory, sql::session::Connection& connection,
                                           const AtomTableRef& table, std::string_view region,
                                           std::span<const std::int64_t> ids);

// The ids sorted ascending without repeats.
std::vector<std::int64_t> sorted_unique_ids(std::span<const std::int64_t> ids);

}  // namespace orvanta::mem
