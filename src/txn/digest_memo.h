// DigestMemo: the stored subtree digests of committed pages, remembered so
// that a commit finds the digest of an unchanged sibling without decrypting
// its page (transaction layer).
//
// A committed page id's bytes change only when a later commit writes that id
// again (copy-on-write; freed ids are reused only through a commit), and every
// commit records the digests of the pages it wrote once its state is
// installed, so an entry always equals the digest stored in the page the
// committed state holds under that id. Ids a failed commit wrote are not
// reachable from any committed state and are written again before they are.
//
// Ids below kDenseIds (databases up to 4 GiB) sit in an array indexed by id,
// so a commit's lookups of its unchanged siblings are plain loads; higher ids
// go to a hash map, which starts over empty when full. The array is taken
// zeroed from the system whole, so only the pages of it that hold a
// remembered id become resident: a commit of a few thousand pages at the end
// of a large file costs their entries, not an entry for every id below them.
// Used by the writer alone (under the writer flag), so it takes no lock.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "buffer/page_id_hash.h"
#include "common/page_id.h"
#include "page/page.h"

namespace orvanta {

class DigestMemo {
 public:
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 18;  // of the hash map
  static constexpr PageId kDenseIds = PageId{1} << 19;  // 29 bytes each: 15 MiB at most

  std::optional<MerkleHash> find(PageId id) const {
    if (id < kDenseIds) {
      if (dense_ == nullptr || !dense_[id].known) return std::nullopt;
      return dense_[id].digest;
    }
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void remember(PageId id, const MerkleHash& digest) {
    if (id < kDenseIds) {
      if (dense_ == nullptr) {
        dense_.reset(static_cast<Entry*>(std::calloc(kDenseIds, sizeof(Entry))));
        if (dense_ == nullptr) throw std::bad_alloc();
      }
      dense_[id] = Entry{digest, true};
      return;
    }
    if (map_.size() >= kMaxEntries && !map_.contains(id)) map_.clear();
    map_.insert_or_assign(id, digest);
  }
  void clear() noexcept {
    dense_.reset();
    map_.clear();
  }

 private:
  // All zero bytes: not known.
  struct Entry {
    MerkleHash digest{};
    bool known = false;
  };
  static_assert(std::is_trivially_copyable_v<Entry>);
  struct FreeEntries {
    void operator()(Entry* entries) const noexcept { std::free(entries); }
  };
  std::unique_ptr<Entry[], FreeEntries> dense_;  // by id, kDenseIds of them, or none yet
  std::unordered_map<PageId, MerkleHash, PageIdHash> map_;
};

}  // namespace orvanta
