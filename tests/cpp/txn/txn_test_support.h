// Helpers shared by the transaction-layer tests: a database in memory that a
// test can close and open again, and a commit that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "buffer/btree.h"
#include "crypto/page_cipher.h"
#include "io/commit_slot.h"
#include "io/file_header.h"
#include "io/memory_io.h"
#include "io/named_table_directory.h"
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
// outlive the manager that owned the forwarder. Tests derive from it to act
// on one operation.
class SharedMemoryIo : public PageIo {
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

  SyncMode mode = SyncMode::Full;

  explicit TestDb(SyncMode sync_mode = SyncMode::Full) : mode(sync_mode) {
    auto m = TxnManager::create(std::make_unique<SharedMemoryIo>(bytes), kDek, kMacKey, 1, 7,
                                kKeyCheck, 64, mode);
    EXPECT_TRUE(m.has_value());
    manager = std::move(*m);
  }
  void reopen() {
    manager.reset();
    auto m = TxnManager::open(std::make_unique<SharedMemoryIo>(bytes), kDek, kMacKey, 1, 64,
                              mode, false);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager = std::move(*m);
  }
  std::unique_ptr<WriteTxn> writer() {
    auto w = manager->begin_write();
    EXPECT_TRUE(w.has_value() && *w);
    return w.has_value() ? std::move(*w) : nullptr;
  }
};

// Commits `txn` and expects it to succeed; returns the new generation.
inline std::uint64_t commit_ok(std::unique_ptr<WriteTxn> txn) {
  auto r = WriteTxn::commit(std::move(txn));
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
  return r.value_or(0);
}

// Two names whose directory hashes are equal, found by a birthday search.
inline std::pair<std::string, std::string> colliding_names() {
  std::unordered_map<std::uint32_t, std::string> seen;
  for (std::uint64_t i = 0;; ++i) {
    std::string name = "t" + std::to_string(i);
    auto [it, fresh] = seen.emplace(named_table_hash(name), name);
    if (!fresh) return {it->second, name};
  }
}

// Changes the active commit slot with `edit`, re-seals it and reopens.
template <class Edit>
void edit_active_slot(TestDb& db, Edit edit) {
  PageIo& io = db.manager->page_io();
  FileHeader::Bytes raw{};
  ASSERT_TRUE(io.read_at(0, raw).has_value());
  FileHeader h = FileHeader::parse(raw).value();
  CommitSlot& slot = h.slots[h.selector & 1];
  edit(slot);
  slot.seal(kMacKey);
  const FileHeader::Bytes out = h.serialize();
  ASSERT_TRUE(io.write_at(0, out).has_value());
  db.reopen();
}

// Rewrites the active commit slot's directory (and re-seals it).
inline void set_directory(TestDb& db, std::vector<NamedTableEntry> entries) {
  edit_active_slot(db, [&](CommitSlot& slot) { slot.directory = std::move(entries); });
}

// Turns the active slot of `db` into a legacy slot whose directory lists
// every named table (seven: more than an authenticated slot holds, so all
// count as stale), clears the file's authenticated-slots flag and reopens.
inline void make_legacy_file(TestDb& db) {
  auto tables = db.manager->table_descriptors();
  ASSERT_TRUE(tables.has_value());
  FileHeader::Bytes raw{};
  ASSERT_TRUE(db.bytes->read_at(0, raw).has_value());
  auto header = FileHeader::parse(raw);
  ASSERT_TRUE(header.has_value());
  const std::size_t active = header->selector & FileHeader::kActiveSlotBit;
  CommitSlot slot = header->slots[active];
  slot.directory.clear();
  for (const auto& [name, d] : *tables) {
    slot.directory.push_back({d.entry_count, named_table_hash(name), d.root, d.depth});
  }
  slot.seal(kMacKey);
  ASSERT_EQ(slot.format, SlotFormat::Legacy);
  const CommitSlot::Bytes encoded = slot.encode();
  ASSERT_TRUE(db.bytes->write_at(FileHeader::slot_offset(active), encoded).has_value());
  const std::uint8_t no_flags = 0;
  ASSERT_TRUE(db.bytes->write_at(FileHeader::kFlagsOffset, std::span(&no_flags, 1)).has_value());
  db.reopen();
  ASSERT_FALSE(db.manager->authenticated_slots_required());
}

}  // namespace orvanta::test
