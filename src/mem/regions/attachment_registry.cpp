/*
 * Keeps the map from region names to attachments and hands out copies that share each entry's
 * cache cell. Removal runs in two steps: the entry leaves the map under the registry mutex, then
 * its cell is emptied under the cell's own lock. The two locks are therefore not nested here.
 */
#include "mem/regions/attachment_registry.h"

#include <utility>

#include "mem/regions/region_rows.h"

namespace orvanta::mem {

AnnCacheState::AnnCacheState() noexcept : serial([] {
  // Relaxed order is enough: the atomic increment alone makes the numbers distinct, and no other
  // data is published through it.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}()) {}

std::unique_ptr<AnnCacheState> AnnCacheCell::take_locked() {
  if (building != nullptr) {
    // The flag is set before this reference is dropped, since a builder holding the same ticket
    // learns of the void only through it.
    building->void_.store(true);
    building.reset();
  }
  return std::move(state);
}

std::unique_ptr<AnnCacheState> PendingSlot::take(AnnCacheCell& cell) {
  std::unique_lock<std::shared_mutex> write(cell.lock);
  return cell.take_locked();
}

RegionAttachment attachment_of(const AttachmentEntry& entry) {
  RegionAttachment out;
  static_cast<AttachmentEntry&>(out) = entry;
  out.atom_table = atom_table_name(entry.embedding_dim, entry.metric, entry.encrypted());
  return out;
}

namespace {

// Builds the detached value of an entry already out of the map; the cell is
// emptied after the registry mutex was left.
std::unique_ptr<DetachedAttachment> detached_from(AttachmentEntry entry) {
  auto out = std::make_unique<DetachedAttachment>();
  out->region_id = entry.region_id;
  out->entry = std::move(entry);
  // Other copies of the attachment point to this same cell, so they see it empty too. Without a
  // cell, the cache stays null.
  if (out->entry.ann_cell) out->cache = PendingSlot::take(*out->entry.ann_cell);
  return out;
}

}  // namespace

std::optional<RegionAttachment> MemoryShared::find(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex);
  auto it = registry.find(name);
  if (it == registry.end()) return std::nullopt;
  return attachment_of(it->second);
}

std::unique_ptr<DetachedAttachment> MemoryShared::detach(
    const std::string& name, std::optional<std::int64_t> expected_region_id) {
  // Declared outside the locked block so that the entry outlives the mutex hold.
  std::optional<AttachmentEntry> removed;
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = registry.find(name);
    if (it == registry.end()) return nullptr;
    // Guards against a name that was bound again: if 7 is expected but the entry now names 9, it
    // stays.
    if (expected_region_id && it->second.region_id != *expected_region_id) return nullptr;
    removed.emplace(std::move(it->second));
    registry.erase(it);
  }
  return detached_from(std::move(*removed));
}

std::unique_ptr<DetachedAttachment> MemoryShared::detach_region_id(std::int64_t region_id) {
  std::optional<AttachmentEntry> removed;
  {
    std::lock_guard<std::mutex> hold(mutex);
    for (auto it = registry.begin(); it != registry.end(); ++it) {
      if (it->second.region_id != region_id) continue;
      removed.emplace(std::move(it->second));
      // Erasing invalidates the iterator, so the loop must not advance after this.
      registry.erase(it);
      break;  // names and ids are both unique: at most one entry
    }
  }
  if (!removed) return nullptr;
  return detached_from(std::move(*removed));
}

std::unique_ptr<DetachedAttachment> MemoryShared::insert(const std::string& name,
                                                         AttachmentEntry entry) {
  std::optional<AttachmentEntry> replaced;
  {
    std::lock_guard<std::mutex> hold(mutex);
    // try_emplace leaves its argument unmoved when the name exists, so the exchange below can
    // still move the new entry in.
    auto [it, inserted] = registry.try_emplace(name, std::move(entry));
    if (!inserted) {
      replaced.emplace(std::exchange(it->second, std::move(entry)));
    }
  }
  if (!replaced) return nullptr;
  return detached_from(std::move(*replaced));
}

}  // namespace orvanta::mem
