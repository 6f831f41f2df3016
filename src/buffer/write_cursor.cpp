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
// walks (a seek and a step or two) load nothing they will not read.
constexpr std::uint32_t kReadAheadAfter = 4;
constexpr std::size_t kReadAheadPages = 128;

// Loads children `from` .. of `parent` ahead when child `from` is not in
// the page map yet, and starts the loads of the batch after them.
void read_ahead(WriteContext& ctx, const Page& parent, std::size_t from) {
  const PageId next = branch_node::child_at(parent, from);
  if (ctx.pages.contains(next)) return;
  // Children 0 .. cell_count (the last is right_child).
  const std::size_t children = parent.cell_count() + 1;
  const std::size_t end = std::min(children, from + kReadAheadPages);
  const std::size_t after = std::min(children, end + kReadAheadPages);
  PageId ids[2 * kReadAheadPages];
  std::size_t n = 0;
  for (std::size_t i = from; i < after; ++i) ids[n++] = branch_node::child_at(parent, i);
  ctx.prefetch_committed(std::span<const PageId>(ids, end - from), parent.page_id(),
                         std::span<const PageId>(ids + (end - from), after - end));
}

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
    if (++leaves_crossed >= kReadAheadAfter) read_ahead(ctx, *parent, last.child_index + 1);
    for (;;) {
      if (on_path(path, child)) return std::unexpected(StorageError::DatabaseCorrupted{});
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

}  // namespace orvanta
