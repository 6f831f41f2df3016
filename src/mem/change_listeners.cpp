#include "mem/change_listeners.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "mem/regions/attachment_registry.h"

namespace orvanta::mem {

namespace {

// Region and atom ids are signed 64-bit; the core passes them unsigned, so a
// value above the signed range is a negative id and names nothing.
constexpr std::uint64_t kLargestId = std::numeric_limits<std::int64_t>::max();

// A taken cache state, released by whoever holds it last.
struct TakenAnnState final : Deferred {
  std::unique_ptr<AnnCacheState> state;
};

}  // namespace

DeferredValue MemoryRegionListener::region_changed(std::uint64_t region_id) {
  std::shared_ptr<MemoryShared> shared = shared_.lock();
  if (!shared || region_id > kLargestId) return nullptr;
  return shared->detach_region_id(static_cast<std::int64_t>(region_id));
}

std::vector<DeferredValue> MemoryAtomListener::atoms_changed(
    std::span<const std::uint64_t> atom_ids) {
  std::vector<DeferredValue> taken;
  std::shared_ptr<MemoryShared> shared = shared_.lock();
  if (!shared) return taken;
  std::unordered_set<std::int64_t> erased;
  for (std::uint64_t id : atom_ids) {
    if (id <= kLargestId) erased.insert(static_cast<std::int64_t>(id));
  }
  if (erased.empty()) return taken;

  std::vector<std::shared_ptr<AnnCacheCell>> cells;
  {
    std::lock_guard<std::mutex> hold(shared->mutex);
    cells.reserve(shared->registry.size());
    for (const auto& [name, entry] : shared->registry) {
      if (entry.ann_cell) cells.push_back(entry.ann_cell);
    }
  }
  // One cell lock at a time, never with the registry mutex.
  for (const std::shared_ptr<AnnCacheCell>& cell : cells) {
    std::unique_lock<std::shared_mutex> write(cell->lock);
    // A build in flight may have opened an erased atom: noted, so that its
    // state is not installed if it holds one.
    if (cell->building != nullptr) cell->building->erased.insert(erased.begin(), erased.end());
    if (!cell->state || !cell->state->holds_any(erased)) continue;
    auto value = std::make_unique<TakenAnnState>();
    value->state = cell->take_locked();
    taken.push_back(std::move(value));
  }
  return taken;
}

}  // namespace orvanta::mem
