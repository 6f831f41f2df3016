// TreeCursor: a position in a tree of the write transaction, for the write-side
// scans and the row writers (buffer layer).
//
// A cursor holds page ids, not page references: it stays usable only while the
// tree it walks is not restructured under it. It only reads pages; missing
// committed pages are loaded into the transaction's page map. A cursor that
// keeps moving leaf to leaf loads the next siblings ahead, side by side (the
// decryption and authentication of a page dominate its first read).
#pragma once

#include <cstdint>
#include <span>

#include "buffer/btree_state.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

struct WriteContext;
class PageMap;

struct TreeCursor {
  TreePath path;        // root down to the leaf's parent
  PageId leaf = 0;      // current leaf
  std::uint16_t index = 0;  // slot in the leaf
  bool valid = false;   // the cursor stands on an entry
  std::uint32_t leaves_crossed = 0;  // next_leaf moves so far (read-ahead starts after a few)

  // At the first entry whose key is not less than `key`.
  static Result<TreeCursor, StorageError> seek(WriteContext& ctx, PageId root,
                                               std::span<const std::uint8_t> key);
  // One past the last entry whose key is below `key` (empty: past the tree's
  // last entry), for a walk that steps backward with prev_leaf: `index` is
  // that entry's slot plus one. `valid` is false when no entry lies below.
  static Result<TreeCursor, StorageError> seek_before(WriteContext& ctx, PageId root,
                                                      std::span<const std::uint8_t> key);
  // At the first entry of the tree, over resident pages only.
  static Result<TreeCursor, StorageError> seek_first(const PageMap& pages, PageId root);

  // Moves to the next entry: true when there is one.
  Result<bool, StorageError> next_entry(WriteContext& ctx);
  // Moves to the first entry of the following leaf: true when there is one.
  Result<bool, StorageError> next_leaf(WriteContext& ctx);
  // Moves to one past the last entry of the nearest earlier non-empty leaf:
  // true when there is one. The mirror of next_leaf, without its read-ahead.
  Result<bool, StorageError> prev_leaf(WriteContext& ctx);
};

}  // namespace orvanta
