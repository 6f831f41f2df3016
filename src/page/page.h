// Page: one 8160-byte decrypted page body, and its header fields.
//
// The byte layout is in page/page_format.h. A Page is plaintext read from the
// store, so it lives in a SecretArray and is wiped when it is destroyed. The
// buffer pool and the transactions share bodies by counted reference and copy
// them before a change; the cell operations (page/slot_array.h,
// page/leaf_node.h, page/branch_node.h, page/overflow_page.h) take a body by
// reference and work in place.
//
// The header accessors read and write single fields and never fail. The
// checksum is not maintained by any change: the commit recomputes it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/endian.h"
#include "common/page_id.h"
#include "common/secret_buffer.h"
#include "page/page_format.h"

namespace orvanta {

using MerkleHash = std::array<std::uint8_t, kMerkleHashSize>;

// A decoded copy of the 64-byte header, for code that looks at all of it.
struct PageHeader {
  std::uint64_t checksum = 0;       // XXH64 (seed 0) of body bytes 8..8159
  PageId page_id = 0;               // the page's own id
  PageType page_type{};             // raw u16, possibly invalid
  TxnId txn_id = 0;                 // transaction that created this body
  std::uint16_t cell_count = 0;     // number of cells and slots
  std::uint16_t cell_area_start = 0;  // lowest byte of the cell area
  std::uint16_t free_space = 0;     // free-byte counter, holes included
  PageId right_child = 0;           // branch: right-most child; overflow: next_page
  MerkleHash subtree_digest{};      // cached Merkle digest, zero when none
};

// Aligned to a cache line so that a shared page's reference count, which the
// counted-reference block places just before it, never shares a line with the
// header fields every lookup reads.
class alignas(64) Page {
 public:
  // 8160 zero bytes: a buffer to decrypt or copy a body into.
  Page() noexcept = default;

  // A fresh body: zero bytes, then page id, page type, transaction id,
  // cell_count 0, cell_area_start 8160, free_space 8096, right_child 0, zero
  // digest, and the checksum over bytes 8..8159.
  static Page create(PageId page_id, PageType page_type, TxnId txn_id) noexcept;
  // The same body built in place in a counted allocation: no 8 KiB copy and
  // no wiped temporary, for bodies that go straight into a page map.
  static std::shared_ptr<Page> create_shared(PageId page_id, PageType page_type, TxnId txn_id);
  // A counted body of 8160 zero bytes, and a counted copy of `body`, each in
  // one page-body block (page/page_arena.h).
  static std::shared_ptr<Page> shared_zero();
  static std::shared_ptr<Page> shared_copy(const Page& body);

  std::uint8_t* data() noexcept { return body_.data(); }
  const std::uint8_t* data() const noexcept { return body_.data(); }
  std::span<std::uint8_t, kPageBodySize> bytes() noexcept { return body_.span(); }
  std::span<const std::uint8_t, kPageBodySize> bytes() const noexcept { return body_.span(); }

  std::uint64_t checksum() const noexcept { return load_u64_le(at(kChecksumOffset)); }
  PageId page_id() const noexcept { return load_u32_le(at(kPageIdOffset)); }
  PageType page_type() const noexcept {
    return static_cast<PageType>(load_u16_le(at(kPageTypeOffset)));
  }
  TxnId txn_id() const noexcept { return load_u64_le(at(kTxnIdOffset)); }
  std::uint16_t cell_count() const noexcept { return load_u16_le(at(kCellCountOffset)); }
  std::uint16_t cell_area_start() const noexcept {
    return load_u16_le(at(kCellAreaStartOffset));
  }
  std::uint16_t free_space() const noexcept { return load_u16_le(at(kFreeSpaceOffset)); }
  PageId right_child() const noexcept { return load_u32_le(at(kRightChildOffset)); }
  PageId next_page() const noexcept { return right_child(); }
  MerkleHash subtree_digest() const noexcept;

  void set_checksum(std::uint64_t v) noexcept { store_u64_le(at(kChecksumOffset), v); }
  void set_page_id(PageId v) noexcept { store_u32_le(at(kPageIdOffset), v); }
  void set_page_type(PageType v) noexcept {
    store_u16_le(at(kPageTypeOffset), static_cast<std::uint16_t>(v));
  }
  void set_txn_id(TxnId v) noexcept { store_u64_le(at(kTxnIdOffset), v); }
  void set_cell_count(std::uint16_t v) noexcept { store_u16_le(at(kCellCountOffset), v); }
  void set_cell_area_start(std::uint16_t v) noexcept {
    store_u16_le(at(kCellAreaStartOffset), v);
  }
  void set_free_space(std::uint16_t v) noexcept { store_u16_le(at(kFreeSpaceOffset), v); }
  void set_right_child(PageId v) noexcept { store_u32_le(at(kRightChildOffset), v); }
  void set_next_page(PageId v) noexcept { set_right_child(v); }
  void set_subtree_digest(const MerkleHash& digest) noexcept;

  PageHeader header() const noexcept;

  // XXH64 (seed 0) of bytes 8..8159; compare with checksum(), or store with
  // set_checksum() before the body is written.
  std::uint64_t compute_checksum() const noexcept;

 private:
  // Writes the header fields of a fresh body into these zero bytes.
  void stamp_fresh(PageId page_id, PageType page_type, TxnId txn_id) noexcept;
  std::uint8_t* at(std::size_t offset) noexcept { return body_.data() + offset; }
  const std::uint8_t* at(std::size_t offset) const noexcept { return body_.data() + offset; }

  SecretArray<kPageBodySize> body_;
};

}  // namespace orvanta
