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
#include "txn/integrity_issue.h"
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

// Tables "t" and "u" (one entry each) committed, then one more entry in "t".
// With sync mode Off the second commit changes the root of "t" but not its
// depth, so it records the new root in the slot's directory (returned) and
// leaves the descriptor in the named-table tree naming the old one.
inline NamedTableEntry build_live_directory_entry(TestDb& db) {
  NamedTableEntry live{};
  auto w = db.writer();
  EXPECT_TRUE(w->create_table("t").has_value());
  EXPECT_TRUE(w->create_table("u").has_value());
  EXPECT_TRUE(w->table_insert("t", bytes("a"), bytes("1")).has_value());
  EXPECT_TRUE(w->table_insert("u", bytes("x"), bytes("9")).has_value());
  commit_ok(std::move(w));
  w = db.writer();
  EXPECT_TRUE(w->table_insert("t", bytes("b"), bytes("2")).has_value());
  commit_ok(std::move(w));
  const DatabaseStats stats = db.manager->stats();
  // The stale entry of "t" first, then the current one of "u".
  [&] {
    ASSERT_EQ(stats.directory.size(), 2u);
    live = stats.directory[0];
    ASSERT_EQ(live.name_hash, named_table_hash("t"));
    ASSERT_EQ(live.entry_count, NamedTableEntry::kStaleMark | 2u);
    ASSERT_EQ(stats.directory[1].name_hash, named_table_hash("u"));
    auto tables = db.manager->table_descriptors();
    ASSERT_TRUE(tables.has_value());
    ASSERT_EQ(tables->front().first, "t");
    ASSERT_EQ(tables->front().second.entry_count, 1u);  // the descriptor lags behind
    ASSERT_NE(tables->front().second.root, live.root);
  }();
  return live;
}

// A MemoryIo shared with the test that calls `on_set_len` before it sets the
// length: the point where compaction and backup have verified everything and
// are about to write.
class ProbingIo final : public SharedMemoryIo {
 public:
  ProbingIo(std::shared_ptr<MemoryIo> io, std::function<void()> on_set_len)
      : SharedMemoryIo(std::move(io)), on_set_len_(std::move(on_set_len)) {}
  Result<void, StorageError> set_len(std::uint64_t n) override {
    if (on_set_len_) on_set_len_();
    return SharedMemoryIo::set_len(n);
  }

 private:
  std::function<void()> on_set_len_;
};

// The messages of every integrity issue of `manager`, one per line.
inline std::string issues_of(TxnManager& manager) {
  auto report = manager.check_integrity();
  if (!report) return "check failed: " + report.error().message();
  std::string out;
  for (const IntegrityIssue& issue : report->issues) out += issue.message() + "\n";
  return out;
}

// A whole-file copier: compact_database or backup_database.
using Copier = Result<void, StorageError> (*)(TxnManager&, PageIo&, const CancelTokenRef&);

// `copy` is refused beside an open write transaction; while it runs, a write
// transaction and the integrity check are refused; afterwards the writer flag
// is free.
inline void expect_excludes_writers(Copier copy) {
  TestDb db;
  auto bytes = std::make_shared<MemoryIo>();
  {
    auto w = db.writer();
    SharedMemoryIo destination(bytes);
    auto refused = copy(*db.manager, destination, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<StorageError::WriteTransactionActive>());
  }
  bool probed = false;
  ProbingIo destination(bytes, [&] {
    auto w = db.manager->begin_write();
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "a write transaction is already active");
    auto check = db.manager->check_integrity();
    ASSERT_FALSE(check.has_value());
    EXPECT_TRUE(check.error().is<StorageError::WriteTransactionActive>());
    probed = true;
  });
  ASSERT_TRUE(copy(*db.manager, destination, nullptr).has_value());
  EXPECT_TRUE(probed);
  EXPECT_TRUE(db.manager->begin_write().has_value());
}

// Opens the copy held in `bytes` with the test keys.
inline std::unique_ptr<TxnManager> open_copy(const std::shared_ptr<MemoryIo>& bytes) {
  auto m = TxnManager::open(std::make_unique<SharedMemoryIo>(bytes), kDek, kMacKey, 1, 64,
                            SyncMode::Full, false);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? std::move(*m) : nullptr;
}

// A token tripped before `copy` stops it while it reads the snapshot, one
// tripped as it starts writing pages stops it among them: Interrupted, no
// database at the destination, the writer flag free afterwards.
inline void expect_stops_on_its_token(Copier copy) {
  TestDb db;
  for (const bool tripped_before : {true, false}) {
    SCOPED_TRACE(tripped_before ? "tripped before" : "tripped while writing");
    auto token = std::make_shared<CancelToken>();
    if (tripped_before) token->trip();
    auto bytes = std::make_shared<MemoryIo>();
    ProbingIo destination(bytes, [&] { token->trip(); });
    auto stopped = copy(*db.manager, destination, token);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().is<StorageError::Interrupted>()) << stopped.error().message();
    EXPECT_FALSE(TxnManager::open(std::make_unique<SharedMemoryIo>(bytes), kDek, kMacKey, 1, 64,
                                  SyncMode::Full, false)
                     .has_value());
    EXPECT_TRUE(db.manager->begin_write().has_value());
  }
}

}  // namespace orvanta::test
