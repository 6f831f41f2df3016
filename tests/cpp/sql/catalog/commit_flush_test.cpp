// The commit flush and the ANN cache bookkeeping it keeps in the registry:
// which commits drop cached segments, raise the DML generation, or only add
// to the append history, and what a failed commit leaves behind.
#include <gtest/gtest.h>

#include <bit>

#include "catalog_test_support.h"
#include "sql/catalog/commit_flush.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {
namespace {

using Locked = ExtensionRegistry::Locked;

// A test calls begin(), records changes in the catalog, and passes both to flush_catalog_changes.
// The registry that the flush updates is the one in the fixture, so entry() can look at the
// outcome directly.
struct FlushDb {
  test::CatalogDb c;
  Catalog catalog;

  // A transaction that writes something, so that its commit gets a new id.
  std::unique_ptr<WriteTxn> begin() {
    auto txn = c.db.writer();
    EXPECT_TRUE(catalog.load(c.engine(), *txn));
    auto created = txn->create_table("rows");
    EXPECT_TRUE(created || created.error().is<StorageError::TableAlreadyExists>());
    // The elements of a braced list are evaluated in order, so the second byte sees the raised
    // counter. Write 257 gives {1, 1}; with the low byte alone it would repeat the key of write 1,
    // and the history test makes 257 writes.
    const std::uint8_t key[8] = {static_cast<std::uint8_t>(++writes), static_cast<std::uint8_t>(writes >> 8)};
    EXPECT_TRUE(txn->table_insert("rows", key, key));
    return txn;
  }
  int writes = 0;
  // The bound is the highest row key the segment covers; -1 stands for a segment that covers none.
  void cache_segment(std::string key, std::uint64_t generation, std::int64_t bound) {
    c.registry->with_lock([&](Locked& r) {
      r.put(key, std::make_shared<AnnSegmentCacheEntry>(AnnSegmentCacheEntry{generation, bound, nullptr}));
    });
  }
  template <class T>
  std::shared_ptr<T> entry(std::string_view key) {
    // Gives null when nothing is stored under the key, which the tests use to check for absence.
    return c.registry->with_lock([&](Locked& r) { return r.get<T>(key); });
  }
  std::uint64_t append(std::string_view table, std::int64_t lowest_key) {
    auto txn = begin();
    // The insert cache holds unsigned values while row keys are signed, so the key travels as its
    // bit pattern and negative keys survive.
    catalog.store_insert_cache(table, std::bit_cast<std::uint64_t>(lowest_key));
    auto committed = flush_catalog_changes(std::move(txn), catalog);
    EXPECT_TRUE(committed);
    // Returns the commit's id, or 0 when the commit failed.
    return committed ? *committed : 0;
  }
};

TEST(CommitFlush, commit_without_changes_leaves_the_registry_alone) {
  FlushDb d;
  // The transaction does write a row, but the catalog has no note of a changed table, and the
  // flush works from those notes.
  auto committed = flush_catalog_changes(d.begin(), d.catalog);
  ASSERT_TRUE(committed);
  EXPECT_EQ(d.entry<AnnPendingWork>("ann_pending:t"), nullptr);
  EXPECT_EQ(d.entry<AnnDmlGeneration>("ann_dml_gen:t"), nullptr);
}

TEST(CommitFlush, rewrites_drop_segments_and_raise_the_generation) {
  FlushDb d;
  d.cache_segment("ann:t:idx:1", 1, 100);
  // Shares the characters "ann:t" with the other key, so a match that left out the closing colon
  // would drop it as well.
  d.cache_segment("ann:tt:idx:1", 1, 100);  // another table's segment stays
  auto txn = d.begin();
  // Noted in upper case, while the registry keys use the lower-case name.
  d.catalog.note_table_write("T");
  auto committed = flush_catalog_changes(std::move(txn), d.catalog);
  ASSERT_TRUE(committed);
  EXPECT_EQ(d.entry<AnnSegmentCacheEntry>("ann:t:idx:1"), nullptr);
  EXPECT_NE(d.entry<AnnSegmentCacheEntry>("ann:tt:idx:1"), nullptr);
  ASSERT_NE(d.entry<AnnDmlGeneration>("ann_dml_gen:t"), nullptr);
  EXPECT_EQ(d.entry<AnnDmlGeneration>("ann_dml_gen:t")->committed, *committed);
  EXPECT_EQ(read_ann_dml_generation(*d.c.registry, "t"), *committed);
  EXPECT_EQ(d.entry<AnnPendingWork>("ann_pending:t"), nullptr);
  EXPECT_FALSE(d.catalog.has_change_tracking());
}

TEST(CommitFlush, appends_past_every_segment_keep_them) {
  FlushDb d;
  d.cache_segment("ann:t:idx:1", 1, 100);
  // 101 lies above the bound of 100, so the segment is still right for the rows it covers. Only
  // the history grows, and no generation is written.
  const std::uint64_t c1 = d.append("t", 101);
  EXPECT_NE(d.entry<AnnSegmentCacheEntry>("ann:t:idx:1"), nullptr);
  EXPECT_EQ(d.entry<AnnDmlGeneration>("ann_dml_gen:t"), nullptr);
  auto history = d.entry<AnnAppendHistory>("ann_append_history:t");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->pairs, (std::vector<std::pair<std::uint64_t, std::int64_t>>{{c1, 101}}));

