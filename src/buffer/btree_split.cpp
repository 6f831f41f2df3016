// Leaf and branch splits, and the carrying of a split up to a new root.
//
// Split points: with n cells and prefix sums P of the cell sizes, the left part
// [0, d) of a leaf split needs P[d] + 2d bytes and the right part [d, n)
// P[n] - P[d] + 2(n - d); a part fits in 8096. The middle is taken when both
// parts fit there, else the first fitting index after it, else the last one
// before it, else 1.
#include <fmt/core.h>

#include <vector>

#include "buffer/btree.h"
#include "buffer/write_context.h"
#include "common/endian.h"
#include "common/internal_error.h"
#include "page/branch_node.h"
#include "page/key_order.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "page/slot_array.h"

namespace orvanta::btree {
namespace {

constexpr std::size_t kUsable = kPageUsableSpace;

// Key of a raw leaf cell: u16 key length at 0, key bytes from 6.
Bytes raw_leaf_key(Bytes cell) {
  return Bytes(cell.data() + kLeafCellHeaderSize, load_u16_le(cell.data()));
}

template <class Fits>
std::size_t choose_split(std::size_t n, std::size_t first, std::size_t last, Fits fits) {
  const std::size_t mid = n / 2;
  if (mid >= first && mid <= last && fits(mid)) return mid;
  std::size_t best_below = 0;
  bool have_below = false;
  for (std::size_t d = first; d <= last; ++d) {
    if (!fits(d)) continue;
    if (d >= mid) return d;
    best_below = d;
    have_below = true;
  }
  return have_below ? best_below : 1;
}

std::vector<std::size_t> prefix_sums(const std::vector<Bytes>& cells) {
  std::vector<std::size_t> p(cells.size() + 1, 0);
  for (std::size_t i = 0; i < cells.size(); ++i) p[i + 1] = p[i] + cells[i].size();
  return p;
}

StorageResult<LeafSplit> split_leaf_append(WriteContext& ctx, Bytes key, ValueType value_type,
                                           Bytes value) {
  const PageId right = ORV_TRY(ctx.allocate());
  auto page = Page::create_shared(right, PageType::Leaf, ctx.txn_id);
  if (!leaf_node::insert_at(*page, 0, key, value_type, value)) {
    unreachable(
        "assertion failed: leaf_node::insert_append_direct(&mut right_page, key, val_type, "
        "value)");
  }
  ctx.pages.insert(right, std::move(page));
  return LeafSplit{SecretBuffer(key), right};
}

}  // namespace

StorageResult<LeafSplit> split_leaf(WriteContext& ctx, PageId leaf, Bytes key,
                                    ValueType value_type, Bytes value, bool append_mode) {
  if (append_mode && key.size() + value.size() + 9 <= kUsable) {
    return split_leaf_append(ctx, key, value_type, value);
  }
  const Page& left = ctx.resident(leaf);
  const std::size_t count = left.cell_count();
  // The cells as they lie in a wiped copy of the leaf's body: the split
  // rewrites the page they come from.
  const SecretBuffer body(left.bytes());
  std::vector<Bytes> cells;
  cells.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes cell = leaf_node::raw_cell_bytes(left, i);
    cells.push_back(Bytes(body.data() + (cell.data() - left.data()), cell.size()));
  }

  // Place the new cell: replace an equal key, else insert at its position.
  std::size_t lo = 0;
  std::size_t hi = cells.size();
  bool equal = false;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto order = page::compare_keys(key, raw_leaf_key(cells[mid]));
    if (order == 0) {
      lo = mid;
      equal = true;
      break;
    }
    if (order > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const SecretBuffer encoded = leaf_node::encode_cell(key, value_type, value);
  if (equal) {
    cells[lo] = encoded.span();
  } else {
    cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(lo), encoded.span());
  }

  const std::size_t n = cells.size();
  const std::vector<std::size_t> p = prefix_sums(cells);
  auto fits = [&](std::size_t d) {
    return p[d] + 2 * d <= kUsable && p[n] - p[d] + 2 * (n - d) <= kUsable;
  };
  const std::size_t d = n >= 2 ? choose_split(n, 1, n - 1, fits) : 1;
  if (d >= n) unreachable(fmt::format("leaf split index {} not below {} entries", d, n));

  SecretBuffer separator(raw_leaf_key(cells[d]));
  const PageId right = ORV_TRY(ctx.allocate());
  page::rebuild_cells(ctx.resident_mut(leaf), std::span<const Bytes>(cells.data(), d));
  auto right_page = Page::create_shared(right, PageType::Leaf, ctx.txn_id);
  page::rebuild_cells(*right_page, std::span<const Bytes>(cells.data() + d, n - d));
  ctx.pages.insert(right, std::move(right_page));
  return LeafSplit{std::move(separator), right};
}

