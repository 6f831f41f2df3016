// ReadTxn: named tables, point lookups, overflow values and leaf walks.
#include <fmt/core.h>

#include <mutex>

#include "buffer/btree_walk.h"
#include "io/commit_slot.h"
#include "io/named_table_directory.h"
#include "io/page_io.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "txn/overflow_chain.h"
#include "txn/overflow_verified.h"
#include "txn/read_txn.h"
#include "txn/table_descriptor.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

using Bytes = std::span<const std::uint8_t>;

Bytes as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

StorageError invalid_type(const Page& page, PageId id) {
  return StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page.page_type())};
}

// Sets bit `id` of a sparse bitmap; false when it was already set.
bool mark_visited(std::unordered_map<std::uint32_t, std::uint64_t>& bitmap, PageId id) {
  std::uint64_t& word = bitmap[id / 64];
  const std::uint64_t bit = std::uint64_t{1} << (id % 64);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

// What a point lookup found in its leaf. The cell's value is copied out, so
// the leaf need not stay held (or locked) while the value is used.
struct LeafFind {
  enum class Kind { Absent, Inline, Overflow, Other };
  Kind kind = Kind::Absent;
  std::optional<SecretBuffer> value;  // Inline: the value
  std::size_t ref_size = 0;           // Overflow: the reference's stored size
  OverflowRef ref;                    // Overflow, when ref_size is right
};

LeafFind find_in_leaf(const Page& leaf, Bytes key) {
  LeafFind found;
  const leaf_node::SearchResult at = leaf_node::search(leaf, key);
  if (!at.found) return found;
  const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, at.index);
  switch (cell.value_type) {
    case ValueType::Inline:
      found.kind = LeafFind::Kind::Inline;
      found.value.emplace(cell.value);
      break;
    case ValueType::Overflow:
      found.kind = LeafFind::Kind::Overflow;
      found.ref_size = cell.value.size();
      if (found.ref_size == kOverflowRefSize) found.ref = OverflowRef::decode(cell.value);
      break;
    default:
      found.kind = LeafFind::Kind::Other;
  }
  return found;
}

}  // namespace

Result<TableHandle, StorageError> ReadTxn::open_table(std::string_view name) {
  ORV_CHECK(check_cancel());
  const std::string key(name);
  if (auto it = tables_.find(key); it != tables_.end()) return it->second;
  ORV_CHECK(check_cancel());
  TableHandle handle;
  if (overlay && overlay->tables.count(key) != 0) {
    handle = overlay->tables.at(key);
  } else {
    handle = ORV_TRY(resolve_table(name));
  }
  ORV_CHECK(check_cancel());
  tables_.emplace(key, handle);
  return handle;
}

// Table cache, else a descent of the named-table tree; then the directory.
Result<TableHandle, StorageError> ReadTxn::resolve_table(std::string_view name) {
  std::optional<TableDescriptor> cached;
  {
    std::lock_guard hold(table_cache_->lock);
    auto it = table_cache_->descriptors.find(std::string(name));
    if (it != table_cache_->descriptors.end()) cached = it->second;
  }
  TableHandle handle;
  if (cached) {
    handle = TableHandle{cached->entry_count, cached->root, cached->depth, cached->reserved};
  } else {
    handle = ORV_TRY(describe_table(name));
  }
  // A live entry names the tree, so its name must resolve unambiguously; an
  // entry with root and depth 0 only carries the entry count.
  const std::span<const NamedTableEntry> directory = snapshot_->directory;
  if (lookup_named_table(directory, name)) {
    ORV_CHECK(manager_.collision_index().get_or_init(manager_, name, cancel_token));
  }
  const TableRoot at = apply_directory(
      directory, name, TableDescriptor{handle.root, handle.entry_count, handle.depth});
  handle.root = at.root;
  handle.depth = at.depth;
  handle.entry_count = at.entry_count;
  return handle;
}

