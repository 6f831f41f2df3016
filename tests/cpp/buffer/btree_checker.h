// Structural checks of a write transaction's B+tree, shared by the B+tree and
// transaction tests.
//
// check_tree walks a tree from its state's root over the context's pages and
// reports the first broken invariant as text ("" when the tree is sound):
// every page passes the checked decoder (key order, overlap, free-space
// accounting); every key lies within the bounds its parents' separators give;
// no page is reached twice (also across trees checked with one `seen` set);
// no reachable page is in the freed list; branches keep at least one cell and
// only a root leaf may be empty; no path is deeper than the state's depth; the
// entry count matches; both cached paths lead through their pages to their
// cached leaf, and the append path runs down the right-most edge.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "buffer/btree_state.h"
#include "buffer/write_context.h"
#include "page/branch_node.h"
#include "page/key_order.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "page/page_decode.h"

namespace orvanta::test {

struct TreeEntry {
  std::string key;
  ValueType type;
  std::string value;
};

struct TreeCheck {
  std::string error;               // "" when sound
  std::vector<TreeEntry> entries;  // in key order
};

namespace detail {

inline std::string str(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline std::string check_cached_path(const WriteContext& ctx, const TreePath& path, PageId root,
                                     PageId leaf, bool right_most, const char* what) {
  PageId expect = root;
  for (const PathEntry& e : path) {
    if (e.page != expect) return fmt::format("{} path leaves the tree at page {}", what, e.page);
    const Page* page = ctx.pages.get(e.page);
    if (page == nullptr || page->page_type() != PageType::Branch) {
      return fmt::format("{} path names page {} that is no branch", what, e.page);
    }
    if (e.child_index > page->cell_count()) return fmt::format("{} path index too big", what);
    if (right_most && e.child_index != page->cell_count()) {
      return fmt::format("{} path is not right-most at page {}", what, e.page);
    }
    expect = branch_node::child_at(*page, e.child_index);
  }
  if (expect != leaf) {
    return fmt::format("{} path leads to page {}, cache names page {}", what, expect, leaf);
  }
  return "";
}

}  // namespace detail

inline TreeCheck check_tree(WriteContext& ctx, const TableState& state,
                            std::unordered_set<PageId>* seen_across = nullptr) {
  TreeCheck out;
  std::unordered_set<PageId> local;
  std::unordered_set<PageId>& seen = seen_across ? *seen_across : local;
  const std::unordered_set<PageId> freed(ctx.freed_pages.begin(), ctx.freed_pages.end());
  if (freed.size() != ctx.freed_pages.size()) {
    out.error = "a page id was released twice";
    return out;
  }
  struct Item {
    PageId id;
    std::optional<std::string> lo, hi;
    std::size_t level;
  };
  std::vector<Item> stack{{state.root, std::nullopt, std::nullopt, 1}};
  std::vector<TreeEntry> reversed;
  auto fail = [&](std::string e) {
    out.error = std::move(e);
    return out;
  };
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (!seen.insert(item.id).second) return fail(fmt::format("page {} reached twice", item.id));
    if (freed.count(item.id)) return fail(fmt::format("reachable page {} is freed", item.id));
    auto fetched = ctx.fetch(item.id);
    if (!fetched) return fail(fmt::format("page {}: {}", item.id, fetched.error().message()));
    const Page& page = **fetched;
    std::string diag;
    if (!page::decode_checked(page, item.id, &diag)) {
      return fail(fmt::format("page {} fails decode: {}", item.id, diag));
    }
    if (item.level > state.depth) {
      return fail(fmt::format("page {} at level {} beyond depth {}", item.id, item.level,
                              state.depth));
    }
    const std::size_t count = page.cell_count();
    auto in_bounds = [&](const std::string& key) {
      auto k = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                             s.size());
      };
      if (item.lo && page::key_less(k(key), k(*item.lo))) return false;
      if (item.hi && !page::key_less(k(key), k(*item.hi))) return false;
      return true;
    };
    if (page.page_type() == PageType::Leaf) {
      if (count == 0 && item.id != state.root) return fail("empty non-root leaf");
      // Pushed right to left below, so leaves pop left to right.
      for (std::size_t i = 0; i < count; ++i) {
        const leaf_node::LeafCell c = leaf_node::cell_at(page, i);
        TreeEntry e{detail::str(c.key), c.value_type, detail::str(c.value)};
        if (!in_bounds(e.key)) return fail(fmt::format("key out of bounds in page {}", item.id));
        out.entries.push_back(std::move(e));
      }
      continue;
    }
    if (page.page_type() != PageType::Branch) return fail("page of wrong type in tree");
    if (count == 0) return fail(fmt::format("branch {} without cells", item.id));
    std::vector<Item> children;
    std::optional<std::string> lo = item.lo;
    for (std::size_t i = 0; i <= count; ++i) {
      std::optional<std::string> hi = item.hi;
      if (i < count) {
        hi = detail::str(branch_node::separator_at(page, i).key);
        if (!in_bounds(*hi)) return fail(fmt::format("separator out of bounds in {}", item.id));
      }
      children.push_back(Item{branch_node::child_at(page, i), lo, hi, item.level + 1});
      lo = hi;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  if (out.entries.size() != state.entry_count) {
    return fail(fmt::format("tree holds {} entries, state counts {}", out.entries.size(),
                            state.entry_count));
  }
  if (state.append_path) {
    std::string e = detail::check_cached_path(ctx, *state.append_path, state.root,
                                              state.append_leaf, true, "append");
    if (!e.empty()) return fail(e);
  }
  if (state.delete_path) {
    std::string e = detail::check_cached_path(ctx, *state.delete_path, state.root,
                                              state.delete_leaf, false, "delete");
    if (!e.empty()) return fail(e);
  }
  return out;
}

}  // namespace orvanta::test
