// Compaction's rewrite of one page: references renumbered, descriptors of the
// named-table tree folded with the directory. Cell bytes change in place; no
// cell moves, grows or shrinks.
#include <fmt/core.h>

#include <string_view>

#include "common/endian.h"
#include "io/named_table_directory.h"
#include "txn/compaction_state.h"
#include "txn/table_descriptor.h"

namespace orvanta {
namespace {

StorageError rewrite_corrupt() { return StorageError::DatabaseCorrupted{}; }

// Replaces each child id in its cell and then the right child. An id without a mapping stops the
// loop with the page half rewritten, which is harmless because both callers drop the page on
// error.
Result<void, StorageError> rewrite_branch(const CompactionState& state, Page& page) {
  const std::vector<BranchCellRef> cells = ORV_TRY(decode_branch_cells(page));
  for (const BranchCellRef& cell : cells) {
    store_u32_le(page.data() + cell.offset, ORV_TRY(state.new_id(cell.child)));
  }
  if (page.right_child() == kInvalidPageId) return std::unexpected(rewrite_corrupt());
  page.set_right_child(ORV_TRY(state.new_id(page.right_child())));
  return {};
}

// A descriptor of the named-table tree: the directory's live entry for the
// same name wins; then its root is renumbered. Bytes 14..19 stay as read.
Result<void, StorageError> rewrite_descriptor(const CompactionState& state, Page& page,
                                              const LeafCellRef& cell) {
  // The exact size keeps the fixed offsets below inside the cell: root in bytes 0..3, count in
  // 4..11, depth in 12..13.
  if (cell.value_type != ValueType::Inline || cell.value_length != TableDescriptor::kSize) {
    return std::unexpected(rewrite_corrupt());
  }
  const auto key = cell.key(page);
  const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
  std::uint8_t* value = page.data() + cell.value_offset;
  // The directory's root is still a source id, so it is stored first and renumbered by the common
  // step below. With descriptor root 30, directory root 40 and page 40 mapped to 12, the value
  // holds 40 and then 12. Looking up 30 instead could fail, since number_pages leaves a replaced
  // root out.
  if (auto it = state.directory_index.find(named_table_hash(name));
      it != state.directory_index.end()) {
    const DirectoryTable& entry = state.directory[it->second];
    store_u32_le(value, entry.root);
    store_u64_le(value + 4, entry.count);
    store_u16_le(value + 12, entry.depth);
  }
  const PageId root = load_u32_le(value);
  if (root == kInvalidPageId) return std::unexpected(rewrite_corrupt());
  store_u32_le(value, ORV_TRY(state.new_id(root)));
  return {};
}

Result<void, StorageError> rewrite_leaf(const CompactionState& state, PageId old, Page& page) {
  const std::vector<LeafCellRef> cells = ORV_TRY(decode_leaf_cells(page));
  const bool catalog = state.tree_leaves.count(old) != 0;
  for (const LeafCellRef& cell : cells) {
    if (cell.value_type == ValueType::Overflow) {
      if (cell.value_length != kOverflowRefSize) {
        return std::unexpected(StorageError::CorruptOverflowChain{
            fmt::format("overflow reference on page {} has {} bytes instead of 8",
                        page_id_display(old), cell.value_length)});
      }
      std::uint8_t* ref = page.data() + cell.value_offset;
      // Only the first four bytes, the id of the chain head, change; the rest of the reference
      // stays as read.
      store_u32_le(ref, ORV_TRY(state.new_id(load_u32_le(ref))));
    }
    // Tombstones hold no descriptor to rewrite. An overflow cell in a named-table leaf does get
    // this far and is refused by rewrite_descriptor, which accepts inline values only.
    if (catalog && cell.value_type != ValueType::Tombstone) {
      ORV_CHECK(rewrite_descriptor(state, page, cell));
    }
  }
  return {};
}

}  // namespace

// A reference to a page that the numbering pass did not reach is an error, so no source id slips
// into the new file unchanged.
Result<PageId, StorageError> CompactionState::new_id(PageId old) const {
  const auto it = page_map.find(old);
  if (it == page_map.end()) return std::unexpected(StorageError::PageOutOfBounds{old});
  return it->second;
}

// Must run exactly once on a freshly read page: a second run would take the new ids for old ones
// and map them again or fail. The digest and write passes each apply it to their own copy and get
// the same bytes, because the maps it reads do not change in between.
Result<void, StorageError> rewrite_page(const CompactionState& state, PageId old, Page& page) {
  page.set_page_id(ORV_TRY(state.new_id(old)));
  switch (page.page_type()) {
    case PageType::Branch:
      return rewrite_branch(state, page);
    case PageType::Leaf:
      return rewrite_leaf(state, old, page);
    case PageType::Overflow:
      // Zero ends a chain and is kept. It stays unambiguous after renumbering because new id 0
      // belongs to the default root.
      if (page.next_page() != 0) page.set_next_page(ORV_TRY(state.new_id(page.next_page())));
      return {};
    default:
      return std::unexpected(
          StorageError::InvalidPageType{old, static_cast<std::uint16_t>(page.page_type())});
  }
}

}  // namespace orvanta
