// Page body format: the constants shared by every reader and writer of a body.
//
// A page body is the 8160-byte plaintext of one page (the page cipher turns it
// into an 8208-byte slot on disk). All integers are little-endian.
//
// Header, body bytes 0..63:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     8  checksum: XXH64, seed 0, of body bytes 8..8159 (8152 bytes)
//        8     4  page_id: the page's own id
//       12     2  page_type: PageType (1 branch, 2 leaf, 3 overflow, 4 pending-free)
//       14     2  reserved, 0
//       16     8  txn_id: id of the transaction that created this body
//       24     2  cell_count: number of cells, which is the number of slots
//       26     2  cell_area_start: lowest byte of the cell area; 8160 when empty
//       28     2  free_space: 8096 - 2 * cell_count - (sum of the cell sizes)
//       30     4  right_child (branch) / next_page (overflow, 0 = last); 0 in leaves
//       34     2  reserved, 0
//       36    28  subtree_digest: Merkle digest of the subtree at this page (zero
//                 when none is cached); in an overflow chain's first page, the
//                 digest of the payload
//
// Leaf and branch pages:
//
//   0          64                64+2n            cell_area_start        8160
//   +----------+-----------------+-----------------+---------------------+
//   |  header  | slot array ---> |    free gap     | <--- cell area      |
//   +----------+-----------------+-----------------+---------------------+
//
// Slot i (a u16 at 64 + 2i) holds the body offset of cell i; slots are in key
// order, the cells themselves may lie anywhere in the cell area. New cells are
// placed directly below cell_area_start; a deleted cell stays as a hole (still
// counted in free_space) until the next compaction or rebuild.
//
// Leaf cell (7 + k + v bytes):        Branch cell (6 + k bytes):
//   OFFSET  SIZE  DESCRIPTION           OFFSET  SIZE  DESCRIPTION
//        0     2  key length k               0     4  child page id
//        2     4  value length v             4     2  key length k
//        6     k  key                        6     k  separator key
//      6+k     1  ValueType
//      7+k     v  value
//
// Branch semantics: the child of cell i holds the keys below separator i and
// not below separator i - 1; right_child holds the keys not below the last
// separator. A branch with n cells has n + 1 children, child index n meaning
// right_child.
//
// Overflow page (page_type 3): header as for a new page, next_page at 30; then
//   OFFSET  SIZE  DESCRIPTION
//       64     4  data length d, at most 8092
//       68     d  data
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta {

using TxnId = std::uint64_t;

inline constexpr std::size_t kPageBodySize = 8160;
inline constexpr std::size_t kPageHeaderSize = 64;
// Usable bytes of an empty page, for cells and their slots.
inline constexpr std::size_t kPageUsableSpace = kPageBodySize - kPageHeaderSize;  // 8096
inline constexpr std::size_t kSlotSize = 2;
// 64 + 2 * 4048 = 8160: no slot index reaches this.
inline constexpr std::size_t kMaxSlots = (kPageBodySize - kPageHeaderSize) / kSlotSize;
inline constexpr std::size_t kMerkleHashSize = 28;

// Header field offsets.
inline constexpr std::size_t kChecksumOffset = 0;
inline constexpr std::size_t kChecksummedFrom = 8;  // the checksum covers bytes 8..8159
inline constexpr std::size_t kPageIdOffset = 8;
inline constexpr std::size_t kPageTypeOffset = 12;
inline constexpr std::size_t kTxnIdOffset = 16;
inline constexpr std::size_t kCellCountOffset = 24;
inline constexpr std::size_t kCellAreaStartOffset = 26;
inline constexpr std::size_t kFreeSpaceOffset = 28;
inline constexpr std::size_t kRightChildOffset = 30;  // also next_page of overflow pages
inline constexpr std::size_t kSubtreeDigestOffset = 36;
inline constexpr std::size_t kSlotArrayOffset = kPageHeaderSize;

// Cell layouts.
inline constexpr std::size_t kLeafCellHeaderSize = 6;    // key length u16, value length u32
inline constexpr std::size_t kLeafCellOverhead = 7;      // header + value type byte
inline constexpr std::size_t kBranchCellHeaderSize = 6;  // child u32, key length u16

// Overflow pages.
inline constexpr std::size_t kOverflowDataLengthOffset = 64;
inline constexpr std::size_t kOverflowDataOffset = 68;
inline constexpr std::size_t kOverflowPageCapacity = kPageBodySize - kOverflowDataOffset;  // 8092

// Overflow references (the 8-byte value of a leaf cell of type Overflow).
inline constexpr std::size_t kOverflowRefSize = 8;
inline constexpr std::uint32_t kMaxOverflowLength = 0x40000000;  // 1 GiB

// A child or chain id that never names a page.
inline constexpr std::uint32_t kInvalidPageId = 0xFFFFFFFF;

// Stored as a u16. Other values are invalid and rejected by the checked decoder;
// the enum can still carry them, so a page's raw type is never lost.
enum class PageType : std::uint16_t {
  Branch = 1,
  Leaf = 2,
  Overflow = 3,
  PendingFree = 4,  // chain page of the deferred-free list
};

// Stored as one byte in each leaf cell.
enum class ValueType : std::uint8_t {
  Inline = 0,     // the value bytes are the value
  Overflow = 1,   // the value is an 8-byte OverflowRef
  Tombstone = 2,  // reads as absent
};

// A stored byte of 3 or more reads as Inline (the checked decoder rejects it).
constexpr ValueType value_type_from_byte(std::uint8_t b) noexcept {
  return b <= 2 ? static_cast<ValueType>(b) : ValueType::Inline;
}

}  // namespace orvanta
