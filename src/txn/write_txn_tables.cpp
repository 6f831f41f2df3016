// WriteTxn: named tables. A table's name leads to its TableDescriptor in the
// named-table tree; the commit slot's directory takes precedence over it.
// Descriptors are never written here: the commit records every table whose
// root or depth differs from its `opened_roots` record, or that has none.
#include <fmt/core.h>

#include <algorithm>
#include <unordered_set>

#include "buffer/page_id_hash.h"
#include "common/internal_error.h"
#include "io/commit_slot.h"
#include "io/named_table_directory.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "txn/table_descriptor.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

using Bytes = std::span<const std::uint8_t>;

Bytes tables_as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

StorageError tables_invalid_type(const Page& page, PageId id) {
  return StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page.page_type())};
}

}  // namespace

// Walks from `root` to the leaf for `name` and copies out the cell there. It reads with pages.get,
// not fetch, so a page outside the page map ends it with PageOutOfBounds; callers run
// btree::descend with the same root and key first. A tombstone comes back as a found value, so
// callers test for that type as well as for none.
Result<std::optional<FoundValue>, StorageError> WriteTxn::find_descriptor(PageId root,
                                                                          std::string_view name) {
  const Bytes key = tables_as_bytes(name);
  PageId id = root;
  for (;;) {
    const Page* page = ctx_.pages.get(id);
    if (page == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
    if (page->page_type() == PageType::Branch) {
      id = branch_node::child_at(*page, branch_node::search(*page, key));
      continue;
    }
    if (page->page_type() != PageType::Leaf) return std::unexpected(tables_invalid_type(*page, id));
    const leaf_node::SearchResult at = leaf_node::search(*page, key);
    if (!at.found) return std::nullopt;
    const leaf_node::LeafCell cell = leaf_node::cell_at(*page, at.index);
    // The value is copied because the cell lies in the page, and the result is used after later
    // calls that may change the page map.
    return FoundValue{cell.value_type, SecretBuffer(cell.value)};
  }
}

// Registers the table's state once per transaction; later calls return at the first lookup.
// Nothing is entered in the maps until the descriptor has been decoded and the collision index
// consulted, so an error up to there leaves no half-opened table.
Result<void, StorageError> WriteTxn::open_table(std::string_view name) {
  ORV_CHECK(prologue());
  // This lookup must come before the tree search: a table created here has a state but no
  // descriptor until the commit, so the tree alone would report it as not found.
  if (table_state(name) != nullptr) return {};
  const std::string key(name);
  ORV_CHECK(load_named_table_tree());
  const PageId tree_root = named_table_tree_->root;
  ORV_CHECK(btree::descend(ctx_, tree_root, tables_as_bytes(name)));
  const std::optional<FoundValue> found = ORV_TRY(find_descriptor(tree_root, name));
  if (!found || found->value_type == ValueType::Tombstone) {
    return std::unexpected(StorageError::TableNotFound{table_name_text(name)});
  }
  const std::optional<TableDescriptor> descriptor = TableDescriptor::decode(found->value.span());
  // The type is tested along with the decoding, since bytes of an overflow reference must not be
  // taken for a descriptor. A tombstone was already answered with TableNotFound above.
  if (found->value_type != ValueType::Inline || !descriptor) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  ORV_CHECK(manager_.collision_index().get_or_init(manager_, name, cancel_token));
  const TableRoot at = apply_directory(snapshot_->directory, name, *descriptor);
  // Both records start with the same root and depth. write_descriptors compares them later: opened
  // at root 40, depth 2 and still there, the table is skipped; with its root moved to 57, it gets
  // a new descriptor.
  opened_roots_[key] = OpenedRoot{at.root, at.depth};
  table_states_[key] = TableState::fresh(at.root, at.depth, at.entry_count);
  return prologue();
}

// Answers from the tree alone. A table created in this transaction is not in it before the commit,
// so callers that ask whether a name is live look in table_states_ first.
Result<bool, StorageError> WriteTxn::named_in_tree(std::string_view name) {
  ORV_CHECK(load_named_table_tree());
  ORV_CHECK(btree::descend(ctx_, named_table_tree_->root, tables_as_bytes(name)));
  const std::optional<FoundValue> found = ORV_TRY(find_descriptor(named_table_tree_->root, name));
  return found && found->value_type != ValueType::Tombstone;
}

// A name is refused when another name live in this transaction shares its
// directory hash. The candidates are the committed names by hash (a superset
// of the committed tree's, which holds every name this transaction opened)
// and the names this transaction made; each is live while it has a table
// state or, else, a descriptor in this transaction's tree. So a name dropped
// or renamed away here is free again, and the cost is that of the names the
// hash meets, not of every table.
Result<void, StorageError> WriteTxn::check_name_hash(std::string_view name,
                                                     std::optional<std::string_view> except) {
  const std::uint32_t hash = named_table_hash(name);
  auto other = [&](std::string_view candidate) {
    // `except` is the old name in a rename. It still has its table state while the check runs, so
    // without this exemption a rename between two names of equal hash would collide with the very
    // table being renamed.
    return candidate != name && (!except || candidate != *except);
  };
  auto collision = [&](std::string_view existing) {
    return StorageError::NamedTableHashCollision{table_name_text(name),
                                                 table_name_text(existing), hash};
  };
  if (auto made = made_names_.find(hash); made != made_names_.end()) {
    for (const std::string& candidate : made->second) {
      // A made name may since have been dropped, renamed away or undone by a savepoint rollback;
      // only one that still has a table state blocks the new name.
      if (other(candidate) && table_states_.count(candidate) != 0) return std::unexpected(collision(candidate));
    }
  }
  ORV_CHECK(load_named_table_tree());
  const std::vector<std::string> committed =
      ORV_TRY(manager_.committed_names().names_with(manager_, snapshot_, hash, cancel_token));
  for (const std::string& candidate : committed) {
    ORV_CHECK(prologue());
    if (!other(candidate)) continue;
    // The state is tested first because it needs no page access. The tree then decides for
    // committed names not open here, and for those dropped here, whose descriptor is gone.
    if (table_states_.count(candidate) != 0 || ORV_TRY(named_in_tree(candidate))) {
      return std::unexpected(collision(candidate));
    }
  }
  return {};
}

void WriteTxn::note_made_name(std::string_view name) {
  std::vector<std::string>& same = made_names_[named_table_hash(name)];
  // Creating, dropping and creating the same name again keeps a single entry, so the list grows
  // with distinct names and not with operations.
  if (std::find(same.begin(), same.end(), name) == same.end()) same.emplace_back(name);
}

// All checks run before the page is allocated, and their errors are returned without poisoning: a
// refused name leaves the transaction usable. From the allocation on, a failure is poisoned.
Result<void, StorageError> WriteTxn::create_table(std::string_view name) {
  ORV_CHECK(prologue());
  table_side_cache.clear();
  ORV_CHECK(load_named_table_tree());
  const std::string key(name);
  // Finds tables created, renamed or opened in this transaction; the tree search below finds
  // committed ones that were not opened yet. Neither test covers the other.
  if (table_states_.count(key) != 0) {
    return std::unexpected(StorageError::TableAlreadyExists{table_name_text(name)});
  }
  ORV_CHECK(btree::descend(ctx_, named_table_tree_->root, tables_as_bytes(name)));
  const std::optional<FoundValue> found = ORV_TRY(find_descriptor(named_table_tree_->root, name));
  if (found && found->value_type != ValueType::Tombstone) {
    return std::unexpected(StorageError::TableAlreadyExists{table_name_text(name)});
  }
  ORV_CHECK(check_name_hash(name, std::nullopt));
  auto id = ctx_.allocate();
  if (!id) return std::unexpected(poison(std::move(id).error()));
  auto page = Page::create_shared(*id, PageType::Leaf, ctx_.txn_id);
  ctx_.pages.insert(*id, std::move(page));
  // The new table is one empty leaf: depth 1, no entries. Its descriptor is left to the commit,
  // which writes one for a state that has no opened_roots_ record.
  table_states_[key] = TableState::fresh(*id, 1, 0);
  note_made_name(name);
  forget_absent(name);
  // This flag makes descriptors_can_wait return false, so the commit writes descriptors even when
  // the sync mode is Off.
  named_tables_changed_ = true;
  return epilogue();
}

// Releases a whole tree and its overflow chains in three steps: walk the tree and note the chain
// heads, walk the chains, then append the ids to freed_pages. No id is appended before both walks
// have succeeded, so corruption found halfway releases no page.
Result<void, StorageError> WriteTxn::free_tree(PageId root) {
  std::vector<PageId> tree;
  std::vector<PageId> heads;
  std::unordered_set<PageId, PageIdHash> seen;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    ORV_CHECK(prologue());
    const PageId id = stack.back();
    stack.pop_back();
    // A tree reaches each page once. A second visit means a cycle or a shared page, which would
    // loop forever or put one id on freed_pages twice.
    if (!seen.insert(id).second) return std::unexpected(StorageError::DatabaseCorrupted{});
    tree.push_back(id);
    // A page loaded only to be read here (committed, or moved out by a
    // spill) leaves memory again once read: freeing a large tree must not
    // bring all of its leaves in at once.
    const bool resident = ctx_.pages.contains(id);
    // A page this transaction moved out is a leaf (branches stay in memory);
    // one without overflow references has nothing to give and is not read.
    if (!resident && ctx_.spilled.find(id) != nullptr && !ctx_.spilled_overflow_leaves.contains(id)) {
      ctx_.spilled.erase(id);
      continue;
    }
    const Page* page = ORV_TRY(ctx_.fetch(id));
    if (page->page_type() == PageType::Branch) {
      for (std::size_t i = 0; i < page->cell_count(); ++i) {
        stack.push_back(branch_node::child_at(*page, i));
      }
      // The right-most child is held outside the cells, so a branch with 3 cells can lead to 4
      // children.
      if (page->right_child() != kInvalidPageId) stack.push_back(page->right_child());
    } else if (page->page_type() == PageType::Leaf) {
      for (std::size_t i = 0; i < page->cell_count(); ++i) {
        const leaf_node::LeafCell cell = leaf_node::cell_at(*page, i);
        if (cell.value_type != ValueType::Overflow) continue;
        // Checked before the decoding, which takes an 8-byte reference; a shorter value would be
        // read past its end.
        if (cell.value.size() < kOverflowRefSize) {
          return std::unexpected(StorageError::CorruptOverflowChain{fmt::format(
              "overflow reference has {} bytes instead of 8", cell.value.size())});
        }
        heads.push_back(OverflowRef::decode(cell.value).first_page);
      }
    } else {
      return std::unexpected(tables_invalid_type(*page, id));
    }
    if (!resident) ctx_.pages.remove(id);
  }
  std::vector<PageId> chains;
  for (PageId head : heads) {
    for (PageId id = head; id != 0;) {
      if (cancel_requested(cancel_token)) return std::unexpected(StorageError::Interrupted{});
      // `seen` still holds the tree's pages, so this catches a chain that runs into the tree or
      // another chain as well as one that loops: for 9, 10, 9 the second 9 fails to insert. A next
      // page of 0 ends a chain.
      if (!seen.insert(id).second) {
        return std::unexpected(StorageError::CorruptOverflowChain{
            fmt::format("cycle or duplicate reference to page {}", page_id_display(id))});
      }
      const bool resident = ctx_.pages.contains(id);
      const Page* page = ORV_TRY(ctx_.fetch(id));
      if (page->page_type() != PageType::Overflow) {
        return std::unexpected(tables_invalid_type(*page, id));
      }
      chains.push_back(id);
      // Read before the page may leave the map, as the pointer must not be used after the removal.
      const PageId next = page->next_page();
      if (!resident) ctx_.pages.remove(id);
      id = next;
    }
  }
  for (const std::vector<PageId>* ids : {&tree, &chains}) {
    for (PageId id : *ids) {
      if (cancel_requested(cancel_token)) {
        // Unlike the walks above, this stop poisons: part of the ids may already be on freed_pages
        // while the table still refers to them.
        return std::unexpected(poison(StorageError::Interrupted{}));
      }
      ctx_.freed_pages.push_back(id);
    }
  }
  return {};
}

