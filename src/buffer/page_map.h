// PageMap: the write transaction's pages, by id (buffer layer).
//
// Every page the transaction has loaded from the committed state, created or
// copied lives here as a counted reference to an 8160-byte body; it is the only
// place where the transaction's changes exist until the commit. A body may be
// shared at the same time with the page cache, read transactions and
// savepoints, so it is changed only through get_mut, which copies a shared body
// first (copy-on-write of the buffer; a page's copy-on-write to a new id is
// btree::make_writable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <unordered_map>

#include "buffer/page_id_hash.h"
#include "buffer/shared_page.h"
#include "common/page_id.h"
#include "common/sole_owner.h"

namespace orvanta {

class PageMap {
 public:
  using Map = std::unordered_map<PageId, SharedPage, PageIdHash>;

  PageMap() { map_.reserve(28); }
  // A copy shares the bodies but not the recent-entry table, whose entries
  // point into the source's map; it keeps the table's size, emptied.
  PageMap(const PageMap& other) : map_(other.map_), recent_(other.recent_.size()), epoch_(1) {}
  PageMap& operator=(const PageMap& other) {
    if (this != &other) {
      map_ = other.map_;
      recent_.assign(other.recent_.size(), Recent{});
      epoch_ = 1;
    }
    return *this;
  }
  PageMap(PageMap&&) noexcept = default;
  PageMap& operator=(PageMap&&) noexcept = default;

  // Puts a direct-mapped table of recently stored entries in front of the
  // hash map, for the write transaction's repeated lookups of the same
  // branches and leaves. Only the changing calls fill it, so concurrent const
  // lookups stay reads.
  void keep_recent() {
    if (recent_.size() == kRecentSlots) return forget_recent();
    recent_.assign(kRecentSlots, Recent{});
    epoch_ = 1;
  }

  // The body under `id`, or null.
  const Page* get(PageId id) const noexcept {
    const SharedPage* entry = find_entry(id);
    return entry == nullptr ? nullptr : entry->get();
  }
  // The body under `id` for modification, or null. A body that another holder
  // shares is first replaced in this entry by a private copy.
  Page* get_mut(PageId id) {
    SharedPage* entry = find_entry(id);
    if (entry == nullptr) return nullptr;
    remember(id, entry);
    // Only this writer can add references to a body it holds alone, so a count
    // of 1 means nobody else can see a change.
    if (!sole_owner(*entry)) unshare(*entry);
    return entry->get();
  }
  // A counted reference to the body under `id`, or null.
  SharedPage shared(PageId id) const;
  bool contains(PageId id) const noexcept { return find_entry(id) != nullptr; }

  // Stores a reference (a committed page, or a body built by the caller),
  // replacing and releasing whatever was stored under `id`.
  void insert(PageId id, SharedPage page);
  // Stores a new buffer holding a copy of `body`.
  void insert_copy(PageId id, const Page& body);
  // Removes the entry; false when there was none.
  bool remove(PageId id) noexcept;

  std::size_t size() const noexcept { return map_.size(); }
  const Map& entries() const noexcept { return map_; }
  // Releases every reference and empties the map, keeping its buckets.
  void clear() noexcept {
    forget_recent();
    map_.clear();
  }

 private:
  static constexpr std::size_t kRecentSlots = 1024;  // a power of two
  // An entry of the map by id, valid while its epoch is the map's; the node
  // stays put until its id is erased.
  struct Recent {
    PageId id = 0;
    std::uint32_t epoch = 0;
    SharedPage* entry = nullptr;
  };

  // The recent table answers most lookups of a write transaction inline;
  // the hash map the rest.
  SharedPage* find_entry(PageId id) const noexcept {
    if (!recent_.empty()) {
      const Recent& r = recent_[id & (kRecentSlots - 1)];
      if (r.id == id && r.epoch == epoch_ && r.entry != nullptr) return r.entry;
    }
    return find_in_map(id);
  }
  SharedPage* find_in_map(PageId id) const noexcept;
  // Replaces the entry's shared body by a private copy.
  static void unshare(SharedPage& entry);
  void remember(PageId id, SharedPage* entry) noexcept {
    if (!recent_.empty()) recent_[id & (kRecentSlots - 1)] = Recent{id, epoch_, entry};
  }
  // Drops every recent entry at once; the table is wiped only when the
  // epoch comes round.
  void forget_recent() noexcept {
    if (recent_.empty()) return;
    if (++epoch_ == 0) {
      recent_.assign(recent_.size(), Recent{});
      epoch_ = 1;
    }
  }

  Map map_;
  std::vector<Recent> recent_;  // kRecentSlots entries after keep_recent(), else empty
  std::uint32_t epoch_ = 1;
};

}  // namespace orvanta
