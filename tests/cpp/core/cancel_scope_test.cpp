// The token in force for a transaction: the innermost scope for that engine on
// the calling thread, else the engine's own token, else none.
#include "core/cancel_scope.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/internal_error.h"
#include "engine_test_support.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

using testing::bytes_of;

// Engines are told apart by address alone here, so two plain ints can stand for them without
// building a database.
TEST(CancelScope, InnermostEntryOfTheSameEngineWins) {
  int engine_a = 0, engine_b = 0;
  auto outer = std::make_shared<CancelToken>();
  auto inner = std::make_shared<CancelToken>();
  auto other = std::make_shared<CancelToken>();
  EXPECT_FALSE(CancelScope::innermost(&engine_a).has_value());
  {
    ScopedCancel a1(&engine_a, outer);
    ScopedCancel b1(&engine_b, other);
    EXPECT_EQ(CancelScope::innermost(&engine_a), outer);
    {
      ScopedCancel a2(&engine_a, inner);
      EXPECT_EQ(CancelScope::innermost(&engine_a), inner);
      // The entry for engine_a now lies on top, so this lookup has to pass over it to reach the
      // older entry for engine_b.
      EXPECT_EQ(CancelScope::innermost(&engine_b), other);
    }
    // Leaving the inner block popped only the inner entry, so the token it had hidden is in force
    // again.
    EXPECT_EQ(CancelScope::innermost(&engine_a), outer);
  }
  EXPECT_FALSE(CancelScope::innermost(&engine_a).has_value());
  EXPECT_FALSE(CancelScope::innermost(&engine_b).has_value());
}

TEST(CancelScope, ScopesAreInvisibleToOtherThreads) {
  int engine = 0;
  ScopedCancel scope(&engine, std::make_shared<CancelToken>());
  // Starts as true so that only the lookup made on the other thread can turn it false; the join
  // orders that write before the read below.
  bool seen = true;
  std::thread([&] { seen = CancelScope::innermost(&engine).has_value(); }).join();
  EXPECT_FALSE(seen);
}

TEST(CancelScope, UnbalancedAndMisnestedExitsAreInternalErrors) {
  int engine_a = 0, engine_b = 0;
  try {
    CancelScope::exit(&engine_a);
    FAIL() << "exit on an empty stack";
  } catch (const InternalError& e) {
    EXPECT_NE(e.message.find("scoped cancellation stack remains balanced"), std::string::npos);
  }
  // Entered by hand rather than through a ScopedCancel, because the mismatched exit below removes
  // the entry even though it throws, which leaves nothing for a guard to undo.
  CancelScope::enter(&engine_a, std::make_shared<CancelToken>());
  try {
    CancelScope::exit(&engine_b);
    FAIL() << "exit for another engine";
  } catch (const InternalError& e) {
    EXPECT_NE(e.message.find("scoped cancellation stack remains properly nested"),
              std::string::npos);
  }
  EXPECT_FALSE(CancelScope::innermost(&engine_a).has_value());  // the entry was popped
}

// Two in-memory engines on one thread: a scope for A changes nothing for B,
// and the engine-wide token reaches transactions begun after it is set.
TEST(EngineCancelToken, ScopeOverridesSlotPerEngine) {
  auto a = testing::fast_builder("").create_in_memory();
  auto b = testing::fast_builder("").create_in_memory();
  ASSERT_TRUE(a && b);
  auto slot_b = std::make_shared<CancelToken>();
  (*b)->set_cancel_token(slot_b);
  auto scoped = std::make_shared<CancelToken>();

  // Declared after both engines, so it is destroyed before them and the engine pointer it was
  // given stays valid for its whole life.
  ScopedCancel scope(a->get(), scoped);
  EXPECT_EQ((*a)->begin_read()->cancel_token, scoped);
  // The scope for A is in force on this thread, yet B falls back to the token set on itself.
  EXPECT_EQ((*b)->begin_read()->cancel_token, slot_b);
  auto writer = (*b)->begin_write();
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ((*writer)->cancel_token, slot_b);
}

TEST(EngineCancelToken, ReplacingTheSlotAffectsOnlyLaterTransactions) {
  auto core = testing::fast_builder("").create_in_memory();
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)->begin_read()->cancel_token, nullptr);
  auto first = std::make_shared<CancelToken>();
  (*core)->set_cancel_token(first);
  // Kept alive across the next set, to show that a transaction keeps the token it found when it
  // began.
  auto running = (*core)->begin_read();
  auto second = std::make_shared<CancelToken>();
  (*core)->set_cancel_token(second);
  EXPECT_EQ(running->cancel_token, first);
  EXPECT_EQ((*core)->begin_read()->cancel_token, second);
  (*core)->set_cancel_token(nullptr);
  EXPECT_EQ((*core)->current_cancel_token(), nullptr);
}

TEST(EngineCancelToken, SecondWriterIsRefusedUnchanged) {
  auto core = testing::fast_builder("").create_in_memory();
  ASSERT_TRUE(core);
  // The first writer has to stay in scope: the second request is refused because this one is still
  // open.
  auto first = (*core)->begin_write();
  ASSERT_TRUE(first.has_value());
  auto second = (*core)->begin_write();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<StorageError::WriteTransactionActive>());
}

}  // namespace
}  // namespace orvanta
