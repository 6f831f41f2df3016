// Secure delete: the slots of freed pages are zeroed on the page I/O once
// neither commit slot on disk nor any live snapshot can reach them, and never
// earlier; without the option nothing is zeroed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "page_accounting.h"

namespace orvanta::test {
namespace {

// Rewrites every row and the overflow value with generation `g`.
void rewrite_100_rows(TestDb& db, int g) {
  auto w = db.writer();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes(row_key_1000(i)), bytes(std::string(120, char('a' + g % 26))))
                    .has_value());
  }
  ASSERT_TRUE(w->table_insert("t", bytes("big"), bytes(std::string(6000, char('A' + g % 26))))
                  .has_value());
  commit_ok(std::move(w));
}

void create_table(TestDb& db) {
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  commit_ok(std::move(w));
}

bool slot_is_zero(TestDb& db, PageId id) {
  PageIo::PageSlot slot{};
  EXPECT_TRUE(db.bytes->read_at(PageIo::page_offset(id), slot).has_value());
  return std::all_of(slot.begin(), slot.end(), [](std::uint8_t b) { return b == 0; });
}

// The deferred-free list of the committed state.
std::vector<PendingFreeEntry> listed(TxnManager& manager) {
  auto r = manager.begin_read();
  auto list = load_pending_free(r->snapshot(), [&](PageId id) { return r->page_cached(id); });
  EXPECT_TRUE(list.has_value());
  return list.has_value() ? list->entries() : std::vector<PendingFreeEntry>{};
}

// Deletes most rows: many pages freed, few reused afterwards.
void delete_most(TestDb& db) {
  auto w = db.writer();
  for (int i = 0; i < 95; ++i) ASSERT_TRUE(w->table_delete("t", bytes(row_key_1000(i))).has_value());
  ASSERT_TRUE(w->table_delete("t", bytes("big")).has_value());
  commit_ok(std::move(w));
}

void touch(TestDb& db, int n) {
  auto w = db.writer();
  ASSERT_TRUE(w->table_insert("t", bytes(row_key_1000(99)), bytes(std::to_string(n))).has_value());
  commit_ok(std::move(w));
}

TEST(SecureDelete, WithoutReadersExactlyThePagesNoSlotNamesAreZeroed) {
  const std::vector<std::function<void(TestDb&, int)>> steps = {
      rewrite_100_rows, rewrite_100_rows, [](TestDb& db, int) { delete_most(db); }, touch, touch, touch,
      rewrite_100_rows, touch, touch};
  for (bool secure : {true, false}) {
    TestDb db;
    db.manager->set_secure_delete(secure);
    create_table(db);
    std::size_t zeroed = 0;
    for (std::size_t g = 0; g < steps.size(); ++g) {
      steps[g](db, static_cast<int>(g));
      // The inactive slot is that of the previous commit: pages it may name
      // (freed by the last two commits) keep their contents.
      const std::uint64_t previous = db.manager->stats().txn_id - 1;
      for (const PendingFreeEntry& e : listed(*db.manager)) {
        const bool zero = slot_is_zero(db, e.page);
        EXPECT_EQ(zero, secure && e.freed_by < previous)
            << "page " << e.page << " freed by " << e.freed_by << ", step " << g;
        zeroed += zero;
      }
      for (PageId id : live_pages(*db.manager)) {
        EXPECT_FALSE(slot_is_zero(db, id)) << "live page " << id;
      }
    }
    EXPECT_EQ(zeroed > 0, secure);
    expect_no_leak(*db.manager);
  }
}

TEST(SecureDelete, PagesOfALiveSnapshotAreZeroedOnlyAfterItEnds) {
  TestDb db;
  db.manager->set_secure_delete(true);
  create_table(db);
  rewrite_100_rows(db, 0);
  auto reader = db.manager->begin_read();
  const std::set<PageId> pinned = live_pages(*db.manager);
  for (int g = 1; g <= 5; ++g) {
    rewrite_100_rows(db, g);
    // Every page of the snapshot still reads back from the file intact.
    for (PageId id : pinned) {
      auto page = reader->read_verified_page(id);
      EXPECT_TRUE(page.has_value()) << "page " << id << ", generation " << g << ": "
                                    << (page ? "" : page.error().message());
    }
  }
  reader.reset();
  rewrite_100_rows(db, 6);
  rewrite_100_rows(db, 7);
  // Every page of the old snapshot is now reused (written again) or zeroed.
  const std::set<PageId> live = live_pages(*db.manager);
  std::size_t zeroed = 0;
  for (PageId id : pinned) {
    if (live.count(id) == 0) {
      zeroed += slot_is_zero(db, id);
    }
  }
  EXPECT_GT(zeroed, 0u);
  for (const PendingFreeEntry& e : listed(*db.manager)) {
    if (pinned.count(e.page) != 0 && e.freed_by < db.manager->stats().txn_id - 1) {
      EXPECT_TRUE(slot_is_zero(db, e.page)) << "page " << e.page;
    }
  }
  expect_no_leak(*db.manager);
}

}  // namespace
}  // namespace orvanta::test
