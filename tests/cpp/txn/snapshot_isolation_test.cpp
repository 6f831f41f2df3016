// Snapshot isolation: readers pinned to older snapshots read unchanged data
// while the writer commits again and again; a page a commit frees is handed
// out again only when no live reader is older than the freeing commit; and
// once the readers go nothing leaks.
#include <gtest/gtest.h>

#include "page_accounting.h"

namespace orvanta::test {
namespace {

// Rewrites every row (and the overflow value) with generation `g`.
void rewrite_150_rows(TestDb& db, int g) {
  auto w = db.writer();
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes(row_key_1000(i)), bytes(std::string(120, char('a' + g % 26))))
                    .has_value());
  }
  ASSERT_TRUE(w->table_insert("t", bytes("big"), bytes(std::string(6000, char('A' + g % 26))))
                  .has_value());
  commit_ok(std::move(w));
}

void expect_generation(ReadTxn& r, int g) {
  for (int i = 0; i < 150; i += 7) {
    auto v = r.table_get("t", bytes(row_key_1000(i)));
    ASSERT_TRUE(v.has_value() && v->has_value()) << i;
    EXPECT_EQ(text(**v), std::string(120, char('a' + g % 26)));
  }
  auto big = r.table_get("t", bytes("big"));
  ASSERT_TRUE(big.has_value() && big->has_value()) << big.error().message();
  EXPECT_EQ(text(**big), std::string(6000, char('A' + g % 26)));
}

TEST(SnapshotIsolation, OldReadersSeeTheirSnapshotAndPinItsPages) {
  TestDb db;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    commit_ok(std::move(w));
  }
  rewrite_150_rows(db, 0);
  auto oldest = db.manager->begin_read();
  const std::set<PageId> pinned = live_pages(*db.manager);
  std::unique_ptr<ReadTxn> middle;
  std::set<PageId> pinned_middle;
  for (int g = 1; g <= 6; ++g) {
    rewrite_150_rows(db, g);
    expect_no_leak(*db.manager);
    if (g == 3) {
      middle = db.manager->begin_read();
      pinned_middle = live_pages(*db.manager);
    }
    expect_generation(*oldest, 0);
    if (middle) expect_generation(*middle, 3);
    // The next writer may not be handed a page that a live snapshot reads.
    auto w = db.writer();
    for (PageId id : ready_pages(*w)) {
      EXPECT_EQ(pinned.count(id), 0u) << "page " << id << " of the oldest snapshot";
      EXPECT_EQ(pinned_middle.count(id), 0u) << "page " << id << " of the middle snapshot";
    }
  }
  EXPECT_EQ(db.manager->reader_count(oldest->snapshot_txn_id()), 1u);
  oldest.reset();
  middle.reset();
  // Two commits later the freed pages of both snapshots are handed out again.
  rewrite_150_rows(db, 7);
  rewrite_150_rows(db, 8);
  auto w = db.writer();
  const std::set<PageId> ready = ready_pages(*w);
  std::size_t reused = 0;
  for (PageId id : pinned) reused += ready.count(id);
  EXPECT_GT(reused, 0u);
  w.reset();
  expect_no_leak(*db.manager);
}

TEST(SnapshotIsolation, WithoutReadersTheFileStopsGrowing) {
  TestDb db;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    commit_ok(std::move(w));
  }
  for (int g = 0; g < 5; ++g) rewrite_150_rows(db, g);
  const std::uint32_t settled = db.manager->stats().high_water_mark;
  for (int g = 5; g < 25; ++g) rewrite_150_rows(db, g);
  EXPECT_EQ(db.manager->stats().high_water_mark, settled);
  expect_no_leak(*db.manager);
  db.reopen();  // the list survives a reopen, and the first writer reuses it
  expect_no_leak(*db.manager);
  auto w = db.writer();
  EXPECT_FALSE(ready_pages(*w).empty());
  w.reset();
  rewrite_150_rows(db, 26);
  rewrite_150_rows(db, 27);
  EXPECT_EQ(db.manager->stats().high_water_mark, settled);
  expect_no_leak(*db.manager);
}

TEST(SnapshotIsolation, OneWriteTransactionPerOpenDoesNotGrowTheFile) {
  // As separate processes would: each open makes a table, fills it and drops
  // it, in one or two write transactions, then closes.
  TestDb db;
  const auto cycle = [&](int g) {
    db.reopen();
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    commit_ok(std::move(w));
    rewrite_150_rows(db, g);
    db.reopen();
    w = db.writer();
    ASSERT_TRUE(w->drop_table("t").has_value());
    commit_ok(std::move(w));
  };
  for (int g = 0; g < 4; ++g) cycle(g);
  const std::uint32_t settled = db.manager->stats().high_water_mark;
  for (int g = 4; g < 20; ++g) cycle(g);
  EXPECT_EQ(db.manager->stats().high_water_mark, settled);
  expect_no_leak(*db.manager);
  // A reader open across the reopen's first commit keeps its pages.
  db.reopen();
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    commit_ok(std::move(w));
  }
  rewrite_150_rows(db, 30);
  std::unique_ptr<ReadTxn> reader = db.manager->begin_read();
  ASSERT_NE(reader, nullptr);
  rewrite_150_rows(db, 31);
  rewrite_150_rows(db, 32);
  expect_generation(*reader, 30);
  reader.reset();
  expect_no_leak(*db.manager);
}

}  // namespace
}  // namespace orvanta::test
