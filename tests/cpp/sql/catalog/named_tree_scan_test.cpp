// Walks over named trees see uncommitted pages, stop when asked, honour the
// cancel token and the read budget, and report every visited entry once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog_test_support.h"
#include "sql/catalog/named_tree_scan.h"
#include "txn/scan_counter.h"

namespace orvanta::sql::catalog {
namespace {

using orvanta::test::bytes;

// Checks the walks over a tree found by name: whole, from a start key, and backward from a bound,
// in write and in read transactions. The fixture leaves 300 rows uncommitted in txn, and the tests
// pass callbacks that gather keys or count calls. Callbacks of whole-tree walks can end them with
// an error; those of bounded walks also return a bool that says whether to go on. Keys are padded
// to four digits so that byte order equals numeric order, which the expected lists depend on.
std::string key_of(int i) { return fmt::format("k{:04}", i); }

class NamedTreeScan : public ::testing::Test {
 protected:
  static constexpr int kRows = 300;  // several leaves
  test::TestDb db;
  std::unique_ptr<WriteTxn> txn;

  void SetUp() override {
    txn = db.writer();
    ASSERT_TRUE(txn->create_table("t"));
    // Rows go in from the highest key down, so ascending results must come from the tree and not
    // from the order of insertion.
    for (int i = kRows - 1; i >= 0; --i) {
      // Row 7 alone gets a 5000-byte value; the others have 14 bytes, such as "value of k0000".
      const std::string value = i == 7 ? std::string(5000, 'o') : "value of " + key_of(i);
      ASSERT_TRUE(txn->table_insert("t", bytes(key_of(i)), bytes(value)));
    }
  }

