// The engine's life-cycle events as they land in the real audit log: each
// operation appends exactly one entry with its detail, the whole history and
// the live segment verify through the engine, and the header-count shortfall
// recorded at open is reported.
#include <gtest/gtest.h>

#include "core/audit_detail.h"
#include "engine_test_support.h"
#include "txn/integrity_issue.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// The kind decides how the detail bytes are read, so both must come from the same entry.
std::string decoded(const AuditEntryRecord& entry) {
  return audit_detail_text(entry.kind, entry.detail).fmt();
}

class EngineAuditLog : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("main.db");
    // Creating and closing already leaves two entries in the log, which the counts in the tests
    // below include.
    ASSERT_NE(create_db(db_), nullptr);
  }
  ScratchDir dir_;
  std::string db_;
};

TEST_F(EngineAuditLog, EveryLifeCycleOperationAppendsOneEntry) {
  const std::string key_backup = dir_.file("keys.backup");
  const std::string backup = dir_.file("backup.db");
  const std::string compacted = dir_.file("compacted.db");
  {
    // The scope ends before the log is read, because closing the engine appends the last entry.
    auto core = open_db(db_);
    ASSERT_TRUE(core.has_value()) << describe(core.error());
    ASSERT_TRUE((*core)->change_passphrase(bytes_of(kPassphrase), bytes_of("new")).has_value());
    // Must authenticate with "new": the passphrase was changed one step earlier.
    ASSERT_TRUE(
        (*core)->export_key_backup(bytes_of("new"), bytes_of("backup"), key_backup).has_value());
    auto backed_up = (*core)->backup(backup);
    ASSERT_TRUE(backed_up.has_value()) << describe(backed_up.error());
    auto compact = (*core)->compact(compacted);
    ASSERT_TRUE(compact.has_value()) << describe(compact.error());
    auto checked = (*core)->check_integrity();
    ASSERT_TRUE(checked.has_value()) << describe(checked.error());
  }
  const auto entries = logged_entries(db_);
  std::vector<std::uint16_t> kinds;
  for (const auto& entry : entries) kinds.push_back(entry.kind);
  // The first 1 and 3 are SetUp's creation and close. Then come 2 for the open, 4 to 8 for the
  // five operations in the order called, and 3 for the close at the end of the scope.
  EXPECT_EQ(kinds, (std::vector<std::uint16_t>{1, 3, 2, 4, 5, 6, 7, 8, 3}));
  // Stops the test here if the count is off, since the lines below index up to entries[8].
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(decoded(entries[0]), "AES-256-CTR, Argon2id");
  EXPECT_EQ(decoded(entries[4]), key_backup);
  EXPECT_EQ(decoded(entries[5]), backup);
  EXPECT_EQ(decoded(entries[6]), compacted);
  EXPECT_EQ(decoded(entries[7]), "no errors");
  for (std::size_t i : {1u, 2u, 3u, 8u}) EXPECT_TRUE(entries[i].detail.empty()) << i;
  // Numbers start at 1 and run on without a gap across the close and the reopening.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].sequence, i + 1);
  // The copies get no audit log of their own.
  EXPECT_FALSE(std::filesystem::exists(backup + ".orvanta-audit"));
  EXPECT_FALSE(std::filesystem::exists(compacted + ".orvanta-audit"));
}

TEST_F(EngineAuditLog, SummaryVerifiesTheWholeHistoryBoundToTheDatabase) {
  auto builder = fast_builder(db_);
  builder.audit.size_limit = 200;  // every entry after the first rotates the log
  // More rotated files than four entries can fill, so no generation is dropped and the sum below
  // can reach the whole history.
  builder.audit.max_rotated_files = 8;
  auto core = std::move(builder).open();
  ASSERT_TRUE(core.has_value()) << describe(core.error());
  ASSERT_TRUE((*core)->change_passphrase(bytes_of(kPassphrase), bytes_of("new")).has_value());
  auto reports = (*core)->audit_summary();
  ASSERT_TRUE(reports.has_value()) << describe(reports.error());
  ASSERT_GE(reports->size(), 2u);
  std::uint64_t verified = 0;
  for (std::size_t i = 0; i < reports->size(); ++i) {
    const auto& generation = (*reports)[i];
    // Generation 0 is the live log, and higher numbers are rotated files; the comparison with
    // verify_audit_log below relies on the live one being first.
    EXPECT_EQ(generation.generation, i);
    EXPECT_TRUE(generation.report.chain_valid) << generation.path;
    EXPECT_EQ(generation.report.header.file_id, (*core)->file_id());
    verified += generation.report.entries_verified;
  }
  EXPECT_EQ(verified, 4u);  // created, closed, opened, passphrase changed
  auto live = (*core)->verify_audit_log();
  ASSERT_TRUE(live.has_value()) << describe(live.error());
  EXPECT_TRUE(live->chain_valid);
  EXPECT_EQ(live->entries_verified, reports->front().report.entries_verified);
  // Zero means that the header's count agreed with the entries found at open. A database without
  // an audit log gives nullopt instead.
  EXPECT_EQ((*core)->audit_entry_count(), 0u);
}

