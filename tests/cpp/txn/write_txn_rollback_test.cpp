// A dropped write transaction rolls back; a poisoned one refuses further work.
#include <gtest/gtest.h>

#include <thread>

#include "txn/savepoint.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

// Each committed fact is checked again after the drop: the mark, the row count, the old value and
// the absence of a new key. Reopening in between makes the baseline come from what was stored, not
// from state left over from the first writer.
TEST(WriteTxnRollback, DroppedTransactionLeavesTheCommittedStateAndFreesTheWriter) {
  TestDb db;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->table_insert("t", bytes("kept"), bytes("1")).has_value());
    commit_ok(std::move(w));
  }
  db.reopen();
  const std::uint32_t hwm = db.manager->stats().high_water_mark;
  {
    auto w = db.writer();
    // The values alone come to 500 * 300 = 150000 bytes, so new pages have to be allocated; the
    // check that high_water_mark rose shows there really is something to roll back.
    for (int i = 0; i < 500; ++i) {
      const std::string k = "k" + std::to_string(i);
      ASSERT_TRUE(w->table_insert("t", bytes(k), bytes(std::string(300, 'x'))).has_value());
    }
    // Removing the committed row as well makes the rollback undo a deletion, not just inserts.
    ASSERT_TRUE(w->table_delete("t", bytes("kept")).value());
    EXPECT_GT(w->context().allocator.high_water_mark, hwm);
    // One writer at a time, refused without waiting.
    auto second = db.manager->begin_write();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is<StorageError::WriteTransactionActive>());
  }  // dropped: rolled back
  EXPECT_EQ(db.manager->stats().high_water_mark, hwm);
  // Getting a writer here depends on the destructor of the dropped one having released the writer
  // flag.
  auto w = db.writer();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->context().allocator.high_water_mark, hwm);
  EXPECT_EQ(w->table_info("t").value(), 1u);
  auto kept = w->table_get("t", bytes("kept"));
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ(text(**kept), "1");
  // The outer value() unwraps the result and the inner has_value() tests the row: a missing key is
  // a successful lookup with no value, not an error.
  EXPECT_FALSE(w->table_get("t", bytes("k1")).value().has_value());
}

