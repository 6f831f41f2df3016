// The single-page checks of the integrity walk: the page read, the cell
// layout and the key checks.
#include <algorithm>

#include "common/endian.h"
#include "io/commit_slot.h"
#include "page/key_order.h"
#include "page/page.h"
#include "txn/direct_page_read.h"
#include "txn/integrity_walk.h"
#include "txn/merkle_digest.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

// Kept in 64 bits so that offset and length sums compared with it cannot wrap, even when a page
// declares a value length close to the 32-bit maximum.
constexpr std::uint64_t kCheckedBody = kPageBodySize;  // 8160

// The half-open byte range [begin, end) of one cell, counted from page.data(). Two cells that
// merely touch, such as [8000, 8050) and [8050, 8100), do not overlap.
struct CheckedSpan {
  std::uint64_t begin;
  std::uint64_t end;
};

// Rules 1 to 3: the slot array.
std::variant<std::vector<std::uint16_t>, std::string> check_slots(const Page& page) {
  // The slot offsets come back in slot order, not in address order. The layout checks keep that
  // order, so index i in a recorded issue is also the slot number.
  const std::uint64_t count = page.cell_count();
  const std::uint64_t area = page.cell_area_start();
  if (count > kMaxSlots) return std::string("cell pointer array exceeds the page body");
  // An area start of exactly 8160 is accepted as an empty cell area. Any slot would then fail the
  // test in the loop, since it would have to be at least 8160 and at most 8159.
  if (area > kCheckedBody || area < kPageHeaderSize + kSlotSize * count) {
    return std::string("cell area start overlaps the cell pointer array");
  }
  std::vector<std::uint16_t> slots;
  slots.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint16_t s = load_u16_le(page.data() + kSlotArrayOffset + kSlotSize * i);
    // This only proves that the cell's first byte is inside the body. Whether its header fits is
    // left to the callers, because leaf and branch headers have their own sizes.
    if (s < area || s > kCheckedBody - 1) return std::string("cell offset lies outside the cell area");
    slots.push_back(s);
  }
  return slots;
}

// Rules 5 to 8: overlap and free-space accounting over the cells' spans.
std::optional<std::string> check_spans(const Page& page, std::vector<CheckedSpan> spans,
                                       std::string_view overlap) {
  // Once sorted by start, comparing neighbours is enough: if no neighbours overlap, no pair does.
  // Two slots holding the same offset are caught here too, because the second span begins before
  // the first one ends.
  std::sort(spans.begin(), spans.end(), [](const CheckedSpan& a, const CheckedSpan& b) {
    return a.begin < b.begin;
  });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0 && spans[i].begin < spans[i - 1].end) return std::string(overlap);
    total += spans[i].end - spans[i].begin;
  }
  // Cells lie inside the body without overlapping, so `total` stays below
  // 8160 and its sum cannot overflow.
  const std::uint64_t slots = kSlotSize * page.cell_count();
  // This must come before the subtraction below, which is unsigned and would wrap if the slots and
  // cells took more than the usable space.
  if (slots + total > kPageUsableSpace) return std::string("live cells exceed usable page space");
  // Holes between cells count as free space. Cells at [8000, 8050) and [8100, 8160) use 110 bytes,
  // and the 50 bytes between them must be included in what the page declares as free.
  if (kPageUsableSpace - slots - total != page.free_space()) {
    return std::string("free-space accounting does not match live cells");
  }
  return std::nullopt;
}

}  // namespace

// The context keeps references to the io, cipher, report and token, so these must outlive it; from
// the slot it takes only values. A slot with a maintained scheme but a zero root gets
// keeps_digests without digests_verified.
IntegrityWalkContext::IntegrityWalkContext(PageIo& io_, const PageCipher& cipher_,
                                           const CommitSlot& slot, IntegrityReport& report_,
                                           const CancelTokenRef& token_)
    : io(io_),
      cipher(cipher_),
      commit_txn(slot.txn_id),
      high_water_mark(slot.high_water_mark),
      digests_verified(slot.merkle_scheme == MerkleScheme::Maintained &&
                       !is_zero_digest(slot.merkle_root)),
      keeps_digests(slot.merkle_scheme != MerkleScheme::None),
      report(report_),
      token(token_) {}

// A null result means the issue is already recorded, so callers just stop there. This function
// neither tests the high-water mark nor touches the visited set; callers do both before the read.
SharedPage read_checked_page(IntegrityWalkContext& ctx, PageId id) {
  auto read = read_page_direct(ctx.io, ctx.cipher, id);
  if (!read) {
    if (read.error().is<StorageError::PageTampered>()) {
      ctx.record(I::PageTampered{id});
    } else if (read.error().is<StorageError::ChecksumMismatch>()) {
      ctx.record(I::ChecksumMismatch{id});
    } else {
      ctx.record(I::PageReadFailed{id, read.error().message()});
    }
    return nullptr;
  }
  SharedPage page = std::move(*read);
  ++ctx.report.pages_checked;
  if (page->page_id() != id) ctx.record(I::PageIdMismatch{id, page->page_id()});
  if (page->txn_id() > ctx.commit_txn) {
    ctx.record(I::PageTransactionOutOfBounds{id, page->txn_id(), ctx.commit_txn});
  }
  return page;
}