Result<void, StorageError> WriteTxn::drop_table(std::string_view name) {
  ORV_CHECK(prologue());
  table_side_cache.erase(std::string(name));
  ORV_CHECK(open_table(name));
  ORV_CHECK(load_named_table_tree());
  const TableState state = opened_state(name);
  // Brings in the pages on the way to the descriptor before anything is released, so a failed read
  // here returns with the table intact.
  ORV_CHECK(btree::descend(ctx_, named_table_tree_->root, tables_as_bytes(name)));
  ORV_CHECK(free_tree(state.root));
  // The recent-state slots point into the map's nodes, so they are cleared before the node is
  // erased. The opened_roots_ record stays on purpose of use: list_name_changes finds dropped
  // committed names through it.
  forget_last_state();
  table_states_.erase(std::string(name));
  auto deleted = btree::delete_resident(ctx_, *named_table_tree_, tables_as_bytes(name));
  if (!deleted) return std::unexpected(poison(std::move(deleted).error()));
  named_tables_changed_ = true;
  return epilogue();
}

Result<bool, StorageError> WriteTxn::drop_table_if_present(std::string_view name) {
  ORV_CHECK(prologue());
  for (const std::string& absent : absent_tables_) {
    if (absent == name) return false;
  }
  Result<void, StorageError> dropped = drop_table(name);
  if (!dropped && !dropped.error().is<StorageError::TableNotFound>()) {
    return std::unexpected(std::move(dropped).error());
  }
  // Reached both after a drop and when there was no table, since the name is absent in either
  // case. With 8 names kept, further ones are not remembered and are simply looked up again on
  // each call.
  if (absent_tables_.size() < kAbsentTablesKept) absent_tables_.emplace_back(name);
  return dropped.has_value();
}

