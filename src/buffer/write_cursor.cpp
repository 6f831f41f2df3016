#include "buffer/write_cursor.h"

#include <algorithm>

#include "buffer/write_context.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"

namespace orvanta {
namespace {

bool on_path(const TreePath& path, PageId id) {
  return std::any_of(path.begin(), path.end(), [id](const PathEntry& e) { return e.page == id; });
}

StorageError invalid_type(const Page& page, PageId id) {
  return StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page.page_type())};
}

// A walk that has crossed this many leaf boundaries is taken for a scan, and
// the next siblings of its parent are loaded ahead, this many at a time, and
// the as many after them on other threads while the walk reads these: short
// walks (a seek and a step or two) load nothing they will not read. A batch
// that reaches the parent's last child runs on into the children of the
// branches after it (those already loaded), so that a walk crossing from
// one parent into the next finds its leaves loaded, however few children a
// parent has. The batches follow the walk's order, so the one under way
// starts at the first child the walk has not got yet.
constexpr std::uint32_t kReadAheadAfter = 4;
constexpr std::size_t kReadAheadPages = 128;

// Loads children `from` .. of `parent` ahead when child `from` is not in
// the page map yet, and starts the loads of the batch after them; `up` is
// the path entry above `parent` (null at the root), whose next children the
// batches run on into.
void read_ahead(WriteContext& ctx, const Page& parent, std::size_t from, const PathEntry* up) {
  if (ctx.pages.contains(branch_node::child_at(parent, from))) return;
  constexpr std::size_t kMost = 2 * kReadAheadPages;
  PageId ids[kMost];
  std::size_t n = 0;
  PageId parents[kMost];
  std::size_t parent_count = 0;
  // Children 0 .. cell_count (the last is right_child).
  auto take_children = [&](const Page& branch, std::size_t first) {
    const std::size_t children = branch.cell_count() + 1;
    for (std::size_t i = first; i < children && n < kMost; ++i) ids[n++] = branch_node::child_at(branch, i);
    parents[parent_count++] = branch.page_id();
  };
  take_children(parent, from);
  if (const Page* grand = up != nullptr ? ctx.pages.get(up->page) : nullptr) {
    for (std::size_t k = up->child_index + 1; n < kMost && k <= grand->cell_count(); ++k) {
      const Page* next = ctx.pages.get(branch_node::child_at(*grand, k));
      if (next == nullptr || next->page_type() != PageType::Branch) break;
      take_children(*next, 0);
    }
  }
  const std::size_t now = std::min(n, kReadAheadPages);
  ctx.prefetch_committed(std::span<const PageId>(ids, now), std::span<const PageId>(parents, parent_count),
                         std::span<const PageId>(ids + now, n - now));
}

// The path entry above the last one, or null.
const PathEntry* entry_above(const TreePath& path) { return path.size() >= 2 ? &path[path.size() - 2] : nullptr; }

// The child index of the left-most descent: 0, or right_child for a branch
// without cells (index 0 is then right_child as well).
constexpr std::size_t kLeftMost = 0;

}  // namespace

Result<TreeCursor, StorageError> TreeCursor::seek(WriteContext& ctx, PageId root,
                                                  std::span<const std::uint8_t> key) {
  TreeCursor cur;
  PageId id = root;
  for (;;) {
    if (on_path(cur.path, id)) return std::unexpected(StorageError::DatabaseCorrupted{});
    const Page* page = ORV_TRY(ctx.fetch(id));
    if (page->page_type() == PageType::Branch) {
      const std::size_t i = branch_node::search(*page, key);
      cur.path.push_back(PathEntry{id, i});
      id = branch_node::child_at(*page, i);
      continue;
    }
    if (page->page_type() != PageType::Leaf) return std::unexpected(invalid_type(*page, id));
    const leaf_node::SearchResult at = leaf_node::search(*page, key);
    cur.leaf = id;
    cur.index = static_cast<std::uint16_t>(at.index);
    const std::size_t count = page->cell_count();
    if (count > 0 && at.index == count) {
      ORV_CHECK(cur.next_leaf(ctx));
      return cur;
    }
    cur.valid = at.index < count;
    return cur;
  }
}