namespace {

struct BranchPair {
  PageId child;
  SecretBuffer key;
};

struct PendingSplit {
  SecretBuffer separator;
  PageId right;
};

// Splits writable branch `page_id` that could not take (child, separator,
// right) at index i. Returns the separator promoted and the new right page.
StorageResult<PendingSplit> split_branch(WriteContext& ctx, PageId page_id, std::size_t i,
                                         PageId child, Bytes separator, PageId right) {
  const Page& page = ctx.resident(page_id);
  const std::size_t c = page.cell_count();
  PageId right_most = page.right_child();
  std::vector<BranchPair> pairs;
  pairs.reserve(c + 1);
  for (std::size_t k = 0; k < c; ++k) {
    const branch_node::Separator s = branch_node::separator_at(page, k);
    pairs.push_back(BranchPair{s.child, SecretBuffer(s.key)});
  }
  if (i < c) {
    SecretBuffer old_key = std::move(pairs[i].key);
    pairs[i] = BranchPair{child, SecretBuffer(separator)};
    pairs.insert(pairs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                 BranchPair{right, std::move(old_key)});
  } else {
    pairs.push_back(BranchPair{child, SecretBuffer(separator)});
    right_most = right;
  }
  const std::size_t n = pairs.size();
  std::vector<std::size_t> p(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) p[k + 1] = p[k] + pairs[k].key.size() + 6;
  auto fits = [&](std::size_t k) {
    return p[k] + 2 * k <= kUsable && p[n] - p[k + 1] + 2 * (n - k - 1) <= kUsable;
  };
  const std::size_t k = n > 2 ? choose_split(n, 1, n - 2, fits) : 1;
  if (k >= n) unreachable(fmt::format("branch promotion index {} not below {} cells", k, n));

  auto encode = [&](std::size_t from, std::size_t to) {
    std::vector<SecretBuffer> cells;
    cells.reserve(to - from);
    for (std::size_t j = from; j < to; ++j) {
      cells.push_back(branch_node::encode_cell(pairs[j].child, pairs[j].key.span()));
    }
    return cells;
  };
  const PageId new_id = ORV_TRY(ctx.allocate());
  Page& left = ctx.resident_mut(page_id);
  page::rebuild_cells(left, encode(0, k));
  left.set_right_child(pairs[k].child);
  auto right_page = Page::create_shared(new_id, PageType::Branch, ctx.txn_id);
  page::rebuild_cells(*right_page, encode(k + 1, n));
  right_page->set_right_child(right_most);
  ctx.pages.insert(new_id, std::move(right_page));
  return PendingSplit{std::move(pairs[k].key), new_id};
}

}  // namespace

StorageResult<PageId> propagate_split(WriteContext& ctx, TreePath& path, PageId left,
                                      Bytes separator, PageId right, std::uint16_t& depth,
                                      bool append_mode) {
  std::optional<PendingSplit> pending(PendingSplit{SecretBuffer(separator), right});
  PageId child = left;
  for (std::size_t e = path.size(); e-- > 0;) {
    const std::size_t i = path[e].child_index;
    const PageId writable = ORV_TRY(make_writable(ctx, path[e].page));
    if (!pending) {
      branch_node::set_child_at(ctx.resident_mut(writable), i, child);
      if (append_mode) path[e] = PathEntry{writable, i};
      child = writable;
      continue;
    }
    Page& page = ctx.resident_mut(writable);
    if (branch_node::insert_separator(page, i, child, pending->separator.span(),
                                      pending->right)) {
      pending.reset();
      if (append_mode) path[e] = PathEntry{writable, i + 1};
      child = writable;
      continue;
    }
    PendingSplit up = ORV_TRY(split_branch(ctx, writable, i, child, pending->separator.span(),
                                           pending->right));
    if (append_mode) {
      path[e] = PathEntry{up.right, ctx.resident(up.right).cell_count()};
    }
    pending = std::move(up);
    child = writable;
  }
  if (!pending) return child;
  const PageId root = ORV_TRY(ctx.allocate());
  auto page = Page::create_shared(root, PageType::Branch, ctx.txn_id);
  if (!branch_node::insert_separator(*page, 0, child, pending->separator.span(),
                                     pending->right)) {
    unreachable("a new root holds one separator");
  }
  ctx.pages.insert(root, std::move(page));
  ++depth;
  if (append_mode) path.insert(path.begin(), PathEntry{root, 1});
  return root;
}

}  // namespace orvanta::btree
