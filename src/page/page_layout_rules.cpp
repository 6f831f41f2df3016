/*
 * Validates leaf and branch bodies in stages, each relying on what the earlier ones proved. The
 * slot array comes first, then a walk that bounds each cell before its key or value is viewed,
 * then overlap and free-space accounting. Key-order breaks and bad overflow references found
 * during the walk are held back and reported only after those stages; a branch finishes with its
 * child ids. Cells are handed to the caller during the walk, before the later stages have run.
 */
#include "page/page_layout_rules.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "common/endian.h"
#include "page/key_order.h"
#include "page/page.h"

namespace orvanta::page::detail {
namespace {

using Check = Result<void, std::string>;
using Bytes = std::span<const std::uint8_t>;

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

constexpr std::size_t kBody = kPageBodySize;
// Leaf and branch cell headers are both 6 bytes, so one limit serves both walks.
constexpr std::size_t kLastHeaderStart = kPageBodySize - kLeafCellHeaderSize;  // 8154

std::size_t slot_array_end(std::size_t n) { return kSlotArrayOffset + kSlotSize * n; }
// Reads the slot without a bounds check; the index must be below a cell count that
// check_slot_array has accepted.
std::size_t slot(const Page& body, std::size_t i) {
  return load_u16_le(body.data() + kSlotArrayOffset + kSlotSize * i);
}

// The count is tested first so that the slot reads in the loop stay inside the body. With n = 3
// the array ends at 70, so s may be 70..8160. An s of 8160 passes only with no cells, since no
// offset can be both at least 8160 and at most 8159.
Check check_slot_array(const Page& body) {
  const std::size_t n = body.cell_count();
  const std::size_t s = body.cell_area_start();
  if (n > kMaxSlots) {
    return fail("cell pointer array ends at {}, beyond page body {}", slot_array_end(n), kBody);
  }
  if (s > kBody || s < slot_array_end(n)) {
    return fail("cell area starts at {}, outside {}..={}", s, slot_array_end(n), kBody);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t o = slot(body, i);
    if (o < s || o > kBody - 1) {
      return fail("cell {} offset {} lies outside cell area {}..{}", i, o, s, kBody);
    }
  }
  return {};
}

// Whether the slot offsets are strictly ascending or descending: then the
// cells are ordered by offset without a sort.
struct OffsetOrder {
  bool ascending = true;
  bool descending = true;
  std::size_t previous = 0;
  // Equal offsets clear both flags, so duplicates go to the sorting path. Offsets 8100, 8050, 8120
  // also clear both: the second ends ascending, the third descending. Fewer than two cells leave
  // both set.
  void see(std::size_t i, std::size_t offset) {
    if (i > 0) {
      ascending = ascending && offset > previous;
      descending = descending && offset < previous;
    }
    previous = offset;
  }
};

struct CellExtent {
  std::size_t index, start, end;
};

// Cells ordered by offset; an overlap shows between neighbours, the lowest pair
// is reported. `extent(i)` gives cell i's [start, end).
template <class Extent>
Check check_overlap(std::size_t n, const OffsetOrder& order, Extent extent) {
  // Extents are half-open, so touching cells pass: after [8100, 8120) a start of 8120 is accepted
  // and 8119 is an overlap. Checking neighbours is enough because, in start order, a cell reaching
  // past a later one also reaches past the one directly after it.
  auto overlap = [](const CellExtent& a, const CellExtent& b) -> Check {
    if (b.start < a.end) return fail("cells {} and {} overlap at byte {}", a.index, b.index, b.start);
    return {};
  };
  if (n < 2) return {};
  if (order.ascending) {
    for (std::size_t i = 1; i < n; ++i) ORV_CHECK(overlap(extent(i - 1), extent(i)));
    return {};
  }
  if (order.descending) {
    // The last slot has the lowest offset here, so walking backwards visits the cells in ascending
    // order without building the vector.
    for (std::size_t i = n - 1; i > 0; --i) ORV_CHECK(overlap(extent(i), extent(i - 1)));
    return {};
  }
  std::vector<CellExtent> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) cells.push_back(extent(i));
  // Stability keeps cells with the same start in slot order, so the message names the lower index
  // first.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const CellExtent& a, const CellExtent& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < n; ++i) ORV_CHECK(overlap(cells[i - 1], cells[i]));
  return {};
}

// Holes left by deleted cells belong to no slot, so they count as free. Two cells of 20 and 30
// bytes give 8096 - 4 - 50 = 8042. Signed 64-bit arithmetic keeps the subtraction from wrapping.
Check check_accounting(const Page& body, std::size_t n, std::uint64_t cell_bytes) {
  const std::int64_t expected = static_cast<std::int64_t>(kPageUsableSpace) -
                                static_cast<std::int64_t>(kSlotSize * n) -
                                static_cast<std::int64_t>(cell_bytes);
  if (body.free_space() != expected) {
    return fail("free-space accounting records {} bytes, expected {}", body.free_space(), expected);
  }
  return {};
}

// The first rule an Overflow cell's reference breaks, if any.
std::optional<std::string> overflow_ref_problem(std::size_t i, Bytes value) {
  // The size must be settled before the two four-byte loads, which read exactly 8 bytes: first
  // page, then length.
  if (value.size() != kOverflowRefSize) {
    return fmt::format("leaf cell {} overflow reference has {} bytes instead of 8", i,
                       value.size());
  }
  const PageId first = load_u32_le(value.data());
  const std::uint32_t length = load_u32_le(value.data() + 4);
  if (first == 0 || first == kInvalidPageId) {
    return fmt::format("leaf cell {} overflow reference has invalid first page {}", i,
                       page_id_display(first));
  }
  if (length > kMaxOverflowLength) {
    return fmt::format("leaf cell {} overflow length {} exceeds {}", i, length,
                       kMaxOverflowLength);
  }
  return std::nullopt;
}

// What a walk remembers without stopping: the first key-order break (as the
// lower index) and, for leaves, the first bad overflow reference.
struct Deferred {
  // Only the first of each is kept. Stopping at once would let a key-order message hide a cell
  // further on that leaves the body, an overlap or wrong accounting, which take precedence.
  std::optional<std::size_t> order_break;
  std::optional<std::string> bad_reference;
  std::uint64_t cell_bytes = 0;
  OffsetOrder offsets;
};

struct LeafCellView {
  std::size_t key_len;
  std::size_t value_len;
};

Check walk_leaf_cell(const Page& body, std::size_t i, LeafCellView& cell) {
  const std::size_t o = slot(body, i);
  if (o > kLastHeaderStart) {
    return fail("leaf cell {} header ends at {}, beyond page body {}", i, o + 6, kBody);
  }
  cell.key_len = load_u16_le(body.data() + o);
  cell.value_len = load_u32_le(body.data() + o + 2);
  // p is the position of the type byte, so it must be at most 8159 before that byte is read. For a
  // cell at 8100 with a 10-byte key, p is 8116; a 43-byte value then ends at 8160 and passes,
  // while 44 bytes fails. The end is summed in 64 bits because the value length can be close to 4
  // GiB.
  const std::size_t p = o + 6 + cell.key_len;
  if (p > kBody - 1) return fail("leaf cell {} key ends at {}, leaving no value type byte", i, p);
  const std::uint64_t e = std::uint64_t{p} + 1 + cell.value_len;
  if (e > kBody) return fail("leaf cell {} value ends at {}, beyond page body {}", i, e, kBody);
  if (body.data()[p] > 2) {
    return fail("leaf cell {} has invalid value type {}", i, body.data()[p]);
  }
  return {};
}

Check walk_branch_cell(const Page& body, std::size_t i, std::size_t& key_len) {
  const std::size_t o = slot(body, i);
  if (o > kLastHeaderStart) {
    return fail("branch cell {} header ends at {}, beyond page body {}", i, o + 6, kBody);
  }
  // The key length follows the four-byte child id. No type byte comes after the key, so it may end
  // exactly at 8160: a cell at 8150 with a 4-byte key passes.
  key_len = load_u16_le(body.data() + o + 4);
  const std::size_t e = o + 6 + key_len;
  if (e > kBody) return fail("branch cell {} key ends at {}, beyond page body {}", i, e, kBody);
  return {};
}

// Children in child order (right_child last): none invalid, none the page
// itself, none twice.
Check check_children(const Page& body, std::vector<PageId>& children) {
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i] == kInvalidPageId) return fail("branch child {} is invalid", i);
    if (children[i] == body.page_id()) {
      return fail("branch child {} points back to page {}", i, page_id_display(body.page_id()));
    }
  }
  // Sorting puts equal ids side by side: 7, 3, 7 becomes 3, 7, 7 and page 7 is reported. It
  // destroys child order, so the checks that name a child index have to come before it.
  std::sort(children.begin(), children.end());
  const auto twice = std::adjacent_find(children.begin(), children.end());
  if (twice != children.end()) return fail("branch child duplicates page {}", page_id_display(*twice));
  return {};
}

