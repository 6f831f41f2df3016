// The memory engine's region and atom listeners: how an engine hears that a
// region changed underneath it or that atom keys were destroyed, so that it
// drops what it keeps in memory about them.
//
// Layer: mem. Each listener holds only a weak reference to the engine's
// MemoryShared, and the core holds the listeners weakly too, so neither keeps
// a closed engine alive; once the engine is gone both answer with nothing.
// What they take out is handed back to the core, which has it released only
// after the changing operation has left its locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/erasure_listeners.h"

namespace orvanta::mem {

struct MemoryShared;

// Detaches the changed region (after a drop, re-embed, reclassify or key
// erasure): the next operation on its name reads the row afresh.
class MemoryRegionListener final : public RegionListener {
 public:
  explicit MemoryRegionListener(std::weak_ptr<MemoryShared> shared) : shared_(std::move(shared)) {}
  DeferredValue region_changed(std::uint64_t region_id) override;

 private:
  std::weak_ptr<MemoryShared> shared_;
};

// Takes out every cached ANN state that holds one of the erased atoms; the
// next recall of that region rebuilds it.
class MemoryAtomListener final : public AtomListener {
 public:
  explicit MemoryAtomListener(std::weak_ptr<MemoryShared> shared) : shared_(std::move(shared)) {}
  std::vector<DeferredValue> atoms_changed(std::span<const std::uint64_t> atom_ids) override;

 private:
  std::weak_ptr<MemoryShared> shared_;
};

}  // namespace orvanta::mem
