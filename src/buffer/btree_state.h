// In-memory state of one B+tree inside the write transaction (buffer layer).
//
// A tree is named by its root page id. The write transaction keeps one
// TableState per tree it touches: the default tree, the named-table tree and
// each opened named table. The cached paths let runs of appends and runs of
// deletes in one leaf skip the walk from the root; every page on a cached path
// is already writable in the transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/page_id.h"

namespace orvanta {

// One step of a recorded root-to-leaf walk: a branch page and the child index
// taken in it (0..cell_count; cell_count means right_child).
struct PathEntry {
  PageId page = 0;
  std::uint64_t child_index = 0;

  bool operator==(const PathEntry&) const = default;
};

// From the root down to the last branch above the leaf; empty for a leaf root.
using TreePath = std::vector<PathEntry>;

// Where the last positioned lookup of a table found (or did not find) its key.
// Advisory: always checked against the page before use.
struct PositionHint {
  std::uint32_t present = 0;  // 1 = present
  PageId leaf = 0;
  std::uint16_t slot = 0;
};

// Where the last of a run of lookups by ascending keys found its leaf. A
// lookup whose key is above the run's last key and not above that leaf's
// last key lies in that leaf's range, and looks there without descending.
// Valid only while the transaction changes no page: a run keeps one from its
// first lookup to its last.
struct KeyRunMemo {
  std::string table;
  PageId root = 0;
  PageId leaf = 0;
  std::uint16_t slot = 0;
  std::vector<std::uint8_t> last_key;
};

struct TableState {
  std::optional<TreePath> append_path;  // path of the right-most leaf
  PageId append_leaf = 0;
  std::optional<TreePath> delete_path;  // path of the leaf of the last delete
  PageId delete_leaf = 0;
  std::uint64_t entry_count = 0;        // entries of the tree, tombstones included
  PositionHint hint;
  PageId root = 0;
  std::uint16_t depth = 1;              // walk capacity: never below the levels of any path

  static TableState fresh(PageId root, std::uint16_t depth, std::uint64_t entry_count) {
    TableState s;
    s.root = root;
    s.depth = depth;
    s.entry_count = entry_count;
    return s;
  }
};

// (old id, new id) pairs of pages that copy-on-write moved.
using PageRemap = std::vector<std::pair<PageId, PageId>>;

namespace path_cache {

// Rewrites, in both cached paths, every entry page id equal to the old id of a
// pair to that pair's new id (the first matching pair wins). Child indexes are
// kept; the cached leaf ids are left to the caller.
void remap_pages(TableState& state, std::span<const std::pair<PageId, PageId>> pairs);
// Sets the root and drops both cached paths.
void reset(TableState& state, PageId root);
// Drops both cached paths.
void clear(TableState& state);

}  // namespace path_cache
}  // namespace orvanta
