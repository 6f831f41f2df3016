// A write transaction that outgrows its page limit moves changed pages out to
// the file between operations. It must read its own changes back unchanged,
// and whatever it then does (commit, rollback, rollback to a savepoint, or a
// crash) the file must hold exactly the committed state it should, pass the
// integrity check and leak no page.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "page_accounting.h"
#include "txn/integrity_check.h"
#include "txn/savepoint.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

using Rows = std::map<std::string, std::string>;

std::string spill_key(int i) { return "row" + std::to_string(100000 + i); }
// Every 97th value needs an overflow chain.
std::string spill_value(int i, char fill) {
  return std::to_string(i) + std::string(i % 97 == 0 ? 9000 : 300, fill);
}

void put_spilled(WriteTxn& w, Rows& rows, int i, char fill) {
  ASSERT_TRUE(w.table_insert("t", bytes(spill_key(i)), bytes(spill_value(i, fill))).has_value());
  rows[spill_key(i)] = spill_value(i, fill);
}

void expect_rows_in(WriteTxn& w, const Rows& rows) {
  for (const auto& [k, v] : rows) {
    auto got = w.table_get("t", bytes(k));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value()) << k;
    ASSERT_EQ(text(**got), v) << k;
  }
}

void expect_committed(TxnManager& m, const Rows& rows) {
  auto r = m.begin_read();
  auto handle = r->open_table("t");
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->entry_count, rows.size());
  for (const auto& [k, v] : rows) {
    auto got = r->table_get("t", bytes(k));
    ASSERT_TRUE(got.has_value() && got->has_value()) << k;
    ASSERT_EQ(text(**got), v) << k;
  }
  auto report = m.check_integrity();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->issues.empty()) << report->issues.front().message();
  expect_no_leak(m);
}

enum class End { Commit, Rollback, Crash, SavepointThenCommit };

class WriteSpill : public ::testing::TestWithParam<std::tuple<End, SyncMode>> {};

TEST_P(WriteSpill, LargeTransactionEndsInTheRightCommittedState) {
  const auto [end, mode] = GetParam();
  TestDb db(mode);
  Rows committed;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    for (int i = 0; i < 400; i += 2) put_spilled(*w, committed, i, 'c');
    commit_ok(std::move(w));
  }
  db.manager->set_write_page_limit(24);

  Rows mine = committed;
  auto w = db.writer();
  for (int i = 0; i < 2400; ++i) put_spilled(*w, mine, i, 'n');  // new rows and updates
  EXPECT_FALSE(w->context().spilled.empty());
  EXPECT_LE(w->context().pages.size(), 64u);
  expect_rows_in(*w, mine);  // brings moved pages back, and moves others out

  Rows expected = committed;
  switch (end) {
    case End::Commit:
      commit_ok(std::move(w));
      expected = mine;
      break;
    case End::Rollback:
      w.reset();
      break;
    case End::Crash:
      w.reset();
      db.manager.reset();  // nothing more reaches the file
      break;
    case End::SavepointThenCommit: {
      auto sp = w->savepoint();
      ASSERT_TRUE(sp.has_value());
      Rows at_savepoint = mine;
      for (int i = 2400; i < 3600; ++i) put_spilled(*w, mine, i, 's');
      for (int i = 0; i < 400; ++i) put_spilled(*w, mine, i, 'u');
      ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
      expect_rows_in(*w, at_savepoint);
      for (int i = 5000; i < 5600; ++i) put_spilled(*w, at_savepoint, i, 'a');
      commit_ok(std::move(w));
      expected = at_savepoint;
      break;
    }
  }
  db.reopen();
  expect_committed(*db.manager, expected);

  // The ids the transaction used are free again (or in use, after a commit):
  // a second large transaction commits over them.
  db.manager->set_write_page_limit(24);
  auto again = db.writer();
  for (int i = 7000; i < 8500; ++i) put_spilled(*again, expected, i, 'z');
  commit_ok(std::move(again));
  db.reopen();
  expect_committed(*db.manager, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WriteSpill,
    ::testing::Combine(::testing::Values(End::Commit, End::Rollback, End::Crash,
                                         End::SavepointThenCommit),
                       ::testing::Values(SyncMode::Full, SyncMode::Off)));

// Emptying or dropping a tree whose pages were moved out, or never loaded,
// reads each page to free it without keeping it: the page map does not grow
// by the tree, and what commits is clean.
TEST(WriteSpillFree, FreeingALargeTreeDoesNotKeepItsPages) {
  TestDb db(SyncMode::Full);
  Rows kept;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("old").has_value());
    for (int i = 0; i < 2400; ++i) {
      ASSERT_TRUE(w->table_insert("old", bytes(spill_key(i)), bytes(spill_value(i, 'o'))).has_value());
    }
    commit_ok(std::move(w));
  }
  db.manager->set_write_page_limit(24);
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  Rows dropped;
  for (int i = 0; i < 2400; ++i) put_spilled(*w, dropped, i, 'n');
  ASSERT_FALSE(w->context().spilled.empty());
  ASSERT_LE(w->context().pages.size(), 64u);
  // No limit from here on: nothing moves pages out after the frees, so the
  // map shows what they kept.
  db.manager->set_write_page_limit(0);
  auto cleared = w->clear_table("t");
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(*cleared, 2400u);
  EXPECT_LE(w->context().pages.size(), 64u) << "after emptying a tree moved out of memory";
  ASSERT_TRUE(w->drop_table("old").has_value());
  EXPECT_LE(w->context().pages.size(), 64u) << "after dropping a committed tree";
  for (int i = 0; i < 40; ++i) put_spilled(*w, kept, i, 'k');
  commit_ok(std::move(w));
  db.reopen();
  expect_committed(*db.manager, kept);
}

}  // namespace
}  // namespace orvanta::test
