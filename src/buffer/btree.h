// B+tree algorithms of the single write transaction (buffer layer; calls the
// page layer's cell operations and the page allocator).
//
// Tree shape: leaf pages hold entries in key order; a branch page with n cells
// has n + 1 children (child i of cell i for i < n, right_child for i = n). A
// separator bounds the keys to its right from below, so a key equal to a
// separator lives to its right; a separator made by a split is the first key
// of the new right page. Deletion never merges: leaves may lie at different
// depths, and nothing here relies on equal depths.
//
// Everything works on a WriteContext's page map: pages are fetched into it,
// copied to new ids before they change (make_writable), and never written to
// the file. An error may leave copies already made; the write transaction then
// refuses further work and is rolled back by its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "buffer/btree_state.h"
#include "common/cancel_token.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"
#include "page/page_format.h"

namespace orvanta {
class Page;
struct WriteContext;
}

namespace orvanta::btree {

using Bytes = std::span<const std::uint8_t>;
template <class T>
using StorageResult = Result<T, StorageError>;

// ---- walking and lookup -------------------------------------------------

// The leaf for `key`; fetched pages stay in the page map. Cycles are caught
// with Brent's method (DatabaseCorrupted).
StorageResult<PageId> descend(WriteContext& ctx, PageId root, Bytes key);
// The same walk, recording every branch step into `path` (cleared first); a
// branch page met twice is DatabaseCorrupted.
StorageResult<PageId> descend_path(WriteContext& ctx, PageId root, Bytes key, TreePath& path);
// The same over resident pages only: a page missing from the map is
// PageOutOfBounds. `path` is cleared and reserved for `depth` entries.
StorageResult<PageId> descend_path_resident(const WriteContext& ctx, PageId root,
                                            std::uint16_t depth, Bytes key, TreePath& path);

// Outcome of a positioned lookup in one leaf. `index` is the slot of the
// match, or the insertion index when absent; `value` borrows from the page.
struct Lookup {
  bool found = false;
  PageId leaf = 0;
  std::size_t index = 0;
  ValueType value_type = ValueType::Inline;
  Bytes value;
};
// Looks `key` up in a resident leaf, probing the hinted slot and its
// neighbours first when `hint` names this leaf.
StorageResult<Lookup> lookup(const WriteContext& ctx, PageId leaf, Bytes key,
                             const PositionHint* hint);

// The separators around the leaf `path` leads to: every key of the leaf is
// at least `low` and below `high`; empty at the tree's edges. Both borrow
// from the branch pages of the path.
struct LeafBounds {
  Bytes low;
  Bytes high;
};
LeafBounds leaf_bounds(const WriteContext& ctx, const TreePath& path);

// ---- copy-on-write of paths ---------------------------------------------

// The page's writable id: itself when stamped with the transaction's id,
// else a fresh copy under a newly allocated id (the old id is released).
StorageResult<PageId> make_writable(WriteContext& ctx, PageId page);

struct SetChild {
  PageId parent;      // the parent's writable id
  bool right_child;   // the index was the parent's cell_count
};
// Points child slot `index` of `parent` at `child`, copying the parent first;
// no change when it is writable and already points there.
StorageResult<SetChild> set_child(WriteContext& ctx, PageId parent, std::uint64_t index,
                                  PageId child);
// set_child bottom-up along `path`, rewriting each entry's page id; returns
// the root's writable id (`child` itself for an empty path).
StorageResult<PageId> repoint_path(WriteContext& ctx, TreePath& path, PageId child);

// ---- insertion ------------------------------------------------------------

struct InsertOutcome {
  bool new_key = false;
  std::optional<PageId> replaced_overflow;  // first page of a replaced chain
};
// Inserts or replaces `key` in leaf `leaf`, reached by `path` (rewritten).
StorageResult<InsertOutcome> insert(WriteContext& ctx, TableState& state, Bytes key,
                                    ValueType value_type, Bytes value, TreePath& path,
                                    PageId leaf, const PositionHint* hint);

// Whether the append fast path applies to `key`: the right-most leaf is cached,
// still current, holds cells, and `key` sorts after its last key.
bool append_applies(const WriteContext& ctx, const TableState& state, Bytes key);

enum class AppendResult : std::uint8_t { Appended = 1, NotApplicable = 2 };
// The append fast path: places a key greater than every key of the cached
// right-most leaf without a descent.
StorageResult<AppendResult> try_append(WriteContext& ctx, TableState& state, Bytes key,
                                       ValueType value_type, Bytes value);

// The append fast path for whole cells of another leaf: cells [from, to) of
// leaf `source`, their keys ascending and the first above every key of the
// tree, go into the cached right-most leaf, each as try_append would place
// it, while that leaf is the transaction's own and each cell fits its
// contiguous gap. Returns how many went in: it stops before the first cell
// that would need a split or a compaction, that is not Inline or whose
// value passes `max_inline`, and places none when the fast path does not
// apply. The caller inserts that cell through the general road.
StorageResult<std::size_t> append_cells(WriteContext& ctx, TableState& state, const Page& source,
                                        std::size_t from, std::size_t to, std::size_t max_inline);

struct InsertIfAbsent {
  bool inserted = false;
  ValueType existing_type = ValueType::Inline;  // when not inserted
  SecretBuffer existing_value;                  // copy, when not inserted
};
// Inserts unless a live (non-tombstone) entry exists; then returns it.
StorageResult<InsertIfAbsent> insert_if_absent(WriteContext& ctx, TableState& state, Bytes key,
                                               ValueType value_type, Bytes value,
                                               TreePath& path, PageId leaf);

struct LeafSplit {
  SecretBuffer separator;  // first key of the right page
  PageId right = 0;
};
// Splits writable leaf `leaf` around the new cell. In append mode the leaf
// stays as it is and the new right leaf starts with the one new entry.
StorageResult<LeafSplit> split_leaf(WriteContext& ctx, PageId leaf, Bytes key,
                                    ValueType value_type, Bytes value, bool append_mode);
// Carries a split up `path`, splitting full branch pages and growing a new
// root when needed (depth + 1). In append mode `path` becomes the new
// right-most path. Returns the root's id.
StorageResult<PageId> propagate_split(WriteContext& ctx, TreePath& path, PageId left,
                                      Bytes separator, PageId right, std::uint16_t& depth,
                                      bool append_mode);

// ---- deletion -------------------------------------------------------------

struct DeleteOutcome {
  bool deleted = false;
  std::optional<PageId> overflow;  // first page of the deleted value's chain
};
// Deletes `key` from leaf `leaf`, reached by `path` (rewritten). An emptied
// non-root leaf is removed from its parent.
StorageResult<DeleteOutcome> erase(WriteContext& ctx, TableState& state, Bytes key,
                                   TreePath& path, PageId leaf);
// Removes the child pointer held by the last of the first `length` entries of
// `path` from its page; returns the root's id (depth may drop).
StorageResult<PageId> remove_child(WriteContext& ctx, TreePath& path, std::size_t length,
                                   std::uint16_t& depth);
// The delete fast path through the leaf of the previous delete. None when it
// does not apply (the caller walks from the root).
StorageResult<std::optional<DeleteOutcome>> erase_cached(WriteContext& ctx, TableState& state,
                                                         Bytes key);
// A resident walk from the state's root, then erase; whether the key went.
StorageResult<bool> delete_resident(WriteContext& ctx, TableState& state, Bytes key);
// Deletes the keys given in ascending order (a repeat of the key before it
// counts as absent; keys out of order are an internal error) leaf by leaf:
// one descent and at most one copy per leaf, the same tree as `erase` one key
// at a time. Absent keys are skipped. Appends the first page of each deleted
// Overflow value to `deleted_overflow`; returns the number deleted.
StorageResult<std::uint64_t> erase_sorted_batch(WriteContext& ctx, TableState& state,
                                                std::span<const Bytes> keys,
                                                const CancelTokenRef& token,
                                                std::vector<PageId>& deleted_overflow);

// Chooses the cells of one leaf to delete, for erase_picked.
class LeafPicker {
 public:
  virtual ~LeafPicker() = default;
  // Appends the slots of `leaf` to delete, ascending; false stops the walk
  // with this leaf unchanged (the picker keeps its reason).
  virtual bool pick(const Page& leaf, std::vector<std::size_t>& slots) = 0;
};
struct PickedErase {
  std::uint64_t deleted = 0;
  bool stopped = false;  // the picker stopped the walk
};
// Visits the leaves left to right and deletes the cells `picker` chooses in
// each: one descent and at most one copy per leaf, the same tree as `erase`
// one key at a time in key order. Cancellation is tested before each leaf;
// cells deleted before a stop or a failure stay deleted, and `out` tells
// how many. Appends the first page of each deleted Overflow value to
// `deleted_overflow`.
StorageResult<void> erase_picked(WriteContext& ctx, TableState& state, LeafPicker& picker,
                                 const CancelTokenRef& token, std::vector<PageId>& deleted_overflow,
                                 PickedErase& out);

// ---- sorted batch update --------------------------------------------------

struct BatchItem {
  Bytes key;
  ValueType value_type = ValueType::Inline;
  Bytes value;
};
// Replaces the values of existing keys given in ascending order in one pass
// over resident leaves. Appends the first page of each replaced Overflow
// value to `replaced_overflow` and the position of each key not found to
// `not_found`. Returns the number replaced; entry_count does not change.
StorageResult<std::uint64_t> update_sorted_batch(WriteContext& ctx, TableState& state,
                                                 std::span<const BatchItem> items,
                                                 const CancelTokenRef& token,
                                                 std::vector<PageId>& replaced_overflow,
                                                 std::vector<std::uint64_t>& not_found);

}  // namespace orvanta::btree
