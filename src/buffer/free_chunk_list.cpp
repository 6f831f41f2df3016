/*
 * A push saves a non-empty top state into a new node, and normalise() brings a saved state back
 * once the top one is drained. Both pop() and pop_nonzero() normalise before they look at the
 * fields, because the top can be empty while ids remain below. The running total therefore covers
 * the whole chain, not just the top.
 */
#include "buffer/free_chunk_list.h"

#include <algorithm>
#include <utility>

#include "common/internal_error.h"
#include "common/sole_owner.h"

namespace orvanta {

// The saved state of the list below a chunk. Nodes are never changed after
// creation except when the one list that holds the only reference moves their
// fields out.
struct FreeChunkList::Node {
  std::shared_ptr<const FreeChunk> chunk;
  std::size_t remaining = 0;
  std::shared_ptr<Node> rest;
  // Counts this state and everything under `rest`, so restoring it needs no walk.
  std::uint64_t total = 0;
  std::uint64_t zero_count = 0;

  // Releases the tail node by node, so that dropping the last copy of a long
  // list never recurses once per node.
  ~Node() {
    std::shared_ptr<Node> next = std::move(rest);
    // Each node loses its tail before it is released, so its own destructor finds nothing to walk.
    // The loop stops at a node another list still holds.
    while (next && sole_owner(next)) {
      std::shared_ptr<Node> after = std::move(next->rest);
      next = std::move(after);
    }
  }
};

FreeChunkList FreeChunkList::from_ids(std::span<const PageId> ids) {
  FreeChunkList list;
  list.push(ids);
  return list;
}

void FreeChunkList::check_state(const std::shared_ptr<const FreeChunk>& chunk,
                                std::size_t remaining) {
  if (remaining == 0) return;
  if (!chunk) unreachable("free chunk list has remaining ids but no chunk");
  if (remaining > chunk->size()) unreachable("free chunk list remaining exceeds its chunk");
}

void FreeChunkList::normalise() {
  // Restoring a state overwrites zero_count_, so pending zeros must be used up first.
  while (zero_count_ == 0 && remaining_ == 0 && rest_) {
    if (sole_owner(rest_)) {
      Node& node = *rest_;
      chunk_ = std::move(node.chunk);
      remaining_ = node.remaining;
      total_ = node.total;
      zero_count_ = node.zero_count;
      std::shared_ptr<Node> below = std::move(node.rest);
      rest_ = std::move(below);
    } else {
      // Other copies still read this node, so its fields are copied, and the local reference keeps
      // it alive while rest_ is reassigned.
      std::shared_ptr<Node> node = rest_;
      chunk_ = node->chunk;
      remaining_ = node->remaining;
      total_ = node->total;
      zero_count_ = node->zero_count;
      rest_ = node->rest;
    }
  }
  if (remaining_ == 0) chunk_.reset();
  check_state(chunk_, remaining_);
}

PageId FreeChunkList::take_from_chunk() {
  check_state(chunk_, remaining_);
  // check_state accepts 0, so callers test remaining_ first or this would wrap. Going from 3 to 2
  // takes index 2.
  --remaining_;
  --total_;
  return (*chunk_)[remaining_];
}

std::optional<PageId> FreeChunkList::pop() {
  normalise();
  if (zero_count_ > 0) {
    --zero_count_;
    --total_;
    return PageId{0};
  }
  if (remaining_ == 0) return std::nullopt;
  PageId id = take_from_chunk();
  normalise();
  return id;
}

std::optional<PageId> FreeChunkList::peek() const {
  if (zero_count_ > 0) return PageId{0};
  check_state(chunk_, remaining_);
  if (remaining_ > 0) return (*chunk_)[remaining_ - 1];
  // Being const, this cannot normalise, so it walks past drained states instead.
  for (const Node* node = rest_.get(); node != nullptr; node = node->rest.get()) {
    if (node->zero_count > 0) return PageId{0};
    check_state(node->chunk, node->remaining);
    if (node->remaining > 0) return (*node->chunk)[node->remaining - 1];
  }
  return std::nullopt;
}

void FreeChunkList::push(std::span<const PageId> ids) {
  if (ids.empty()) return;
  auto chunk = std::make_shared<FreeChunk>(ids.rbegin(), ids.rend());
  normalise();
  // Pushing {5, 6} onto 3 ids stores {6, 5} with remaining_ 2 and total_ 5; the next pop reads
  // index 1, which is 5.
  std::uint64_t below_total = total_;
  if (below_total > 0) {
    auto node = std::make_shared<Node>();
    node->chunk = std::move(chunk_);
    node->remaining = remaining_;
    node->rest = std::move(rest_);
    node->total = total_;
    node->zero_count = zero_count_;
    rest_ = std::move(node);
  } else {
    rest_.reset();
  }
  remaining_ = chunk->size();
  chunk_ = std::move(chunk);
  zero_count_ = 0;
  total_ = remaining_ + below_total;
}

std::optional<PageId> FreeChunkList::pop_nonzero(std::uint64_t& skipped_zeros) {
  for (;;) {
    normalise();
    if (zero_count_ > 0) {
      // Pending zeros of a saved state below: set them aside with the others.
      skipped_zeros += take_pending_zeros();
      continue;
    }
    if (remaining_ == 0) return std::nullopt;
    PageId id = take_from_chunk();
    if (id != 0) {
      normalise();
      return id;
    }
    // With 0, 0, 7 next in line, this returns 7, adds 2 to skipped_zeros and lowers total_ by 3;
    // the caller must add the zeros back to keep them.
    ++skipped_zeros;
  }
}

std::uint64_t FreeChunkList::take_pending_zeros() {
  std::uint64_t count = zero_count_;
  total_ -= count;
  zero_count_ = 0;
  return count;
}

void FreeChunkList::add_pending_zeros(std::uint64_t count) {
  zero_count_ += count;
  total_ += count;
}

}  // namespace orvanta