Result<TreeCursor, StorageError> TreeCursor::seek_before(WriteContext& ctx, PageId root,
                                                         std::span<const std::uint8_t> key) {
  TreeCursor cur;
  PageId id = root;
  for (;;) {
    if (on_path(cur.path, id)) return std::unexpected(StorageError::DatabaseCorrupted{});
    const Page* page = ORV_TRY(ctx.fetch(id));
    if (page->page_type() == PageType::Branch) {
      const std::size_t i = key.empty() ? page->cell_count() : branch_node::search(*page, key);
      cur.path.push_back(PathEntry{id, i});
      id = branch_node::child_at(*page, i);
      continue;
    }
    if (page->page_type() != PageType::Leaf) return std::unexpected(invalid_type(*page, id));
    cur.leaf = id;
    cur.index = static_cast<std::uint16_t>(key.empty() ? page->cell_count() : leaf_node::search(*page, key).index);
    if (cur.index > 0) {
      cur.valid = true;
      return cur;
    }
    ORV_CHECK(cur.prev_leaf(ctx));
    return cur;
  }
}

Result<TreeCursor, StorageError> TreeCursor::seek_first(const PageMap& pages, PageId root) {
  TreeCursor cur;
  PageId id = root;
  for (;;) {
    if (on_path(cur.path, id)) return std::unexpected(StorageError::DatabaseCorrupted{});
    const Page* page = pages.get(id);
    if (page == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
    if (page->page_type() == PageType::Branch) {
      cur.path.push_back(PathEntry{id, kLeftMost});
      id = branch_node::child_at(*page, kLeftMost);
      continue;
    }
    if (page->page_type() != PageType::Leaf) return std::unexpected(invalid_type(*page, id));
    cur.leaf = id;
    cur.index = 0;
    cur.valid = page->cell_count() > 0;
    return cur;
  }
}

Result<bool, StorageError> TreeCursor::next_entry(WriteContext& ctx) {
  if (!valid) return false;
  const Page* page = ORV_TRY(ctx.fetch(leaf));
  if (static_cast<std::size_t>(index) + 1 < page->cell_count()) {
    ++index;
    return true;
  }
  return next_leaf(ctx);
}

Result<bool, StorageError> TreeCursor::next_leaf(WriteContext& ctx) {
  while (!path.empty()) {
    const PathEntry last = path.back();
    path.pop_back();
    const Page* parent = ctx.pages.get(last.page);
    if (parent == nullptr) return std::unexpected(StorageError::PageOutOfBounds{last.page});
    if (last.child_index >= parent->cell_count()) continue;  // parent used up
    path.push_back(PathEntry{last.page, last.child_index + 1});
    PageId child = branch_node::child_at(*parent, last.child_index + 1);
    if (++leaves_crossed >= kReadAheadAfter) read_ahead(ctx, *parent, last.child_index + 1, entry_above(path));
    for (;;) {
      if (on_path(path, child)) return std::unexpected(StorageError::DatabaseCorrupted{});
      // Down into a branch's first child, which the batches may hold.
      if (leaves_crossed >= kReadAheadAfter && path.back().page != last.page && !ctx.pages.contains(child)) {
        read_ahead(ctx, ctx.resident(path.back().page), kLeftMost, entry_above(path));
      }
      const Page* page = ORV_TRY(ctx.fetch(child));
      if (page->page_type() == PageType::Leaf) {
        leaf = child;
        index = 0;
        valid = page->cell_count() > 0;
        return valid;
      }
      if (page->page_type() != PageType::Branch) {
        return std::unexpected(invalid_type(*page, child));
      }
      path.push_back(PathEntry{child, kLeftMost});
      child = branch_node::child_at(*page, kLeftMost);
    }
  }
  valid = false;
  return false;
}

Result<bool, StorageError> TreeCursor::prev_leaf(WriteContext& ctx) {
  while (!path.empty()) {
    const PathEntry last = path.back();
    if (last.child_index == 0) {  // parent used up
      path.pop_back();
      continue;
    }
    const Page* parent = ctx.pages.get(last.page);
    if (parent == nullptr) return std::unexpected(StorageError::PageOutOfBounds{last.page});
    path.back().child_index = last.child_index - 1;
    PageId child = branch_node::child_at(*parent, last.child_index - 1);
    for (;;) {
      if (on_path(path, child)) return std::unexpected(StorageError::DatabaseCorrupted{});
      const Page* page = ORV_TRY(ctx.fetch(child));
      if (page->page_type() == PageType::Leaf) {
        if (page->cell_count() == 0) break;  // on to the leaf before it
        leaf = child;
        index = static_cast<std::uint16_t>(page->cell_count());
        valid = true;
        return true;
      }
      if (page->page_type() != PageType::Branch) return std::unexpected(invalid_type(*page, child));
      path.push_back(PathEntry{child, page->cell_count()});
      child = branch_node::child_at(*page, page->cell_count());
    }
  }
  valid = false;
  return false;
}

}  // namespace orvanta