  std::vector<std::string> range_from(std::string_view start, int stop_after) {
    std::vector<std::string> keys;
    auto r = scan_named_table_write(*txn, "t", bytes(start),
                                    [&](EntryBytes k, EntryBytes) -> Result<bool, SqlError> {
                                      keys.emplace_back(k.begin(), k.end());
                                      // The key is stored before the answer is given, so the entry
                                      // that stops the walk is part of the result: a stop_after of
                                      // 1 returns one key.
                                      return static_cast<int>(keys.size()) < stop_after;
                                    });
    EXPECT_TRUE(r) << r.error().message();
    return keys;
  }
};

TEST_F(NamedTreeScan, whole_tree_walks_every_uncommitted_entry_in_order_with_overflow_values) {
  std::vector<std::string> keys;
  std::size_t long_value = 0;
  ASSERT_TRUE(scan_named_tree(*txn, "t", [&](EntryBytes k, EntryBytes v) -> Result<void, SqlError> {
    keys.emplace_back(k.begin(), k.end());
    // Taken after the key was added, so it is a one-based position: k0007 is the eighth entry.
    if (v.size() == 5000) long_value = keys.size();
    return {};
  }));
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(keys[i], key_of(i));
  EXPECT_EQ(long_value, 8u);

  auto missing = scan_named_tree(*txn, "nope", [](EntryBytes, EntryBytes) -> Result<void, SqlError> {
    return {};
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get_if<SqlError::Storage>()->error.is<StorageError::TableNotFound>());
}

TEST_F(NamedTreeScan, ranged_walk_starts_at_its_key_and_stops_on_request) {
  // The start key is included: from k0298 the walk gives k0298 and k0299, then ends with the tree,
  // well short of 100.
  EXPECT_EQ(range_from(key_of(kRows - 2), 100), (std::vector<std::string>{key_of(kRows - 2), key_of(kRows - 1)}));
  EXPECT_TRUE(range_from("z", 100).empty());
  // An empty start key means the beginning of the tree.
  EXPECT_EQ(range_from("", 1), std::vector<std::string>{key_of(0)});
  // "k01" is not a stored key. The walk begins at the next one above it, k0100, which leaves 200
  // of the 300 rows.
  EXPECT_EQ(range_from("k01", 300).size(), static_cast<std::size_t>(kRows - 100));
}

// Backward from below each bound, stopping on request: the kept keys below
// it in descending order, the long value read whole; the same once most of
// the transaction's pages are moved out to the file.
TEST_F(NamedTreeScan, backward_walk_meets_every_entry_below_its_bound_also_over_pages_moved_out) {
  struct Case {
    std::string below;
    int stop_after;
  };
  // An empty bound means no bound, and a bound that is a stored key is itself left out: below
  // k0000 there is nothing, below k0001 only k0000. "k0150a" sorts just after k0150, so three
  // steps give k0150, k0149 and k0148. Below k0008 the long value comes first.
  const Case cases[] = {{"", 1000}, {"", 2}, {key_of(0), 1000}, {key_of(1), 1000}, {key_of(8), 1000},
                        {key_of(150) + "a", 3}, {key_of(kRows - 1), 1000}, {"z", 1000}};
  for (const bool moved_out : {false, true}) {
    if (moved_out) {
      db.manager->set_write_page_limit(4);
      ASSERT_TRUE(txn->spill_if_over());
      // Without this check the second round could pass while still reading resident pages.
      ASSERT_FALSE(txn->context().spilled.empty());
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} below '{}' stop after {}", moved_out ? "moved out" : "resident", c.below,
                               c.stop_after));
      std::vector<std::string> want;
      // The expected keys come from a plain countdown under the same bound and stop rule,
      // independent of the tree.
      for (int i = kRows - 1; i >= 0 && static_cast<int>(want.size()) < c.stop_after; --i) {
        if (c.below.empty() || key_of(i) < c.below) want.push_back(key_of(i));
      }
      std::vector<std::string> got;
      auto r = scan_named_table_write_back(*txn, "t", bytes(c.below),
                                           [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
                                             got.emplace_back(k.begin(), k.end());
                                             EXPECT_EQ(v.size(), got.back() == key_of(7) ? 5000u
                                                                 : ("value of " + got.back()).size());
                                             return static_cast<int>(got.size()) < c.stop_after;
                                           });
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(got, want);
    }
  }
  auto missing = scan_named_table_write_back(*txn, "nope", {}, [](EntryBytes, EntryBytes) -> Result<bool, SqlError> {
    return true;
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get_if<SqlError::Storage>()->error.is<StorageError::TableNotFound>());
}

TEST_F(NamedTreeScan, visited_entries_are_credited_once_per_walk) {
  auto [mine, id] = register_scan_counter(*db.manager);
  // The manager's total may already hold earlier scans, so the test compares the difference, while
  // its own counter starts fresh.
  const std::uint64_t before = db.manager->entries_scanned().load();
  range_from(key_of(10), 5);
  // The fifth entry, whose callback asks to stop, is counted as visited too.
  EXPECT_EQ(mine->value.load(), 5u);
  EXPECT_EQ(db.manager->entries_scanned().load(), before + 5);
  unregister_scan_counter(mine, id);
}

TEST_F(NamedTreeScan, tripped_token_and_exhausted_budget_stop_the_walk) {
  auto token = std::make_shared<CancelToken>();
  txn->cancel_token = token;
  int seen = 0;
  auto r = scan_named_tree(*txn, "t", [&](EntryBytes, EntryBytes) -> Result<void, SqlError> {
    // The token trips inside the third callback, which itself succeeds; the walk must notice
    // before it delivers a fourth entry.
    if (++seen == 3) token->trip();
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
  EXPECT_EQ(seen, 3);
  // The tripped token has to go, or the next walk would end with the cancellation error and not
  // reach the budget.
  txn->cancel_token = nullptr;

  // A budget exactly as large as the first value allows it and nothing more.
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  // That is 14 bytes. The first value uses them up, leaving 0, so the second value of 14 bytes no
  // longer fits and the callback has run once.
  budget->remaining = ("value of " + key_of(0)).size();
  txn->read_budget = budget;
  seen = 0;
  auto b = scan_named_tree(*txn, "t", [&](EntryBytes, EntryBytes) -> Result<void, SqlError> {
    ++seen;
    return {};
  });
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().get_if<SqlError::Storage>()->error.is<StorageError::ReadBudgetExceeded>());
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(budget->remaining.load(), 0u);
}

TEST_F(NamedTreeScan, read_transaction_walk_sees_the_committed_tree) {
  // The read transaction begins after this commit, so its view contains the rows. The fixture's
  // txn has been moved from and is not used again in this test.
  test::commit_ok(std::move(txn));
  auto read = db.manager->begin_read();
  std::vector<std::string> keys;
  auto [mine, id] = register_scan_counter(*db.manager);
  ASSERT_TRUE(scan_named_tree_read(*read, "t", [&](EntryBytes k, EntryBytes v) -> Result<void, SqlError> {
    keys.emplace_back(k.begin(), k.end());
    if (keys.back() == key_of(7)) {
      EXPECT_EQ(v.size(), 5000u);
    }
    return {};
  }));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(mine->value.load(), static_cast<std::uint64_t>(kRows));
  unregister_scan_counter(mine, id);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // A callback error is returned as it is.
  auto failed = scan_named_tree_read(*read, "t", [](EntryBytes, EntryBytes) -> Result<void, SqlError> {
    return std::unexpected(invalid_value("stop"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid value: stop");
}

}  // namespace
}  // namespace orvanta::sql::catalog