// Valid only for a cell the walk has accepted, since the length is taken from the body unchecked.
// The callers ask for cell i - 1, which the previous iteration walked.
Bytes leaf_key(const Page& body, std::size_t i) {
  const std::size_t o = slot(body, i);
  return Bytes(body.data() + o + 6, load_u16_le(body.data() + o));
}

Bytes branch_key(const Page& body, std::size_t i) {
  const std::size_t o = slot(body, i);
  return Bytes(body.data() + o + 6, load_u16_le(body.data() + o + 4));
}

}  // namespace

Check check_leaf_layout(const Page& body, std::vector<leaf_node::DecodedEntry>* entries) {
  ORV_CHECK(check_slot_array(body));
  const std::size_t n = body.cell_count();
  Deferred deferred;
  for (std::size_t i = 0; i < n; ++i) {
    LeafCellView cell{};
    ORV_CHECK(walk_leaf_cell(body, i, cell));
    const std::size_t o = slot(body, i);
    const Bytes key(body.data() + o + 6, cell.key_len);
    const std::uint8_t type = body.data()[o + 6 + cell.key_len];
    const Bytes value(body.data() + o + 7 + cell.key_len, cell.value_len);
    deferred.cell_bytes += kLeafCellOverhead + cell.key_len + cell.value_len;
    deferred.offsets.see(i, o);
    // Equal keys count as a break too, because the earlier key must be strictly less.
    if (i > 0 && !deferred.order_break && !key_less(leaf_key(body, i - 1), key)) {
      deferred.order_break = i - 1;
    }
    if (type == static_cast<std::uint8_t>(ValueType::Overflow) && !deferred.bad_reference) {
      deferred.bad_reference = overflow_ref_problem(i, value);
    }
    if (entries) {
      entries->push_back({SecretBuffer(key), SecretBuffer(value), static_cast<ValueType>(type)});
    }
  }
  // Sizes are read again from the body instead of being stored; every cell has passed the walk by
  // now. A 10-byte key with a 20-byte value spans 37 bytes.
  ORV_CHECK(check_overlap(n, deferred.offsets, [&](std::size_t i) {
    const std::size_t o = slot(body, i);
    const std::size_t size = kLeafCellOverhead + load_u16_le(body.data() + o) +
                             load_u32_le(body.data() + o + 2);
    return CellExtent{i, o, o + size};
  }));
  ORV_CHECK(check_accounting(body, n, deferred.cell_bytes));
  if (deferred.order_break) {
    const std::size_t j = *deferred.order_break;
    return fail("leaf keys {} and {} are not strictly ordered", j, j + 1);
  }
  if (deferred.bad_reference) return std::unexpected(std::move(*deferred.bad_reference));
  return {};
}

