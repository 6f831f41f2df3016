// The engine's integrity-check entry: it runs the transaction layer's check
// under the token in force and records one "Integrity check performed" entry
// whose detail is the issue count; a quiet check, a cancelled one and one
// refused by an active writer record nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/endian.h"
#include "core/cancel_scope.h"
#include "engine_test_support.h"
#include "io/page_io.h"
#include "txn/integrity_issue.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Runs check_integrity on a database holding 200 committed rows, then reads the audit log back
// from disk to see what the check recorded. The fixture tests keep the engine in an inner block,
// so it is closed before integrity_entries opens the log. The last test uses a journal that
// refuses one event instead of the log file, and ends with an in-memory engine.
class EngineIntegrityCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("main.db");
    auto core = create_db(db_);
    ASSERT_NE(core, nullptr);
    insert_rows(*core, 0, 200, true);
  }
  // The log also holds entries for other events of the engine's life, so only entries of the
  // integrity-check kind are kept, in file order.
  std::vector<AuditEntryRecord> integrity_entries() {
    std::vector<AuditEntryRecord> out;
    for (auto& entry : logged_entries(db_))
      if (entry.kind == static_cast<std::uint16_t>(AuditEvent::IntegrityCheckPerformed))
        out.push_back(std::move(entry));
    return out;
  }
  ScratchDir dir_;
  std::string db_;
};

TEST_F(EngineIntegrityCheck, SoundDatabaseRecordsZeroIssues) {
  {
    auto core = open_db(db_);
    ASSERT_TRUE(core.has_value()) << describe(core.error());
    auto report = (*core)->check_integrity();
    ASSERT_TRUE(report.has_value()) << describe(report.error());
    EXPECT_TRUE(report->issues.empty());
    EXPECT_GT(report->pages_checked, 0u);
    ASSERT_TRUE((*core)->check_integrity(/*quiet=*/true).has_value());
  }
  const auto entries = integrity_entries();
  ASSERT_EQ(entries.size(), 1u);  // the quiet check wrote nothing
  // The count is stored at full width even when it is zero: four zero bytes, not an empty detail.
  EXPECT_EQ(entries[0].detail, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(EngineIntegrityCheck, DamagedPageIsCountedInTheDetail) {
  std::uint64_t pages = 0;
  {
    auto core = open_db(db_);
    ASSERT_TRUE(core.has_value());
    // Copied out while the engine is open, because the damage below is done to the closed file.
    // Page numbers start at 0, so with a mark of 10 the page hit is 9.
    pages = (*core)->txn_manager().committed()->high_water_mark;
  }
  ASSERT_GT(pages, 2u);
  {
    // One byte inside the body of a page that the committed trees reach.
    const int fd = ::open(db_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t at = static_cast<off_t>(PageIo::page_offset(pages - 1) + 100);
    std::uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
    // Flipping all eight bits changes the byte whatever it held: 0x00 becomes 0xFF and 0x41
    // becomes 0xBE.
    byte ^= 0xFF;
    ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
    ::close(fd);
  }
  std::size_t found = 0;
  {
    auto core = open_db(db_);
    ASSERT_TRUE(core.has_value()) << describe(core.error());
    auto report = (*core)->check_integrity();
    // Damage is a finding inside a successful report; the call itself does not fail.
    ASSERT_TRUE(report.has_value()) << describe(report.error());
    found = report->issues.size();
  }
  ASSERT_GT(found, 0u);
  const auto entries = integrity_entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].detail.size(), 4u);
  EXPECT_EQ(load_u32_le(entries[0].detail.data()), found);
}

TEST_F(EngineIntegrityCheck, CancelledOrRefusedCheckRecordsNothing) {
  {
    auto core = open_db(db_);
    ASSERT_TRUE(core.has_value());
    auto tripped = std::make_shared<CancelToken>();
    tripped->trip();
    {
      // The block ends the scope before the next check, which must fail because of the writer and
      // not because of this tripped token.
      ScopedCancel scope(core->get(), tripped);
      auto cancelled = (*core)->check_integrity();
      ASSERT_FALSE(cancelled.has_value());
      EXPECT_TRUE(cancelled.error().is<StorageError::Interrupted>());
    }
    // Held until the end of the outer block, so the write transaction is still active when the
    // check is tried.
    auto writer = (*core)->begin_write();
    ASSERT_TRUE(writer.has_value());
    auto refused = (*core)->check_integrity();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<StorageError::WriteTransactionActive>());
  }
  EXPECT_TRUE(integrity_entries().empty());
}

TEST(EngineIntegrityCheckAudit, FailedEventWithholdsTheFindings) {
  ScratchDir dir;
  const std::string db = dir.file("main.db");
  ASSERT_NE(create_db(db), nullptr);
  auto journal = std::make_shared<AuditJournal>();
  // Only this event fails, so the opened event still goes through and the open succeeds.
  journal->fail_on = AuditEvent::IntegrityCheckPerformed;
  auto core = open_recorded(db, journal);
  ASSERT_TRUE(core.has_value());
  auto report = (*core)->check_integrity();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(describe(report.error()),
            "integrity check completed, but audit logging failed: I/O error: injected audit "
            "failure");
  // The journal would still refuse the event, but a quiet check never appends it and so returns
  // its report.
  EXPECT_TRUE((*core)->check_integrity(/*quiet=*/true).has_value());

  auto memory = fast_builder("").create_in_memory();
  ASSERT_TRUE(memory.has_value());
  EXPECT_TRUE((*memory)->check_integrity().has_value());  // no audit log: nothing to record
}

}  // namespace
}  // namespace orvanta