// The descriptor under `name` in the named-table tree, put into the shared
// table cache while it has room.
Result<TableHandle, StorageError> ReadTxn::describe_table(std::string_view name) {
  const PageId root = overlay ? overlay->named_table_root : snapshot_->named_table_root;
  if (root == CommitSlot::kNoPage) {
    return std::unexpected(StorageError::TableNotFound{table_name_text(name)});
  }
  const Bytes key = as_bytes(name);
  btree::detail::CycleGuard guard(root);
  std::optional<TableDescriptor> found;
  for (PageId id = root;;) {
    ORV_CHECK(check_cancel());
    const SharedPage page = ORV_TRY(descent_page(id));
    if (page->page_type() == PageType::Branch) {
      const PageId child = branch_node::child_at(*page, branch_node::search(*page, key));
      if (!guard.step(child)) return std::unexpected(StorageError::DatabaseCorrupted{});
      id = child;
      continue;
    }
    if (page->page_type() != PageType::Leaf) return std::unexpected(invalid_type(*page, id));
    const leaf_node::SearchResult at = leaf_node::search(*page, key);
    if (!at.found) return std::unexpected(StorageError::TableNotFound{table_name_text(name)});
    const leaf_node::LeafCell cell = leaf_node::cell_at(*page, at.index);
    if (cell.value_type == ValueType::Tombstone) {
      return std::unexpected(StorageError::TableNotFound{table_name_text(name)});
    }
    found = TableDescriptor::decode(cell.value);
    if (cell.value_type != ValueType::Inline || !found) {
      return std::unexpected(StorageError::DatabaseCorrupted{});
    }
    break;
  }
  ORV_CHECK(check_cancel());
  {
    std::lock_guard hold(table_cache_->lock);
    if (table_cache_->descriptors.size() < TableCache::kMaxNames) {
      table_cache_->descriptors.emplace(std::string(name), *found);
    }
  }
  return TableHandle{found->entry_count, found->root, found->depth, found->reserved};
}

Result<std::optional<std::pair<PageId, std::uint64_t>>, StorageError> ReadTxn::find_table(
    std::string_view name) {
  ORV_CHECK(check_cancel());
  auto handle = open_table(name);
  if (!handle) {
    if (handle.error().is<StorageError::TableNotFound>()) return std::nullopt;
    return std::unexpected(std::move(handle).error());
  }
  const SharedPage root = ORV_TRY(page_cached(handle->root));
  ORV_CHECK(check_cancel());
  return std::make_pair(handle->root, root->txn_id());
}

Result<std::optional<SecretBuffer>, StorageError> ReadTxn::table_get(std::string_view name,
                                                                      Bytes key) {
  ORV_CHECK(check_cancel());
  const TableHandle handle = ORV_TRY(open_table(name));
  std::optional<SecretBuffer> value = ORV_TRY(get(handle.root, key));
  ORV_CHECK(check_cancel());
  return value;
}

Result<std::optional<SecretBuffer>, StorageError> ReadTxn::get(PageId root, Bytes key) {
  btree::detail::CycleGuard guard(root);
  PageId id = root;
  // Branches stay in `pages` (few, and every lookup passes them); a leaf is
  // held only for this lookup, so the transaction's memory stays bounded
  // however many lookups it makes. Pages already held are used in place.
  SharedPage leaf_hold;
  auto visit = [&](PageId at) -> StorageResult<const Page*> {
    if (const Page* held = pages_.get(at)) return held;
    SharedPage fetched = ORV_TRY(fetch_checked(at));
    const Page* raw = fetched.get();
    if (fetched->page_type() == PageType::Branch) {
      pages_.insert(at, std::move(fetched));
    } else {
      leaf_hold = std::move(fetched);
    }
    return raw;
  };
  // A cached leaf of this snapshot that the transaction does not hold is
  // searched in the cache, without taking a reference to it; anything else
  // (not cached, a branch, a page failing the snapshot's checks) takes the
  // fetch, which also reports the errors.
  std::optional<LeafFind> found;
  auto find_cached_leaf = [&](PageId at) {
    if (at >= high_water_mark_) return;
    manager_.buffer_pool().with_cached(at, [&](const Page& cached) {
      if (cached.page_type() == PageType::Leaf && cached.page_id() == at &&
          cached.txn_id() <= snapshot_txn_id_) {
        found = find_in_leaf(cached, key);
      }
    });
  };
  const Page* page = ORV_TRY(visit(id));
  while (page->page_type() == PageType::Branch) {
    const PageId child = branch_node::child_at(*page, branch_node::search(*page, key));
    if (!guard.step(child)) return std::unexpected(StorageError::DatabaseCorrupted{});
    id = child;
    if (const Page* held = pages_.get(id)) {
      page = held;
      continue;
    }
    find_cached_leaf(id);
    if (found) break;
    page = ORV_TRY(visit(id));
  }
  if (!found) {
    if (page->page_type() != PageType::Leaf) return std::unexpected(invalid_type(*page, id));
    found = find_in_leaf(*page, key);
  }
  switch (found->kind) {
    case LeafFind::Kind::Inline:
      ORV_CHECK(charge_read_budget(read_budget, found->value->size()));
      return std::move(found->value);
    case LeafFind::Kind::Overflow:
      if (found->ref_size != kOverflowRefSize) {
        return std::unexpected(StorageError::CorruptOverflowChain{
            fmt::format("overflow reference has {} bytes instead of 8", found->ref_size)});
      }
      return ORV_TRY(read_overflow(found->ref.first_page, found->ref.total_length));
    default:
      return std::nullopt;
  }
}

