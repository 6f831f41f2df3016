// Helpers for the tests of compaction and backup: a database with a history
// (splits, overflow values, deletes, a dropped table, a pending-free chain),
// its whole contents as plain maps, and a destination that lets a test act in
// the middle of a copy.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "txn/txn_test_support.h"

namespace orvanta::test {

using Contents = std::map<std::string, std::map<std::string, std::string>>;

// Every named table's entries (values of overflow chains read in full), plus
// the node id of the default tree under the name "".
inline Contents dump(TxnManager& manager) {
  Contents out;
  auto tables = manager.table_descriptors();
  EXPECT_TRUE(tables.has_value());
  if (!tables) return out;
  auto reader = manager.begin_read();
  for (const auto& [name, descriptor] : *tables) {
    auto& rows = out[name];
    auto leaves = reader->leaf_pages(name);
    EXPECT_TRUE(leaves.has_value()) << name;
    if (!leaves) continue;
    for (const SharedPage& leaf : *leaves) {
      for (std::size_t i = 0; i < leaf->cell_count(); ++i) {
        const leaf_node::LeafCell cell = leaf_node::cell_at(*leaf, i);
        std::string key(cell.key.begin(), cell.key.end());
        if (cell.value_type == ValueType::Tombstone) continue;
        if (cell.value_type == ValueType::Inline) {
          rows[key] = std::string(cell.value.begin(), cell.value.end());
          continue;
        }
        const OverflowRef ref = OverflowRef::decode(cell.value);
        auto value = reader->read_overflow(ref.first_page, ref.total_length);
        EXPECT_TRUE(value.has_value()) << name << "/" << key;
        if (value) rows[key] = text(*value);
      }
    }
  }
  auto node = reader->get(reader->snapshot().root, bytes(WriteTxn::kNodeIdKey));
  EXPECT_TRUE(node.has_value());
  if (node && *node) out[""]["node"] = text(**node);
  return out;
}

inline std::string row_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

// Several commits: splits, overflow values, deletes, a dropped table.
inline void build_history(TestDb& db) {
  const std::string big(20000, 'b');
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  ASSERT_TRUE(w->create_table("u").has_value());
  ASSERT_TRUE(w->create_table("gone").has_value());
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes(row_key(i)), bytes(std::string(120, 'a' + i % 26)))
                    .has_value());
  }
  ASSERT_TRUE(w->table_insert("u", bytes("big"), bytes(big)).has_value());
  ASSERT_TRUE(w->table_insert("u", bytes("empty"), bytes("")).has_value());
  ASSERT_TRUE(w->table_insert("gone", bytes("x"), bytes(big)).has_value());
  ASSERT_TRUE(w->put_node_id(bytes("NODE0001")).has_value());
  commit_ok(std::move(w));
  w = db.writer();
  for (int i = 0; i < 400; i += 2) ASSERT_TRUE(w->table_delete("t", bytes(row_key(i))).has_value());
  ASSERT_TRUE(w->table_insert("u", bytes("big2"), bytes(big + "!")).has_value());
  ASSERT_TRUE(w->drop_table("gone").has_value());
  commit_ok(std::move(w));
}

// A MemoryIo shared with the test that calls `on_set_len` before it sets the
// length: the point where compaction and backup have verified everything and
// are about to write.
class ProbingIo final : public PageIo {
 public:
  ProbingIo(std::shared_ptr<MemoryIo> io, std::function<void()> on_set_len)
      : io_(std::move(io)), on_set_len_(std::move(on_set_len)) {}
  Result<void, StorageError> read_at(std::uint64_t o, std::span<std::uint8_t> d) override {
    return io_->read_at(o, d);
  }
  Result<void, StorageError> write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
    return io_->write_at(o, b);
  }
  Result<void, StorageError> sync() override { return io_->sync(); }
  Result<std::uint64_t, StorageError> file_size() override { return io_->file_size(); }
  Result<void, StorageError> set_len(std::uint64_t n) override {
    if (on_set_len_) on_set_len_();
    return io_->set_len(n);
  }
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
  std::function<void()> on_set_len_;
};

// Opens the copy held in `bytes` with the test keys.
inline std::unique_ptr<TxnManager> open_copy(const std::shared_ptr<MemoryIo>& bytes) {
  auto m = TxnManager::open(std::make_unique<SharedMemoryIo>(bytes), kDek, kMacKey, 1, 64,
                            SyncMode::Full, false);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? std::move(*m) : nullptr;
}

}  // namespace orvanta::test
