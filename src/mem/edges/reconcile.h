// Start-up reconciliation of encrypted memory. Its state lives in three
// places that cannot change together: SQL rows (encrypted region rows,
// encrypted atom rows, segment manifest rows), the region and atom key
// stores, and the page-store trees of persisted sealed segments. Every open
// recomputes from what is stored what is still backed by a Live key at the
// recorded generation, keeps that and removes the rest: unclaimed atom key
// slots are erased, stale segments (tree and manifest rows) removed, and
// atom rows no longer keyed purged with what depends on them. Region rows
// and region key slots are never touched here. A key store behind the rows
// (a row bound to a slot past its end, never written, or at an earlier
// generation: an older copy put back, or a store made after its keys)
// refuses the open before anything is erased or purged.
//
// Layer: mem. Idempotent: a run cut short is completed by the next, since
// erased slots no longer count as Live, dropped trees no longer exist and
// deleted rows are no longer scanned. Keys go first: unclaimed slots are
// erased before any row is purged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/atom_store.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// A slot as some row or segment binds it: (slot, atom id).
struct SlotBinding {
  std::uint32_t slot = 0;
  std::int64_t atom_id = 0;

  friend bool operator==(const SlotBinding&, const SlotBinding&) = default;
};
struct SlotBindingHash {
  std::size_t operator()(const SlotBinding& binding) const noexcept {
    return std::hash<std::int64_t>()(binding.atom_id) * 31 + binding.slot;
  }
};
using SlotBindingSet = std::unordered_set<SlotBinding, SlotBindingHash>;

// A canonical segment tree name taken apart.
struct AnnsegName {
  std::int64_t region_id = 0;
  std::string atom_table;

  friend bool operator==(const AnnsegName&, const AnnsegName&) = default;
};

enum class SegmentTreeState : std::uint8_t { Absent, Incomplete, Complete };

// One table's orphan rows: all of them go; the dependent rows (idempotency,
// similarity, edges) only of the ids keyed in no table.
struct OrphanPurge {
  std::string atom_table;
  std::vector<std::int64_t> orphan_ids;    // in row order
  std::vector<std::int64_t> unkeyed_ids;   // the orphans without a valid row anywhere
};

Result<void, MemoryError> reconcile_at_open(const std::shared_ptr<DatabaseCore>& core);

// The canonical encrypted atom table names among `names`, each once, sorted.
std::vector<std::string> list_encrypted_atom_tables(std::span<const std::string> names);

// The Live slots (in input order) that neither set binds; the generation
// plays no part.
std::vector<LiveAtomSlot> collect_unbound_atom_slots(std::span<const LiveAtomSlot> live,
                                                     const SlotBindingSet& atom_bound,
                                                     const SlotBindingSet& segment_bound);

// The ids of `ids` (in order) that are not in `valid`.
std::vector<std::int64_t> ids_without_valid_row(std::span<const std::int64_t> ids,
                                                const std::unordered_set<std::int64_t>& valid);

// (region id, atom table) of a name that is exactly what annseg_tree_name
// renders for a canonical encrypted atom table (no sign, no leading zeros);
// none for any other name.
std::optional<AnnsegName> parse_annseg_name(std::string_view name);

// Whether the tree holds a complete segment: a 4-byte chunk count n in
// 1..=65536 under key 0 and every chunk key 1..n; read in a snapshot of its
// own.
Result<SegmentTreeState, StorageError> segment_tree_exists(DatabaseCore& core,
                                                           std::string_view tree);

// In one transaction: the dependent rows of the unkeyed ids, then the table's
// orphan rows whatever their region.
Result<void, MemoryError> purge_orphan_atoms(sql::session::Connection& connection,
                                             const OrphanPurge& purge);

}  // namespace orvanta::mem