Result<ReadTxn::KeyPosition, StorageError> ReadTxn::find_key_leaf(PageId root, Bytes key, bool keep) {
  btree::detail::CycleGuard guard(root);
  // The separators around the child taken, the deepest on each side: every
  // key of the leaf lies between them, so the leaf's search guesses from
  // them and need not read its first and last keys (two more cache misses
  // on a leaf not touched lately). An empty side is the tree's edge.
  Bytes low;
  Bytes high;
  auto position = [&](SharedPage leaf) -> KeyPosition {
    const leaf_node::SearchResult at = leaf_node::search_within(*leaf, key, low, high);
    return KeyPosition{std::move(leaf), at.index, at.found};
  };
  std::vector<SharedPage> held;  // branches fetched and not kept
  for (PageId id = root;;) {
    const Page* page = pages_.get(id);
    if (page == nullptr) {
      SharedPage fetched = ORV_TRY(fetch_checked(id));
      if (fetched->page_type() != PageType::Branch) {
        if (fetched->page_type() != PageType::Leaf) return std::unexpected(invalid_type(*fetched, id));
        return position(std::move(fetched));
      }
      page = fetched.get();
      if (keep) {
        pages_.insert(id, std::move(fetched));
      } else {
        held.push_back(std::move(fetched));  // the separators taken point into it
      }
    } else if (page->page_type() != PageType::Branch) {
      if (page->page_type() != PageType::Leaf) return std::unexpected(invalid_type(*page, id));
      return position(pages_.shared(id));
    }
    const std::size_t index = branch_node::search(*page, key);
    if (index > 0) low = branch_node::separator_at(*page, index - 1).key;
    if (index < page->cell_count()) high = branch_node::separator_at(*page, index).key;
    const PageId child = branch_node::child_at(*page, index);
    if (!guard.step(child)) return std::unexpected(StorageError::DatabaseCorrupted{});
    id = child;
  }
}

Result<ReadTxn::KeyPosition, StorageError> ReadTxn::key_leaf(PageId root, Bytes key) {
  return find_key_leaf(root, key, true);
}

Result<ReadTxn::KeyPosition, StorageError> ReadTxn::key_leaf_unkept(PageId root, Bytes key) {
  return find_key_leaf(root, key, false);
}

Result<SecretBuffer, StorageError> ReadTxn::read_overflow(PageId first_page,
                                                          std::uint32_t length) {
  if (overlay) return read_overflow_overlay(first_page, length);
  const VerifiedChainSnapshot source{manager_.page_io(),       manager_.cipher(),
                                     high_water_mark_,          snapshot_txn_id_,
                                     snapshot_->merkle_scheme,  cancel_token,
                                     read_budget};
  return read_overflow_verified(source, first_page, length);
}

// With an overlay the chain may be uncommitted: it is read through `pages`,
// else through the page cache, keeping only the most recent page fetched.
Result<SecretBuffer, StorageError> ReadTxn::read_overflow_overlay(PageId first_page,
                                                                  std::uint32_t length) {
  SharedPage recent;
  auto lookup = [&](PageId id) -> const Page* {
    if (const Page* held = pages_.get(id)) return held;
    return recent && recent->page_id() == id ? recent.get() : nullptr;
  };
  auto fetch = [&](PageId id) -> Result<void, StorageError> {
    if (lookup(id) != nullptr) return {};
    recent = ORV_TRY(fetch_checked(id));
    return {};
  };
  return read_overflow_chain(fetch, lookup, first_page, length, cancel_token, read_budget);
}

Result<std::vector<SharedPage>, StorageError> ReadTxn::leaf_pages(std::string_view name) {
  const TableHandle handle = ORV_TRY(open_table(name));
  std::vector<SharedPage> leaves;
  std::unordered_map<std::uint32_t, std::uint64_t> visited;
  std::vector<PageId> stack{handle.root};
  while (!stack.empty()) {
    ORV_CHECK(check_cancel());
    const PageId id = stack.back();
    stack.pop_back();
    if (!mark_visited(visited, id)) return std::unexpected(StorageError::DatabaseCorrupted{});
    SharedPage page = ORV_TRY(page_cached(id));
    if (page->page_type() == PageType::Branch) {
      if (page->right_child() != kInvalidPageId) stack.push_back(page->right_child());
      for (std::size_t i = page->cell_count(); i-- > 0;) {
        stack.push_back(branch_node::child_at(*page, i));
      }
    } else if (page->page_type() == PageType::Leaf) {
      leaves.push_back(std::move(page));
    } else {
      return std::unexpected(invalid_type(*page, id));
    }
  }
  return leaves;
}

}  // namespace orvanta