// The open engine's writer knows the entries it wrote: a live log cut back at
// an entry boundary verifies as a chain, but not as this log's.
TEST_F(EngineAuditLog, LiveLogCutAtAnEntryBoundaryFailsVerification) {
  auto core = open_db(db_);  // created (1), closed (2), opened (3)
  ASSERT_TRUE(core.has_value()) << describe(core.error());
  ASSERT_TRUE((*core)->check_integrity().has_value());  // (4)
  const std::string log = audit_log_path(db_);
  const auto image = read_file(log);
  const auto entries = logged_entries(db_);
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t kept : {3u, 2u, 0u}) {
    SCOPED_TRACE(std::to_string(kept) + " entries kept");
    // The end of an entry is the file offset just behind it, so the cut never splits one. With
    // none kept, only the header remains.
    const std::size_t end = kept == 0 ? kAuditHeaderSize : entries[kept - 1].end;
    write_file(log, std::vector<std::uint8_t>(image.begin(),
                                              image.begin() + static_cast<std::ptrdiff_t>(end)));
    auto report = (*core)->verify_audit_log();
    ASSERT_TRUE(report.has_value()) << describe(report.error());
    EXPECT_FALSE(report->chain_valid);
    // The break is placed at the first missing entry: with 3 kept, entries 1 to 3 verify and the
    // break is at 4.
    EXPECT_EQ(report->chain_break_at, kept + 1);
    EXPECT_EQ(report->entries_verified, kept);
  }
  // Putting the full image back must verify again, which shows that the cut alone caused the
  // failures and that a failed check does not stick to the open engine.
  write_file(log, image);
  auto intact = (*core)->verify_audit_log();
  ASSERT_TRUE(intact.has_value());
  EXPECT_TRUE(intact->chain_valid);
  EXPECT_EQ(intact->entries_verified, 4u);
}

TEST_F(EngineAuditLog, HeaderCountShortfallIsReportedAfterReopen) {
  const std::string log = audit_log_path(db_);
  auto image = read_file(log);
  ASSERT_GE(image.size(), kAuditHeaderSize);
  // The header now claims five entries more than the log holds. The database still opens, and the
  // difference is reported rather than refused.
  image[24] = static_cast<std::uint8_t>(image[24] + 5);  // entry_count, covered by no tag
  write_file(log, image);
  auto core = open_db(db_);
  ASSERT_TRUE(core.has_value()) << describe(core.error());
  EXPECT_EQ((*core)->audit_entry_count(), 5u);
}

TEST(EngineAuditLogAbsent, InMemoryAndAuditOffHaveNoSummary) {
  ScratchDir dir;
  auto memory = fast_builder("").create_in_memory();
  ASSERT_TRUE(memory.has_value());
  auto quiet_builder = fast_builder(dir.file("quiet.db"));
  quiet_builder.audit.enabled = false;
  auto quiet = std::move(quiet_builder).create();
  ASSERT_TRUE(quiet.has_value()) << describe(quiet.error());
  // One database has no file and the other has auditing switched off; both must give the same
  // error for the summary and for the live check.
  for (const auto& core : {*memory, *quiet}) {
    auto summary = core->audit_summary();
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(describe(summary.error()), "I/O error: audit logging is not enabled");
    auto live = core->verify_audit_log();
    ASSERT_FALSE(live.has_value());
    EXPECT_EQ(describe(live.error()), "I/O error: audit logging is not enabled");
    EXPECT_EQ(core->audit_entry_count(), std::nullopt);
  }
  // With auditing off, not even an empty log is created beside the database.
  EXPECT_FALSE(std::filesystem::exists(dir.file("quiet.db.orvanta-audit")));
}

}  // namespace
}  // namespace orvanta