// Replaces the tree with a new empty leaf and returns the number of entries it had. The state is
// copied first because the entry in the map is overwritten before the count is returned.
Result<std::uint64_t, StorageError> WriteTxn::clear_table(std::string_view name) {
  ORV_CHECK(prologue());
  table_side_cache.erase(std::string(name));
  ORV_CHECK(open_table(name));
  const TableState state = opened_state(name);
  ORV_CHECK(free_tree(state.root));
  auto id = ctx_.allocate();
  if (!id) return std::unexpected(poison(std::move(id).error()));
  ctx_.pages.insert(*id, Page::create_shared(*id, PageType::Leaf, ctx_.txn_id));
  // Assigned in place, so the map node and the recent-state pointers to it stay valid and need no
  // reset. opened_roots_ keeps the old root, by which the commit sees the change.
  opened_state(name) = TableState::fresh(*id, 1, 0);
  ORV_CHECK(epilogue());
  return state.entry_count;
}

Result<void, StorageError> WriteTxn::rename_table(std::string_view old_name,
                                                  std::string_view new_name) {
  ORV_CHECK(prologue());
  table_side_cache.clear();
  ORV_CHECK(open_table(old_name));
  // The old name is open by now, so renaming a table to its own name ends here with
  // TableAlreadyExists.
  if (table_states_.count(std::string(new_name)) != 0) {
    return std::unexpected(StorageError::TableAlreadyExists{table_name_text(new_name)});
  }
  ORV_CHECK(load_named_table_tree());
  ORV_CHECK(btree::descend(ctx_, named_table_tree_->root, tables_as_bytes(new_name)));
  const std::optional<FoundValue> found =
      ORV_TRY(find_descriptor(named_table_tree_->root, new_name));
  if (found && found->value_type != ValueType::Tombstone) {
    return std::unexpected(StorageError::TableAlreadyExists{table_name_text(new_name)});
  }
  ORV_CHECK(check_name_hash(new_name, old_name));
  ORV_CHECK(btree::descend(ctx_, named_table_tree_->root, tables_as_bytes(old_name)));
  // A recent-state slot would otherwise still lead from the old name to this state after the
  // rename.
  forget_last_state();
  // Moving the node carries the state over without a copy; the table's own pages are not touched.
  // The node exists, since open_table registered the old name above.
  auto node = table_states_.extract(std::string(old_name));
  node.key() = std::string(new_name);
  table_states_.insert(std::move(node));
  note_made_name(new_name);
  forget_absent(new_name);
  auto deleted = btree::delete_resident(ctx_, *named_table_tree_, tables_as_bytes(old_name));
  if (!deleted) return std::unexpected(poison(std::move(deleted).error()));
  named_tables_changed_ = true;
  return epilogue();
}

