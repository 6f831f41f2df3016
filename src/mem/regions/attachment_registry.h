// The attachment registry: which regions this memory engine has bound to an
// Embedder, with the per-region state that outlives one operation (the
// recall cache cell, the largest stored atom id, an encrypted region's two
// working keys).
//
// Layer: mem. MemoryShared is shared by the engine and held weakly by its
// change listeners. Its mutex is held only for a probe, a copy, an insert or
// a removal: never across SQL, key-store work, an embedding call or a cache
// cell's lock. Everything removed from the registry is handed back to the
// caller, who releases it after leaving its locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/erasure_listeners.h"
#include "crypto/secret_key.h"
#include "mem/embedding_metric.h"

namespace orvanta::mem {

class Embedder;

// An atom table's tree in one snapshot: its root page and the transaction id
// stamped on that page. Every write rewrites the root (copy on write), so two
// equal states mean the table was not written in between.
struct AtomTableState {
  std::uint32_t root_page = 0;
  std::uint64_t txn_id = 0;

  bool operator==(const AtomTableState&) const = default;
};

// Recall's cached ANN state of one region (its decrypted vectors among them).
// The registry only needs to know which atoms it holds data of; the writers
// of the region keep it current across their own writes.
class AnnCacheState {
 public:
  AnnCacheState() noexcept;
  virtual ~AnnCacheState() = default;
  // Whether the state holds data of any atom of `atom_ids`.
  virtual bool holds_any(const std::unordered_set<std::int64_t>& atom_ids) const = 0;

  std::uint64_t write_generation = 0;  // the core's sealed write counter it is valid for
  AtomTableState table_state;          // the atom table's state it is valid for
  // Never given to another state of this process: a reader that let go of
  // the cell's lock tells by it whether the cell still holds the same state
  // (an address may be reused by a later one).
  const std::uint64_t serial;
};

// A build of a region's cached state running beside its recalls: what the
// state will be valid for. Writers carry it forward across their own appends
// as they do the state; anything that drops the cell's state voids it, and a
// void ticket installs nothing. Atoms erased while it runs are noted: a state
// holding any of them is not installed.
struct AnnBuildTicket {
  std::uint64_t write_generation = 0;  // under the cell's lock
  AtomTableState table_state;          // under the cell's lock
  std::unordered_set<std::int64_t> erased;  // under the cell's lock
  std::atomic<bool> void_{false};
};

// A region's cache cell, shared by its registry entry and every copy of it.
struct AnnCacheCell {
  std::shared_mutex lock;
  std::unique_ptr<AnnCacheState> state;     // null: nothing cached
  std::shared_ptr<AnnBuildTicket> building;  // the build in flight, if any

  // With the write lock held: takes the state out and voids the build in
  // flight (its rows may hold data the caller is dropping).
  std::unique_ptr<AnnCacheState> take_locked();
};

// What a detach does with a cache cell that other attachment copies may
// still share: after it they find the cell empty and never reuse state built
// for a vanished region.
struct PendingSlot {
  // Empties the cell under its write lock and returns what it held.
  static std::unique_ptr<AnnCacheState> take(AnnCacheCell& cell);
};

// A working key shared by every holder; zeroed when the last one goes.
using SharedKey = std::shared_ptr<const SecretKey32>;

// One registry entry.
struct AttachmentEntry {
  std::shared_ptr<Embedder> embedder;                      // the model the region is bound to
  std::shared_ptr<const std::string> model_id;             // trimmed, not a placeholder
  std::shared_ptr<AnnCacheCell> ann_cell;                  // created empty at attach
  std::shared_ptr<std::atomic<std::int64_t>> max_atom_id;  // raised by fetch-max only
  std::int64_t region_id = 0;                              // memory_regions.id
  SharedKey atom_wrap_key;          // present exactly for an encrypted region
  SharedKey identity_mac_key;       // present exactly for an encrypted region
  std::uint16_t embedding_dim = 0;  // 1..65535
  EmbeddingMetric metric = EmbeddingMetric::Cosine;

  bool encrypted() const noexcept { return atom_wrap_key != nullptr; }
};

// What an operation receives: its own copy of an entry (one more holder of
// each shared member) and the region's atom table name.
struct RegionAttachment : AttachmentEntry {
  std::string atom_table;
};

// An entry taken out of the registry. Releasing it releases the cache state
// first, then the entry's members.
struct DetachedAttachment final : Deferred {
  AttachmentEntry entry;
  std::int64_t region_id = 0;
  std::unique_ptr<AnnCacheState> cache;  // declared last: destroyed first
};

// The state shared by an engine and its listeners.
struct MemoryShared {
  std::mutex mutex;
  std::unordered_map<std::string, AttachmentEntry> registry;  // folded name -> entry

  // A copy of the entry under `name`, or none. Never touches the database.
  std::optional<RegionAttachment> find(const std::string& name);
  // Removes the entry under `name` (only while it names `expected_region_id`,
  // when given) and empties its cache cell.
  std::unique_ptr<DetachedAttachment> detach(const std::string& name,
                                             std::optional<std::int64_t> expected_region_id);
  // Removes the entry whose region id is `region_id`, if any, and empties its
  // cache cell.
  std::unique_ptr<DetachedAttachment> detach_region_id(std::int64_t region_id);
  // Inserts `entry` under `name`; a replaced entry is returned, detached.
  std::unique_ptr<DetachedAttachment> insert(const std::string& name, AttachmentEntry entry);
};

// The attachment copy of an entry.
RegionAttachment attachment_of(const AttachmentEntry& entry);

}  // namespace orvanta::mem