  // An append at or below the covered bound outdates the segment.
  const std::uint64_t c2 = d.append("t", 100);
  EXPECT_EQ(d.entry<AnnSegmentCacheEntry>("ann:t:idx:1"), nullptr);
  EXPECT_EQ(d.entry<AnnDmlGeneration>("ann_dml_gen:t")->committed, c2);
  // The conflicting append is recorded as well, next to the first one.
  EXPECT_EQ(d.entry<AnnAppendHistory>("ann_append_history:t")->pairs.size(), 2u);

  // A segment that covers nothing conflicts with any later append.
  d.cache_segment("ann:t:idx:2", c2, -1);
  // 1000 is greater than -1, yet the segment goes: the bound of an empty segment is not compared
  // like an ordinary one.
  d.append("t", 1000);
  EXPECT_EQ(d.entry<AnnSegmentCacheEntry>("ann:t:idx:2"), nullptr);
}

TEST(CommitFlush, history_keeps_256_pairs_and_folds_older_ones_into_the_floor) {
  FlushDb d;
  std::uint64_t first = 0;
  for (int i = 0; i < 257; ++i) {
    // The keys fall from 1000 to 744 over 257 commits. That is one pair more than the history
    // keeps, so exactly the first pair, with key 1000, moves into the floor.
    const std::uint64_t c = d.append("t", 1000 - i);
    if (i == 0) first = c;
  }
  auto history = d.entry<AnnAppendHistory>("ann_append_history:t");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->pairs.size(), 256u);
  EXPECT_TRUE(history->has_floor);
  EXPECT_EQ(history->floor_txn, first);
  EXPECT_EQ(history->floor_key, 1000);
}

TEST(CommitFlush, failed_commit_marks_the_tables_until_a_later_commit) {
  FlushDb d;
  d.cache_segment("ann:t:idx:1", 1, 100);
  auto txn = d.begin();
  // Read now, because the transaction is moved into the flush below.
  const std::uint64_t id = txn->txn_id();
  // 500 is above the bound of 100, so a successful commit would have kept the segment. Its removal
  // below is due to the failure alone.
  d.catalog.store_insert_cache("t", 500);
  // A tripped token refuses the commit.
  txn->cancel_token = std::make_shared<CancelToken>();
  txn->cancel_token->trip();
  auto committed = flush_catalog_changes(std::move(txn), d.catalog);
  ASSERT_FALSE(committed);
  // The tracking is used up even when the commit fails, so it cannot leak into the next
  // transaction.
  EXPECT_FALSE(d.catalog.has_change_tracking());
  EXPECT_EQ(d.entry<AnnSegmentCacheEntry>("ann:t:idx:1"), nullptr);
  ASSERT_NE(d.entry<AnnFailedCommit>("ann_failed_commit:t"), nullptr);
  EXPECT_EQ(d.entry<AnnFailedCommit>("ann_failed_commit:t")->txn_id, id);
  EXPECT_EQ(d.entry<AnnPendingWork>("ann_pending:t"), nullptr);

  // The next append-only commit clears the mark and counts as a rewrite.
  const std::uint64_t c = d.append("t", 600);
  EXPECT_EQ(d.entry<AnnFailedCommit>("ann_failed_commit:t"), nullptr);
  EXPECT_EQ(d.entry<AnnDmlGeneration>("ann_dml_gen:t")->committed, c);
  // Because the commit counts as a rewrite, its key 600 is not recorded as an append.
  EXPECT_EQ(d.entry<AnnAppendHistory>("ann_append_history:t"), nullptr);
}

}  // namespace
}  // namespace orvanta::sql::catalog
