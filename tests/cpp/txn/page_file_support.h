// A hand-built database file for the tests of the verified and integrity
// walks: page bodies are laid out by the test, sealed with the test keys and
// written at their slots of an in-memory page I/O, so a test can shape any
// corruption precisely.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/page_cipher.h"
#include "io/file_header.h"
#include "io/memory_io.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "page/slot_array.h"
#include "txn/overflow_digest.h"
#include "txn/txn_test_support.h"

namespace orvanta::test {

struct Cell {
  std::string key;
  std::string value;
  ValueType type = ValueType::Inline;
};

inline std::string overflow_ref(PageId first, std::uint32_t length) {
  const auto raw = OverflowRef{first, length}.encode();
  return std::string(raw.begin(), raw.end());
}

// Cells are appended in the given order, without sorting.
inline Page leaf_page(PageId id, const std::vector<Cell>& cells, TxnId txn = 1) {
  Page page = Page::create(id, PageType::Leaf, txn);
  for (const Cell& c : cells) {
    const SecretBuffer raw = leaf_node::encode_cell(bytes(c.key), c.type, bytes(c.value));
    EXPECT_TRUE(page::try_append_cell(page, raw.span()));
  }
  return page;
}

inline Page branch_page(PageId id, const std::vector<std::pair<PageId, std::string>>& cells,
                        PageId right, TxnId txn = 1) {
  Page page = Page::create(id, PageType::Branch, txn);
  for (const auto& [child, key] : cells) {
    const SecretBuffer raw = branch_node::encode_cell(child, bytes(key));
    EXPECT_TRUE(page::try_append_cell(page, raw.span()));
  }
  page.set_right_child(right);
  return page;
}

inline Page overflow_page(PageId id, std::string_view data, PageId next, TxnId txn = 1) {
  Page page = Page::create(id, PageType::Overflow, txn);
  overflow::set_page_data(page, bytes(data));
  page.set_next_page(next);
  return page;
}

inline MerkleHash payload_digest(std::string_view value) {
  OverflowDigest digest(static_cast<std::uint32_t>(value.size()));
  digest.update(bytes(value));
  return digest.finish();
}

// Flips one byte of the encrypted slot of page `id`.
inline void flip_byte(PageIo& io, PageId id, std::size_t offset = 100) {
  std::uint8_t b = 0;
  ASSERT_TRUE(io.read_at(PageIo::page_offset(id) + offset, {&b, 1}).has_value());
  b ^= 0x01;
  ASSERT_TRUE(io.write_at(PageIo::page_offset(id) + offset, {&b, 1}).has_value());
}

class PageFile {
 public:
  PageFile() : cipher_(kDek, kMacKey, 1) {}

  // Seals `body` (checksum first) into the slot of page `at` (its own id by
  // default).
  void put(Page body, std::optional<PageId> at = std::nullopt) {
    body.set_checksum(body.compute_checksum());
    const PageId id = at.value_or(body.page_id());
    PageIo::PageSlot slot{};
    encrypt_page_with_keys(kDek, kMacKey, id, 1, body.bytes(), slot);
    ASSERT_TRUE(io_.write_page(PageIo::page_offset(id), slot).has_value());
  }
  // Seals `body` without refreshing its checksum.
  void put_raw(const Page& body) {
    PageIo::PageSlot slot{};
    encrypt_page_with_keys(kDek, kMacKey, body.page_id(), 1, body.bytes(), slot);
    ASSERT_TRUE(io_.write_page(PageIo::page_offset(body.page_id()), slot).has_value());
  }
  void flip(PageId id, std::size_t offset = 100) { flip_byte(io_, id, offset); }
  PageIo& io() { return io_; }
  const PageCipher& cipher() const { return cipher_; }

 private:
  MemoryIo io_;
  PageCipher cipher_;
};

// Decrypts page `id` of `io`, lets `change` edit the body, refreshes the
// checksum and seals it again for `id` (an authentic rewrite, as a holder of
// the keys could make).
inline void rewrite_page(PageIo& io, PageId id, const std::function<void(Page&)>& change,
                         std::optional<PageId> seal_as = std::nullopt) {
  PageIo::PageSlot slot{};
  ASSERT_TRUE(io.read_page(PageIo::page_offset(id), slot).has_value());
  Page body;
  const PageCipher cipher(kDek, kMacKey, 1);
  ASSERT_TRUE(cipher.decrypt(id, slot, body.bytes()).has_value());
  change(body);
  body.set_checksum(body.compute_checksum());
  const PageId target = seal_as.value_or(id);
  encrypt_page_with_keys(kDek, kMacKey, target, 1, body.bytes(), slot);
  ASSERT_TRUE(io.write_page(PageIo::page_offset(target), slot).has_value());
}

inline Page read_body(PageIo& io, PageId id) {
  PageIo::PageSlot slot{};
  Page body;
  EXPECT_TRUE(io.read_page(PageIo::page_offset(id), slot).has_value());
  const PageCipher cipher(kDek, kMacKey, 1);
  EXPECT_TRUE(cipher.decrypt(id, slot, body.bytes()).has_value());
  return body;
}

inline FileHeader read_header(PageIo& io) {
  FileHeader::Bytes raw{};
  EXPECT_TRUE(io.read_at(0, raw).has_value());
  return FileHeader::parse(raw).value();
}

inline void write_header(PageIo& io, const FileHeader& header) {
  const FileHeader::Bytes raw = header.serialize();
  ASSERT_TRUE(io.write_at(0, raw).has_value());
}

// Lets `change` edit the active commit slot; `reseal` gives it a fresh tag,
// otherwise only its checksum is fresh.
inline void rewrite_active_slot(PageIo& io, const std::function<void(CommitSlot&)>& change,
                                bool reseal) {
  FileHeader header = read_header(io);
  CommitSlot& slot = header.slots[header.selector & 1];
  change(slot);
  if (reseal) slot.seal(kMacKey);
  write_header(io, header);
}

}  // namespace orvanta::test