Check check_branch_layout(const Page& body, std::vector<branch_node::DecodedChild>* children) {
  ORV_CHECK(check_slot_array(body));
  const std::size_t n = body.cell_count();
  Deferred deferred;
  std::vector<PageId> child_ids;
  // One extra place for right_child, which has no cell.
  child_ids.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t key_len = 0;
    ORV_CHECK(walk_branch_cell(body, i, key_len));
    const std::size_t o = slot(body, i);
    const Bytes key(body.data() + o + 6, key_len);
    deferred.cell_bytes += kBranchCellHeaderSize + key_len;
    deferred.offsets.see(i, o);
    if (i > 0 && !deferred.order_break && !key_less(branch_key(body, i - 1), key)) {
      deferred.order_break = i - 1;
    }
    child_ids.push_back(load_u32_le(body.data() + o));
    if (children) children->push_back({SecretBuffer(key), child_ids.back()});
  }
  ORV_CHECK(check_overlap(n, deferred.offsets, [&](std::size_t i) {
    const std::size_t o = slot(body, i);
    return CellExtent{i, o, o + kBranchCellHeaderSize + load_u16_le(body.data() + o + 4)};
  }));
  ORV_CHECK(check_accounting(body, n, deferred.cell_bytes));
  if (deferred.order_break) {
    const std::size_t j = *deferred.order_break;
    return fail("branch separator keys {} and {} are not strictly ordered", j, j + 1);
  }
  // Appended last so that it is reported as child n. It is checked even when the branch has no
  // cells, but never added to the caller's children.
  child_ids.push_back(body.right_child());
  return check_children(body, child_ids);
}

}  // namespace orvanta::page::detail
