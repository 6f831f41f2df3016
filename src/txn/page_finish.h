// Finishing a write transaction's changed pages for the file on several cores
// (transaction layer; calls crypto and page).
//
// The write spill and the commit finish their pages in three steps: leaf
// digests, checksums, sealing. Each page's work depends on that page alone,
// so large sets are spread over the cores; the file sees the same bytes
// (fresh ivs aside) and the same first error as one page at a time in
// ascending id order:
//   - a leaf that needs anything outside its own body (an overflow cell's
//     payload digest) is hashed on the calling thread, where the digest memo,
//     the page cache and the file may be touched, in the caller's usual order;
//     the others are hashed ahead into a side table (LeafDigests) for the
//     commit's tree walk, or by the spill on the way to the file, where no
//     error can arise any more;
//   - checksums are pure functions of the bodies;
//   - ivs are drawn on the calling thread, then each page is sealed on its own
//     into its own slot, and every write stays on the calling thread, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "page/page.h"

namespace orvanta {

class PageCipher;
class PageMap;

// Whether `pages` pages are worth handing to other threads, given the
// manager's threshold `from` (pages; SIZE_MAX: never).
bool finish_in_parallel(std::size_t pages, std::size_t from);

// Digests of changed leaves computed on several threads ahead of the walk
// that stores them.
class LeafDigests {
 public:
  // Knows no leaf: the walk hashes every leaf itself.
  LeafDigests() = default;
  // Hashes the leaves among pages `ids` (ascending, all held by `pages`)
  // whose cells are all inline or tombstones. Only reads `pages`: nothing may
  // change the map or its bodies meanwhile.
  static LeafDigests compute(const PageMap& pages, std::span<const PageId> ids);

  // The digest of leaf `id` as leaf_digest gives it, or null when the caller
  // must compute it.
  const MerkleHash* find(PageId id) const noexcept;

 private:
  std::vector<PageId> ids_;  // ascending
  std::vector<MerkleHash> digests_;
  std::vector<std::uint8_t> known_;  // per id: digests_ holds its digest
};

// Per page of `bodies`, whether it is a leaf whose digest only the calling
// thread can compute: one with an overflow cell (its payload digest may come
// from the digest memo, the page cache or the file) or one whose cells do not
// read (its fault is raised by the caller's own call). Only reads the bodies.
std::vector<std::uint8_t> leaves_for_caller(std::span<Page* const> bodies, bool parallel);

// The digest of a leaf that leaves_for_caller did not mark, computable on any
// thread.
MerkleHash inline_leaf_digest(const Page& leaf);

// Sets every body's checksum, on several threads when `parallel`.
void stamp_checksums(std::span<Page* const> bodies, bool parallel);

// Work on page `index` of a batch before its checksum and seal, run on some
// thread: it may change that page's body and nothing else.
using PagePrepare = std::function<void(std::size_t index)>;

// One sealed batch: pages `ids`, slot i at bytes [i * 8208, (i + 1) * 8208).
using SealedBatchWriter =
    std::function<Result<void, StorageError>(std::span<const PageId>, std::span<std::uint8_t>)>;

// Finishes each of `bodies` (of pages `ids`): `prepare` (when given), then its
// checksum; seals it and hands the slots to `write` in order,
// at most 64 pages a call, on the calling thread; stops at the first failed
// write and returns its error. With `parallel` the pages are finished and
// sealed on several threads, several calls' worth at a time, the next of
// these batches while `write` runs. The sealed slots live in a pooled
// SealBuffer (seal_buffer.h) for the call.
Result<void, StorageError> seal_and_write(const PageCipher& cipher, std::span<const PageId> ids,
                                          std::span<Page* const> bodies, bool parallel,
                                          const PagePrepare& prepare,
                                          const SealedBatchWriter& write);

}  // namespace orvanta
