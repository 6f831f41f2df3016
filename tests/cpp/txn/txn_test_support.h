// Helpers shared by the transaction-layer tests: a database in memory that a
// test can close and open again, and a minimal commit used only to put a state
// on "disk" for tests of rollback and of committed named tables (it writes
// every page of the transaction, the table descriptors and a new slot, with no
// digests and no deferred freeing).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "buffer/btree.h"
#include "crypto/page_cipher.h"
#include "io/commit_slot.h"
#include "io/file_header.h"
#include "io/memory_io.h"
#include "page/page.h"
#include "txn/read_txn.h"
#include "txn/table_descriptor.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::test {

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string text(const SecretBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A PageIo that forwards to a MemoryIo shared with the test, so the bytes
// outlive the manager that owned the forwarder.
class SharedMemoryIo final : public PageIo {
 public:
  explicit SharedMemoryIo(std::shared_ptr<MemoryIo> io) : io_(std::move(io)) {}
  Result<void, StorageError> read_at(std::uint64_t o, std::span<std::uint8_t> d) override {
    return io_->read_at(o, d);
  }
  Result<void, StorageError> write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
    return io_->write_at(o, b);
  }
  Result<void, StorageError> sync() override { return io_->sync(); }
  Result<std::uint64_t, StorageError> file_size() override { return io_->file_size(); }
  Result<void, StorageError> set_len(std::uint64_t n) override { return io_->set_len(n); }
  Result<void, StorageError> write_pages(std::span<const PageItem> items) override {
    return io_->write_pages(items);
  }
  Result<void, StorageError> write_page_refs(std::span<const PageRef> items) override {
    return io_->write_page_refs(items);
  }
  Result<void, StorageError> write_at_with_byte(std::uint64_t bo, std::uint8_t b,
                                                std::uint64_t ro,
                                                std::span<const std::uint8_t> r) override {
    return io_->write_at_with_byte(bo, b, ro, r);
  }

 private:
  std::shared_ptr<MemoryIo> io_;
};

inline constexpr std::array<std::uint8_t, 32> kDek = {1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr std::array<std::uint8_t, 32> kMacKey = {9, 8, 7, 6, 5, 4, 3, 2};
inline constexpr std::array<std::uint8_t, 32> kKeyCheck = {42};

struct TestDb {
  std::shared_ptr<MemoryIo> bytes = std::make_shared<MemoryIo>();
  std::unique_ptr<TxnManager> manager;

  TestDb() {
    auto m = TxnManager::create(std::make_unique<SharedMemoryIo>(bytes), kDek, kMacKey, 1, 7,
                                kKeyCheck, 64, SyncMode::Full);
    EXPECT_TRUE(m.has_value());
    manager = std::move(*m);
  }
  void reopen() {
    manager.reset();
    auto m = TxnManager::open(std::make_unique<SharedMemoryIo>(bytes), kDek, kMacKey, 1, 64,
                              SyncMode::Full, false);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager = std::move(*m);
  }
  std::unique_ptr<WriteTxn> writer() {
    auto w = manager->begin_write();
    EXPECT_TRUE(w.has_value() && *w);
    return w.has_value() ? std::move(*w) : nullptr;
  }
};

// Test-only commit: records every opened table's descriptor, writes every page
// the transaction holds, seals the inactive slot and flips the selector. The
// caller drops the transaction and reopens the database afterwards.
inline void commit_for_test(WriteTxn& txn) {
  WriteContext& ctx = txn.context();
  ASSERT_TRUE(txn.load_named_table_tree().has_value());
  TableState& names = *txn.named_table_tree();
  for (const auto& [name, state] : txn.table_states()) {
    TableDescriptor d{state.root, state.entry_count, state.depth, 0};
    const auto value = d.encode();
    TreePath path;
    auto leaf = btree::descend_path(ctx, names.root, bytes(name), path);
    ASSERT_TRUE(leaf.has_value());
    ASSERT_TRUE(btree::insert(ctx, names, bytes(name), ValueType::Inline, value, path, *leaf,
                              nullptr)
                    .has_value());
  }
  const CommitSlot& old = txn.snapshot();
  PageIo& io = txn.manager().page_io();
  for (const auto& [id, page] : ctx.pages.entries()) {
    if (page->txn_id() <= old.txn_id) continue;
    Page body = *page;
    body.set_checksum(body.compute_checksum());
    PageIo::PageSlot slot{};
    encrypt_page_with_keys(kDek, kMacKey, id, 1, body.bytes(), slot);
    ASSERT_TRUE(io.set_len(std::max<std::uint64_t>(io.file_size().value(),
                                                   PageIo::page_offset(id + 1)))
                    .has_value());
    ASSERT_TRUE(io.write_page(PageIo::page_offset(id), slot).has_value());
  }
  FileHeader::Bytes raw{};
  ASSERT_TRUE(io.read_at(0, raw).has_value());
  FileHeader header = FileHeader::parse(raw).value();
  const std::size_t target = 1 - (header.selector & 1);
  CommitSlot next = old;
  next.txn_id = txn.txn_id();
  next.root = txn.default_tree().root;
  next.tree_depth = txn.default_tree().depth;
  next.entry_count = txn.default_tree().entry_count;
  next.named_table_root = names.root;
  next.high_water_mark = ctx.allocator.high_water_mark;
  next.total_pages = ctx.allocator.high_water_mark;
  next.merkle_root = {};
  next.seal(kMacKey);
  header.slots[target] = next;
  header.selector = static_cast<std::uint8_t>(target);
  const FileHeader::Bytes out = header.serialize();
  ASSERT_TRUE(io.write_at(0, out).has_value());
}

}  // namespace orvanta::test
