// The verified tree walk and the two walks over the named-table tree.
#include "txn/verified_tree_walk.h"

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/endian.h"
#include "io/named_table_directory.h"
#include "page/page.h"
#include "txn/table_descriptor.h"

namespace orvanta {
namespace {

StorageError walk_corrupt() { return StorageError::DatabaseCorrupted{}; }

StorageError wrong_type(PageId id, const Page& page) {
  return StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page.page_type())};
}

// Pushes a branch's children in slot order, then its right child.
Result<void, StorageError> push_children(const Page& branch, std::vector<PageId>& stack) {
  const std::vector<BranchCellRef> cells = ORV_TRY(decode_branch_cells(branch));
  for (const BranchCellRef& cell : cells) stack.push_back(cell.child);
  if (branch.right_child() == kInvalidPageId) return std::unexpected(walk_corrupt());
  stack.push_back(branch.right_child());
  return {};
}

Result<void, StorageError> walk_leaf_chains(const VerifiedSource& source, PageId id,
                                            const Page& leaf, PageIdSet& walk,
                                            const PageTaken& taken, const PageVisit& visit) {
  const std::vector<LeafCellRef> cells = ORV_TRY(decode_leaf_cells(leaf));
  const ChainPageHook hook = [&](PageId chain_page) -> Result<void, StorageError> {
    if (!walk.insert(chain_page).second) {
      return std::unexpected(StorageError::CorruptOverflowChain{fmt::format(
          "overflow page {} is referenced more than once", page_id_display(chain_page))});
    }
    if (!taken(chain_page)) ORV_CHECK(visit(chain_page));
    return {};
  };
  for (const LeafCellRef& cell : cells) {
    if (cell.value_type != ValueType::Overflow) continue;
    ORV_CHECK(verify_overflow_chain(source, id, leaf, cell, hook));
  }
  return {};
}

// The traversal shared by both named-table walks: every page is added to
// `walk` (a repeat is DatabaseCorrupted), read verified, and leaves are handed
// to `on_leaf`.
template <class OnPage, class OnLeaf>
Result<void, StorageError> walk_catalog(const VerifiedSource& source, PageId root,
                                        OnPage on_page, OnLeaf on_leaf) {
  std::vector<PageId> stack{root};
  PageIdSet walk;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (!walk.insert(id).second || !on_page(id)) return std::unexpected(walk_corrupt());
    const SharedPage page = ORV_TRY(read_source_page(source, id));
    switch (page->page_type()) {
      case PageType::Leaf:
        ORV_CHECK(on_leaf(id, *page));
        break;
      case PageType::Branch:
        ORV_CHECK(push_children(*page, stack));
        break;
      default:
        return std::unexpected(wrong_type(id, *page));
    }
  }
  return {};
}

}  // namespace

Result<void, StorageError> verified_tree_walk(const VerifiedSource& source, PageId root,
                                              const PageTaken& taken, const PageVisit& visit) {
  if (taken(root)) return {};
  std::vector<PageId> stack{root};
  PageIdSet walk;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (!walk.insert(id).second) return std::unexpected(walk_corrupt());
    if (taken(id)) continue;
    const SharedPage page = ORV_TRY(read_source_page(source, id));
    ORV_CHECK(visit(id));
    switch (page->page_type()) {
      case PageType::Leaf:
        ORV_CHECK(walk_leaf_chains(source, id, *page, walk, taken, visit));
        break;
      case PageType::Branch:
        ORV_CHECK(push_children(*page, stack));
        break;
      default:
        return std::unexpected(wrong_type(id, *page));
    }
  }
  return {};
}

Result<std::vector<std::pair<std::uint32_t, PageId>>, StorageError> collect_named_table_roots(
    const VerifiedSource& source, PageId root, PageIdSet& shared) {
  std::vector<std::pair<std::uint32_t, PageId>> roots;
  std::unordered_map<std::uint32_t, std::string> names;  // hash -> first name
  const auto on_page = [&](PageId id) { return shared.insert(id).second; };
  const auto on_leaf = [&](PageId, const Page& leaf) -> Result<void, StorageError> {
    const std::vector<LeafCellRef> cells = ORV_TRY(decode_leaf_cells(leaf));
    for (const LeafCellRef& cell : cells) {
      if (cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type != ValueType::Inline || cell.value_length != TableDescriptor::kSize) {
        return std::unexpected(walk_corrupt());
      }
      const auto key = cell.key(leaf);
      const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
      const std::uint32_t hash = named_table_hash(name);
      const auto [it, fresh] = names.try_emplace(hash, name);
      if (!fresh && it->second != name) {
        return std::unexpected(StorageError::NamedTableHashCollision{
            table_name_text(name), table_name_text(it->second), hash});
      }
      const PageId table_root = load_u32_le(cell.value(leaf).data());
      if (table_root == kInvalidPageId) return std::unexpected(walk_corrupt());
      roots.emplace_back(hash, table_root);
    }
    return {};
  };
  ORV_CHECK(walk_catalog(source, root, on_page, on_leaf));
  return roots;
}

Result<void, StorageError> collect_named_table_leaves(const VerifiedSource& source, PageId root,
                                                      PageIdSet& leaves) {
  const auto on_page = [](PageId) { return true; };
  const auto on_leaf = [&](PageId id, const Page& leaf) -> Result<void, StorageError> {
    ORV_CHECK(decode_leaf_cells(leaf));
    leaves.insert(id);
    return {};
  };
  return walk_catalog(source, root, on_page, on_leaf);
}

}  // namespace orvanta