// Creates nothing: it gives the table's root page id and the transaction id stamped on that page,
// or none when there is no such table.
Result<std::optional<std::pair<PageId, std::uint64_t>>, StorageError> WriteTxn::ensure_table(
    std::string_view name) {
  ORV_CHECK(prologue());
  auto opened = open_table(name);
  if (!opened) {
    if (opened.error().is<StorageError::TableNotFound>()) return std::nullopt;
    return std::unexpected(std::move(opened).error());
  }
  const PageId root = opened_state(name).root;
  const Page* page = ORV_TRY(ctx_.fetch(root));
  const std::uint64_t stamp = page->txn_id();
  ORV_CHECK(prologue());
  return std::make_pair(root, stamp);
}

Result<std::uint64_t, StorageError> WriteTxn::table_info(std::string_view name) {
  ORV_CHECK(prologue());
  ORV_CHECK(open_table(name));
  ORV_CHECK(prologue());
  return opened_state(name).entry_count;
}

// Visits each branch and leaf below `root`, failing on a repeated page or a wrong page type.
// Overflow chains are not followed, and unlike free_tree it does not remove the pages it fetched.
Result<void, StorageError> WriteTxn::tree_pages(PageId root) {
  std::unordered_set<PageId, PageIdHash> seen;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    if (cancel_requested(cancel_token)) return std::unexpected(StorageError::Interrupted{});
    const PageId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) return std::unexpected(StorageError::DatabaseCorrupted{});
    const Page* page = ORV_TRY(ctx_.fetch(id));
    if (page->page_type() == PageType::Branch) {
      for (std::size_t i = 0; i < page->cell_count(); ++i) {
        stack.push_back(branch_node::child_at(*page, i));
      }
      if (page->right_child() != kInvalidPageId) stack.push_back(page->right_child());
    } else if (page->page_type() != PageType::Leaf) {
      return std::unexpected(tables_invalid_type(*page, id));
    }
  }
  return {};
}

