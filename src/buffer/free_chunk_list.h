// FreeChunkList: the stack of reusable page ids that commits hand to the next
// write transaction (buffer layer; calls only common/).
//
// The list is a value that is cheap to copy: the transaction manager, a write
// transaction and each of its savepoints hold their own copy, and every copy
// shares the same immutable chunks and tail nodes. Taking an id from one copy
// never changes what another copy yields.
//
//   top state:  zero_count pending 0-ids | chunk[remaining-1] ... chunk[0]
//   rest:       saved state of the list below the current chunk (shared node)
//
// Ids are handed out in this order: the pending zeros of the current state,
// then the current chunk from its end down, then the rest, state by state.
// Chunks are stored reversed so that taking from the end yields them in the
// order they were pushed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/page_id.h"

namespace orvanta {

// A shared, immutable vector of page ids, stored in reverse hand-out order.
using FreeChunk = std::vector<PageId>;

class FreeChunkList {
 public:
  FreeChunkList() = default;

  // A list holding exactly `ids`, handed out in the given order.
  static FreeChunkList from_ids(std::span<const PageId> ids);

  // Takes the next id, or none when the list is empty.
  std::optional<PageId> pop();
  // The next id without taking it, or none.
  std::optional<PageId> peek() const;
  // Pushes `ids` as one chunk on top: they are handed out in the given order,
  // before everything already in the list. An empty span changes nothing.
  void push(std::span<const PageId> ids);

  // Takes the next id from the chunks only, setting aside every pending zero
  // and every 0-id it meets on the way; `skipped_zeros` is increased by their
  // number. Used for overflow chains, whose pages may never be page 0.
  std::optional<PageId> pop_nonzero(std::uint64_t& skipped_zeros);
  // Removes the pending zeros of the current state and returns their number.
  std::uint64_t take_pending_zeros();
  // Adds `count` pending zeros on top: they are handed out first.
  void add_pending_zeros(std::uint64_t count);

  std::uint64_t total() const noexcept { return total_; }
  std::uint64_t zero_count() const noexcept { return zero_count_; }
  bool empty() const noexcept { return total_ == 0; }

 private:
  struct Node;

  // Moves to the saved state while the current one has nothing left.
  void normalise();
  // Takes the last remaining id of the current chunk; requires remaining_ > 0.
  PageId take_from_chunk();
  // Checks that `remaining` ids are really available in `chunk`.
  static void check_state(const std::shared_ptr<const FreeChunk>& chunk,
                          std::size_t remaining);

  std::shared_ptr<const FreeChunk> chunk_;  // current chunk, or null
  std::size_t remaining_ = 0;               // ids of chunk_ still available
  std::shared_ptr<Node> rest_;              // saved state below, or null
  std::uint64_t total_ = 0;                 // all ids left, pending zeros included
  std::uint64_t zero_count_ = 0;            // pending entries of page 0
};

}  // namespace orvanta