TEST(WriteTxnRollback, FailedMutationPoisonsUntilRolledBackToASavepoint) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes("1")).has_value());
  // Taken before the allocator is tampered with below, so the savepoint holds the usable high
  // water mark. Taken later, it would bring back the exhausted one and the repeated insert would
  // fail again.
  auto sp = w->savepoint();
  ASSERT_TRUE(sp.has_value());
  // Page ids run out: the copy-on-write of the leaf fails mid-insert.
  w->context().allocator.high_water_mark = 0xFFFFFFFF;
  auto failed = w->table_insert("t", bytes("b"), bytes("2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StorageError::PageIdExhausted>());
  EXPECT_EQ(w->status(), WriteTxn::kFailed);
  // Key "a" exists and "c" and "u" are ordinary names, so these calls are refused because of the
  // transaction's state and not their arguments. Reads are refused along with writes.
  for (auto e : {w->table_get("t", bytes("a")).error(),
                 w->table_insert("t", bytes("c"), bytes("3")).error(),
                 w->table_delete("t", bytes("a")).error(), w->create_table("u").error()}) {
    EXPECT_TRUE(e.is<StorageError::TransactionFailed>()) << e.debug();
  }
  ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
  EXPECT_EQ(w->status(), WriteTxn::kUsable);
  // The same insert that ran out of page ids now succeeds, which shows that the rollback restored
  // the allocator and not just the status.
  EXPECT_TRUE(w->table_insert("t", bytes("b"), bytes("2")).value());
  EXPECT_EQ(text(*w->table_get("t", bytes("a")).value()), "1");
}

// A refusal on a tripped token comes before any page is changed, so the transaction stays usable,
// unlike after a failed mutation.
TEST(WriteTxnRollback, TrippedTokenRefusesWithoutPoisoning) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  w->cancel_token = std::make_shared<CancelToken>();
  w->cancel_token->trip();
  auto r = w->table_insert("t", bytes("a"), bytes("1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::Interrupted>());
  EXPECT_EQ(w->status(), WriteTxn::kUsable);
  EXPECT_EQ(w->change_count(), 1u);  // only the create
}

// The table "missing" is not created, so a size error from it shows that the limits are tested
// before the table lookup. The key limit is inclusive: 2048 bytes are stored, 2049 are refused.
TEST(WriteTxnRollback, LimitsAreCheckedBeforeTheTableIsOpened) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  const std::string key(2048, 'k');
  EXPECT_TRUE(w->table_insert("t", bytes(key), bytes("v")).value());
  const std::string long_key(2049, 'k');
  auto r = w->table_insert("missing", bytes(long_key), bytes("v"));
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StorageError::KeyTooLarge>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, 2049u);
  EXPECT_EQ(e->max, 2048u);
  // Values around 1 GiB; the buffer is never read nor touched, so it costs
  // address space only.
  const std::size_t huge = 0x40000001;
  // Plain make_unique would write zeros through the whole gibibyte; the for_overwrite form leaves
  // it untouched.
  auto big = std::make_unique_for_overwrite<std::uint8_t[]>(huge);
  const std::span<const std::uint8_t> over(big.get(), huge);
  const std::span<const std::uint8_t> at_limit(big.get(), huge - 1);
  // The limit is inclusive here too: huge - 1 is 0x40000000. check_limits is called directly
  // because a real insert of this value would have to read the uninitialised buffer.
  EXPECT_TRUE(WriteTxn::check_limits(bytes(key), at_limit).has_value());
  // The error of table_insert (false) or insert_if_absent (true), if any.
  auto refusal = [&](bool if_absent, std::span<const std::uint8_t> k,
                     std::span<const std::uint8_t> v) -> std::optional<StorageError> {
    if (if_absent) {
      auto r = w->insert_if_absent("missing", k, v);
      return r ? std::nullopt : std::optional(r.error());
    }
    auto r = w->table_insert("missing", k, v);
    return r ? std::nullopt : std::optional(r.error());
  };
  for (const bool if_absent : {false, true}) {
    const std::optional<StorageError> v = refusal(if_absent, bytes("k"), over);
    ASSERT_TRUE(v.has_value());
    const auto* too_large = v->get_if<StorageError::ValueTooLarge>();
    ASSERT_NE(too_large, nullptr) << v->debug();
    EXPECT_EQ(too_large->size, huge);
    EXPECT_EQ(too_large->max, 0x40000000u);
    const std::optional<StorageError> both = refusal(if_absent, bytes(long_key), over);
    ASSERT_TRUE(both.has_value());
    EXPECT_TRUE(both->is<StorageError::KeyTooLarge>()) << "the key is checked first";
  }
  EXPECT_EQ(w->status(), WriteTxn::kUsable);
}

// A generation other than the expected one is not an error: the result holds a value, and that
// value is a null pointer. Callers must test both.
TEST(WriteTxnRollback, ExpectedGenerationMismatchGivesNoTransaction) {
  TestDb db;
  auto none = db.manager->begin_write(std::uint64_t{5});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_NE(db.writer(), nullptr);  // the writer flag is free again
}

TEST(WriteTxnRollback, TwoThreadsBeginningAtOnceGetOneWriter) {
  TestDb db;
  // Declared outside the threads so that the winner's transaction stays open until both attempts
  // are over. If it died inside its thread, the flag would be free again and the second attempt
  // could succeed too. It is also destroyed before db, which was declared earlier.
  std::unique_ptr<WriteTxn> got[2];
  StorageError::Kind refused{};
  int refusals = 0;
  std::thread threads[2];
  std::mutex m;
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      auto r = db.manager->begin_write();
      // Locked after begin_write, so the two calls can still race with each other; the mutex
      // protects just the recording of the outcome.
      std::lock_guard hold(m);
      if (r.has_value()) {
        got[i] = std::move(*r);
      } else {
        ++refusals;
        refused = r.error().kind();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ((got[0] != nullptr) + (got[1] != nullptr), 1);
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(refused, StorageError::Kind::WriteTransactionActive);
}

}  // namespace
}  // namespace orvanta::test
