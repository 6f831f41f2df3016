// The verified page read, the checked cell decoding and the overflow chain
// check of the verified tree walks.
#include <fmt/core.h>

#include <algorithm>

#include "common/endian.h"
#include "page/page.h"
#include "txn/direct_page_read.h"
#include "txn/merkle_digest.h"
#include "txn/overflow_digest.h"
#include "txn/verified_tree_walk.h"

namespace orvanta {
namespace {

constexpr std::uint64_t kBody = kPageBodySize;  // 8160

StorageError corrupt() { return StorageError::DatabaseCorrupted{}; }

StorageError chain_error(std::string detail) {
  return StorageError::CorruptOverflowChain{std::move(detail)};
}

// The half-open byte range a cell occupies.
struct Span {
  std::uint64_t begin;
  std::uint64_t end;
};

// Takes the spans by value because it sorts them; the caller's cell list keeps its slot order.
// After sorting by begin, comparing neighbours is enough, since any overlap shows up in some
// adjacent pair. Touching cells pass: [100, 120) and [120, 140) are fine, while a second begin of
// 119 fails. Two slots naming the same cell fail too.
Result<void, StorageError> check_no_overlap(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin < b.begin;
  });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) return std::unexpected(corrupt());
  }
  return {};
}

// Rounds up to whole pages: a length equal to the capacity gives 1, one byte more gives 2. An
// empty value still gets one page, because a chain has at least its head. The sum is done in 64
// bits so that a large length cannot wrap.
std::uint32_t pages_allowed(std::uint32_t length) {
  if (length == 0) return 1;
  return static_cast<std::uint32_t>((std::uint64_t{length} + kOverflowPageCapacity - 1) /
                                    kOverflowPageCapacity);
}

}  // namespace

// The bound is exclusive. Comparing the id stored in the page with the requested one rejects a
// page that belongs elsewhere in the file.
Result<SharedPage, StorageError> read_source_page(const VerifiedSource& source, PageId id) {
  if (id >= source.bound) return std::unexpected(StorageError::PageOutOfBounds{id});
  SharedPage page = ORV_TRY(read_page_direct(source.io, source.cipher, id));
  if (page->page_id() != id) return std::unexpected(corrupt());
  return page;
}

// Returns the cell offsets in slot order. The cell area must begin after the slot array and no
// later than the body's end, so an empty page may have it at 8160. Each offset must lie from the
// area's start to 8159; whether the whole cell fits is left to the two cell decoders.
Result<std::vector<std::uint16_t>, StorageError> decode_slots(const Page& page) {
  const std::uint64_t count = page.cell_count();
  const std::uint64_t area = page.cell_area_start();
  if (count > kMaxSlots || area > kBody || area < kPageHeaderSize + kSlotSize * count) {
    return std::unexpected(corrupt());
  }
  std::vector<std::uint16_t> slots;
  slots.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint16_t s = load_u16_le(page.data() + kSlotArrayOffset + kSlotSize * i);
    if (s < area || s > kBody - 1) return std::unexpected(corrupt());
    slots.push_back(s);
  }
  return slots;
}

Result<std::vector<BranchCellRef>, StorageError> decode_branch_cells(const Page& page) {
  const std::vector<std::uint16_t> slots = ORV_TRY(decode_slots(page));
  std::vector<BranchCellRef> cells;
  std::vector<Span> spans;
  cells.reserve(slots.size());
  spans.reserve(slots.size());
  for (std::uint16_t s : slots) {
    // Tested before the loads, because the slot check only promises one byte inside the body. The
    // child id is read at the cell's start and the key length 4 bytes in.
    if (std::uint64_t{s} + kBranchCellHeaderSize > kBody) return std::unexpected(corrupt());
    const std::uint64_t key_length = load_u16_le(page.data() + s + 4);
    const std::uint64_t end = std::uint64_t{s} + kBranchCellHeaderSize + key_length;
    if (end > kBody) return std::unexpected(corrupt());
    cells.push_back({load_u32_le(page.data() + s), s});
    spans.push_back({s, end});
  }
  ORV_CHECK(check_no_overlap(std::move(spans)));
  return cells;
}

