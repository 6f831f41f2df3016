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
// Bounded: when full it starts over empty. Used by the writer alone (under
// the writer flag), so it takes no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "buffer/page_id_hash.h"
#include "common/page_id.h"
#include "page/page.h"

namespace orvanta {

class DigestMemo {
 public:
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 18;

  std::optional<MerkleHash> find(PageId id) const {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void remember(PageId id, const MerkleHash& digest) {
    if (map_.size() >= kMaxEntries && !map_.contains(id)) map_.clear();
    map_.insert_or_assign(id, digest);
  }
  void clear() noexcept { map_.clear(); }

 private:
  std::unordered_map<PageId, MerkleHash, PageIdHash> map_;
};

}  // namespace orvanta
