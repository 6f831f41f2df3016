// Merkle digests of the B+trees (transaction layer; calls buffer, io, crypto
// and page).
//
// Every branch and leaf page caches in its `subtree_digest` (body bytes
// 36..64) the digest of the subtree rooted at it; the first page of an
// overflow chain carries the payload digest there instead (overflow_digest.h).
// A digest is the first 28 bytes of a plain BLAKE3 hash; 28 zero bytes mean
// "no digest", and a zero child makes every ancestor zero.
//
// Leaf digest input, per cell in slot order (integers little-endian):
//
//   SIZE  DESCRIPTION
//      2  key length (a key above 65535 bytes is DatabaseCorrupted)
//      k  key
//      1  value type: 0 Inline, 1 Overflow, 2 Tombstone
//   Overflow:         4  total payload length, then 28 the chain's payload digest
//   Inline/Tombstone: 4  value length, then v the value bytes
//
// Branch digest input: the 28-byte digests of its children, cells in slot
// order and then the right child; nothing else.
//
// Only pages the committing transaction changed are hashed: an unchanged page
// contributes its cached digest, from the page map, the manager's digest memo,
// the page cache or, on a miss, one direct read of that page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "page/page.h"

namespace orvanta {

class LeafDigests;
class PageMap;
class TxnManager;

// The cached digest of a committed page that is not in the page map.
using DigestSource = std::function<Result<MerkleHash, StorageError>(PageId)>;

// Where the payload digests of overflow heads come from while a leaf is
// hashed: the head page in `pages` when it is there, else `source`.
struct OverflowDigestContext {
  const PageMap& pages;
  const DigestSource& source;
};

bool is_zero_digest(const MerkleHash& digest) noexcept;

// Digest of cells [first, end) of `leaf`.
Result<MerkleHash, StorageError> leaf_digest(const Page& leaf, std::size_t first, std::size_t end,
                                             const OverflowDigestContext& context);

// Digest of the subtree at `id`. Pages of `pages` stamped with a transaction
// id of at least `changed_from` are (re)hashed and get the result stored in
// their `subtree_digest` (a shared body is copied first); other pages of the
// map give their stored digest, pages outside the map what `source` says.
// A changed leaf that `hashed` knows takes its digest from there.
Result<MerkleHash, StorageError> tree_digest(PageMap& pages, PageId id, TxnId changed_from,
                                             const DigestSource& source,
                                             const LeafDigests* hashed = nullptr);

// The cached digest of committed page `id`: from the digest memo or the page
// cache, else by one read, MAC check, decryption and checksum check of its
// slot, without caching the page (the digest goes into the memo).
Result<MerkleHash, StorageError> clean_page_digest(TxnManager& manager, PageId id);

}  // namespace orvanta