LeafLayout check_leaf_layout(const Page& page) {
  auto slots = check_slots(page);
  if (auto* reason = std::get_if<std::string>(&slots)) return std::move(*reason);
  std::vector<LeafCellRef> cells;
  std::vector<CheckedSpan> spans;
  for (std::uint16_t o : std::get<std::vector<std::uint16_t>>(slots)) {
    // Tested before the lengths are loaded, so that both loads stay inside the body.
    if (o > kCheckedBody - kLeafCellHeaderSize) {
      return std::string("leaf cell header exceeds the page body");
    }
    const std::uint64_t key_length = load_u16_le(page.data() + o);
    const std::uint64_t value_length = load_u32_le(page.data() + o + 2);
    // p is the position of the value type byte, which follows the key. With p at 8159 an empty
    // value still fits, as 8159 + 1 + 0 is 8160, while a value of one byte is refused.
    const std::uint64_t p = std::uint64_t{o} + kLeafCellHeaderSize + key_length;
    if (p > kCheckedBody - 1) return std::string("leaf cell key exceeds the page body");
    if (p + 1 + value_length > kCheckedBody) return std::string("leaf cell value exceeds the page body");
    // The byte is read only after p is known to be in the body, and its range is tested before the
    // cast to ValueType below.
    if (page.data()[p] > 2) return std::string("leaf cell value type is invalid");
    LeafCellRef cell;
    cell.offset = o;
    // The narrowing casts from here on lose nothing: the tests above hold every offset and length
    // to at most 8160.
    cell.key_offset = static_cast<std::uint16_t>(o + kLeafCellHeaderSize);
    cell.key_length = static_cast<std::uint16_t>(key_length);
    cell.value_type = static_cast<ValueType>(page.data()[p]);
    cell.value_offset = static_cast<std::uint16_t>(p + 1);
    cell.value_length = static_cast<std::uint32_t>(value_length);
    cells.push_back(cell);
    spans.push_back({o, p + 1 + value_length});
  }
  if (auto reason = check_spans(page, std::move(spans), "leaf cells overlap")) return *reason;
  return cells;
}

BranchLayout check_branch_layout(const Page& page) {
  auto slots = check_slots(page);
  if (auto* reason = std::get_if<std::string>(&slots)) return std::move(*reason);
  std::vector<BranchCellRef> cells;
  std::vector<CheckedSpan> spans;
  for (std::uint16_t o : std::get<std::vector<std::uint16_t>>(slots)) {
    if (o > kCheckedBody - kBranchCellHeaderSize) {
      return std::string("branch cell header exceeds the page body");
    }
    // A branch cell is a 4-byte child id, a 2-byte key length at offset 4 and the key after the
    // header. It may end exactly at 8160.
    const std::uint64_t end = std::uint64_t{o} + kBranchCellHeaderSize +
                              load_u16_le(page.data() + o + 4);
    if (end > kCheckedBody) return std::string("branch cell key exceeds the page body");
    // The child id is passed on unjudged; the tree walk deals with invalid and out-of-range
    // children.
    cells.push_back({load_u32_le(page.data() + o), o});
    spans.push_back({o, end});
  }
  if (auto reason = check_spans(page, std::move(spans), "branch cells overlap")) return *reason;
  return cells;
}

// The tree walk uses the result for branches: only keys that passed both loops may serve as bounds
// for the children.
bool check_keys(IntegrityWalkContext& ctx, PageId page,
                const std::vector<std::span<const std::uint8_t>>& keys, const BoundKey& lower,
                const BoundKey& upper) {
  const std::size_t before = ctx.report.issues.size();
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // Order is strict, so two equal neighbours are a violation as well. The issue names the later
    // key of the pair.
    if (!page::key_less(keys[i - 1], keys[i])) ctx.record(I::KeyOrderViolation{page, i});
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The lower bound is inclusive and the upper exclusive: under [10, 20) a key 10 passes and a
    // key 20 is recorded. A null bound skips its side.
    const bool below = lower && page::key_less(keys[i], lower->span());
    const bool above = upper && !page::key_less(keys[i], upper->span());
    if (below || above) ctx.record(I::KeyRangeViolation{page, i});
  }
  return ctx.report.issues.size() == before;
}

}  // namespace orvanta