// A cell is a header with key length and value length, then the key, one type byte and the value.
// Each length is checked before anything located by it is read, and the sums are 64-bit, so a huge
// value length fails the bound instead of wrapping.
Result<std::vector<LeafCellRef>, StorageError> decode_leaf_cells(const Page& page) {
  const std::vector<std::uint16_t> slots = ORV_TRY(decode_slots(page));
  std::vector<LeafCellRef> cells;
  std::vector<Span> spans;
  cells.reserve(slots.size());
  spans.reserve(slots.size());
  for (std::uint16_t s : slots) {
    if (std::uint64_t{s} + kLeafCellHeaderSize > kBody) return std::unexpected(corrupt());
    const std::uint64_t key_length = load_u16_le(page.data() + s);
    const std::uint64_t value_length = load_u32_le(page.data() + s + 2);
    const std::uint64_t type_at = std::uint64_t{s} + kLeafCellHeaderSize + key_length;
    if (type_at > kBody - 1) return std::unexpected(corrupt());
    // A type byte at 8159 with an empty value ends at 8160 and passes; a value of one byte ends at
    // 8161 and fails.
    const std::uint64_t end = type_at + 1 + value_length;
    if (end > kBody) return std::unexpected(corrupt());
    const std::uint8_t type = page.data()[type_at];
    if (type > 2) return std::unexpected(corrupt());
    LeafCellRef cell;
    // The narrowing casts lose nothing: the checks above keep every offset at 8160 or less. An
    // empty value may have its offset just past the body, so it must not be read without looking
    // at the length.
    cell.offset = s;
    cell.key_offset = static_cast<std::uint16_t>(s + kLeafCellHeaderSize);
    cell.key_length = static_cast<std::uint16_t>(key_length);
    cell.value_type = static_cast<ValueType>(type);
    cell.value_offset = static_cast<std::uint16_t>(type_at + 1);
    cell.value_length = static_cast<std::uint32_t>(value_length);
    cells.push_back(cell);
    spans.push_back({s, end});
  }
  ORV_CHECK(check_no_overlap(std::move(spans)));
  return cells;
}

// Expects a cell that decode_leaf_cells produced from this same leaf, since its offsets are used
// unchecked. The value type is not tested here, so the caller picks the cells that hold overflow
// references. Returns the digest computed from the payload, not the stored one.
Result<MerkleHash, StorageError> verify_overflow_chain(const VerifiedSource& source,
                                                       PageId leaf_id, const Page& leaf,
                                                       const LeafCellRef& cell,
                                                       const ChainPageHook& hook) {
  if (cell.value_length != kOverflowRefSize) {
    return std::unexpected(
        chain_error(fmt::format("overflow reference on page {} has {} bytes instead of 8",
                                page_id_display(leaf_id), cell.value_length)));
  }
  const std::uint8_t* ref = leaf.data() + cell.value_offset;
  const PageId first = load_u32_le(ref);
  const std::uint32_t length = load_u32_le(ref + 4);
  // Page id 0 ends a chain, so it cannot also begin one.
  if (first == 0 || length > kMaxOverflowLength) {
    return std::unexpected(chain_error("overflow reference has an invalid first page or length"));
  }
  const std::uint32_t allowed = pages_allowed(length);
  OverflowDigest digest(length);
  PageIdSet chain;
  MerkleHash stored{};
  std::uint64_t bytes = 0;
  std::uint32_t accepted = 0;
  for (PageId id = first; id != 0;) {
    // Checked before the page is read, so a link back to any earlier page, or to itself, stops the
    // walk.
    if (!chain.insert(id).second) {
      return std::unexpected(chain_error(
          fmt::format("overflow chain beginning at {} contains a cycle", page_id_display(first))));
    }
    const SharedPage page = ORV_TRY(read_source_page(source, id));
    if (page->page_type() != PageType::Overflow) {
      return std::unexpected(
          StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
    const std::uint32_t data = load_u32_le(page->data() + kOverflowDataLengthOffset);
    // Must precede the digest update, which reads this many bytes from the page.
    if (data > kOverflowPageCapacity) {
      return std::unexpected(chain_error(
          fmt::format("overflow page {} declares {} bytes", page_id_display(id), data)));
    }
    // With two pages allowed, the third is refused before its bytes are counted or hashed. This
    // also limits how long a chain of pages with no data can run.
    if (accepted == allowed) {
      return std::unexpected(chain_error(fmt::format(
          "overflow chain beginning at {} has too many pages", page_id_display(first))));
    }
    // Only the head's stored digest is compared at the end; those of later pages are not looked
    // at.
    if (id == first) stored = page->subtree_digest();
    bytes += data;
    digest.update({page->data() + kOverflowDataOffset, data});
    // The hook sees each accepted page during the walk, before the total length and digest are
    // checked, so it may have run for a chain that is then rejected. An error from it ends the
    // walk.
    if (hook) ORV_CHECK(hook(id));
    ++accepted;
    id = page->next_page();
  }
  // Pages need not be full, but their sizes must add up exactly; a chain that stops early is
  // caught here.
  if (bytes != length) {
    return std::unexpected(chain_error(fmt::format(
        "overflow chain beginning at {} stores {} bytes, expected {}", page_id_display(first),
        bytes, length)));
  }
  const MerkleHash computed = digest.finish();
  // An all-zero stored digest counts as not recorded, and the comparison is skipped. The caller
  // still receives the computed digest.
  if (!is_zero_digest(stored) && stored != computed) {
    return std::unexpected(chain_error(fmt::format(
        "overflow head {} payload digest does not match its contents", page_id_display(first))));
  }
  return computed;
}

}  // namespace orvanta