Result<void, StorageError> WriteTxn::force_descriptor_rewrite(std::span<const std::string> names) {
  ORV_CHECK(prologue());
  // All names are opened before the first record is erased, so an unknown name fails the call
  // before it changes anything.
  for (const std::string& name : names) ORV_CHECK(open_table(name));
  for (const std::string& name : names) {
    // Without this record write_descriptors cannot find the table unchanged, and so writes its
    // descriptor even if root and depth are the same.
    opened_roots_.erase(name);
    named_tables_changed_ = true;
    ++change_count_;
    if (cancel_requested(cancel_token)) return std::unexpected(poison(StorageError::Interrupted{}));
  }
  force_commit_ = true;
  return epilogue();
}

Result<bool, StorageError> WriteTxn::table_delete(std::string_view table, Bytes key) {
  ORV_CHECK(prologue());
  // The test spares building a std::string for each delete while the cache is empty.
  if (!table_side_cache.empty()) table_side_cache.erase(std::string(table));
  ORV_CHECK(open_table(table));
  TableState& state = opened_state(table);
  auto deleted = [&]() -> Result<btree::DeleteOutcome, StorageError> {
    // An empty result means the cached route did not apply, not that the key is absent; only then
    // is the path from the root built.
    std::optional<btree::DeleteOutcome> fast = ORV_TRY(btree::erase_cached(ctx_, state, key));
    if (fast) return *fast;
    // The path is kept per thread so that deletes can reuse it. The flag catches a nested use,
    // which would overwrite a path still being read.
    thread_local TreePath scratch;
    thread_local bool borrowed = false;
    if (borrowed) unreachable("delete scratch path already borrowed");
    borrowed = true;
    auto release = [](bool* flag) { *flag = false; };
    // Serves as a scope guard: its deleter clears the flag on each return, including the early one
    // when the descent fails. Otherwise the next delete on this thread would stop at the check
    // above.
    std::unique_ptr<bool, decltype(release)> hold(&borrowed, release);
    const PageId leaf = ORV_TRY(btree::descend_path(ctx_, state.root, key, scratch));
    return btree::erase(ctx_, state, key, scratch, leaf);
  }();
  if (!deleted) return std::unexpected(poison(std::move(deleted).error()));
  if (deleted->deleted) {
    if (deleted->overflow) ORV_CHECK(free_overflow(*deleted->overflow));
    ++change_count_;
  }
  // The deletion is already in the pages here, so a cancellation has to poison; a plain error
  // would leave the status usable with the change in place.
  if (cancel_requested(cancel_token)) return std::unexpected(poison(StorageError::Interrupted{}));
  return deleted->deleted;
}

}  // namespace orvanta
