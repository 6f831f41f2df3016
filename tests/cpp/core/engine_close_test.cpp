// The close that runs when the last reference to an engine goes: "Database
// opened" and "Database closed" bracket the engine's life in the audit sink,
// a failing closed event does not keep the file open, an open that fails or is
// never finished records nothing, and an in-memory engine records nothing.
#include <gtest/gtest.h>

#include <thread>

#include "engine_test_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

class EngineClose : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("main.db");
    ASSERT_NE(create_db(db_), nullptr);
  }
  Result<std::shared_ptr<DatabaseCore>, StorageError> open_recorded() {
    return testing::open_recorded(db_, journal_);
  }

  ScratchDir dir_;
  std::string db_;
  std::shared_ptr<AuditJournal> journal_ = std::make_shared<AuditJournal>();
};

// With the file-backed audit log: every life-cycle event lands in it, and a
// failed open adds nothing.
TEST_F(EngineClose, LifeCycleEventsReachTheAuditLog) {
  ASSERT_FALSE(open_db(db_, "wrong").has_value());
  ASSERT_TRUE(open_db(db_).has_value());
  EXPECT_EQ(logged_kinds(db_), (std::vector<std::uint16_t>{1, 3, 2, 3}));
}

TEST_F(EngineClose, LastReferenceOnAnyThreadClosesOnce) {
  auto core = open_recorded();
  ASSERT_TRUE(core.has_value()) << describe(core.error());
  std::shared_ptr<DatabaseCore> other = *core;
  core->reset();
  EXPECT_EQ(journal_->kinds(), std::vector<AuditEvent>{AuditEvent::DatabaseOpened});
  std::thread([moved = std::move(other)]() mutable { moved.reset(); }).join();
  EXPECT_EQ(journal_->kinds(),
            (std::vector<AuditEvent>{AuditEvent::DatabaseOpened, AuditEvent::DatabaseClosed}));
  EXPECT_EQ(journal_->closes, 1);
  EXPECT_TRUE(open_db(db_).has_value());
}

TEST_F(EngineClose, FailingClosedEventStillReleasesTheFile) {
  journal_->fail_on = AuditEvent::DatabaseClosed;
  auto core = open_recorded();
  ASSERT_TRUE(core.has_value());
  core->reset();
  EXPECT_EQ(journal_->closes, 1);
  EXPECT_TRUE(open_db(db_).has_value());  // unlocked
}

// The open did not happen, so its close is not recorded either.
TEST_F(EngineClose, FailingOpenedEventFailsTheOpenRecordsNoCloseAndUnlocks) {
  journal_->fail_on = AuditEvent::DatabaseOpened;
  auto core = open_recorded();
  ASSERT_FALSE(core.has_value());
  EXPECT_TRUE(journal_->kinds().empty());
  EXPECT_EQ(journal_->closes, 1);
  EXPECT_TRUE(open_db(db_).has_value());
}

// An open left pending (its front end still loading above the core) and then
// dropped changes no file; finished, it records its open like any other.
TEST_F(EngineClose, PendingOpenDroppedChangesNoFileAndFinishedIsRecorded) {
  const auto before = snapshot(dir_);
  {
    auto pending = fast_builder(db_).open_pending();
    ASSERT_TRUE(pending.has_value()) << describe(pending.error());
    EXPECT_NE((*pending)->begin_read(), nullptr);
    EXPECT_FALSE((*pending)->has_audit());
  }
  EXPECT_EQ(snapshot(dir_), before);
  {
    auto pending = fast_builder(db_).open_pending();
    ASSERT_TRUE(pending.has_value()) << describe(pending.error());
    ASSERT_TRUE((*pending)->finish_open().has_value());
    ASSERT_TRUE((*pending)->finish_open().has_value());  // nothing left to do
    EXPECT_TRUE((*pending)->has_audit());
  }
  EXPECT_EQ(logged_kinds(db_), (std::vector<std::uint16_t>{1, 3, 2, 3}));
}

}  // namespace
}  // namespace orvanta
