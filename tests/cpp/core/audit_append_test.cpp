// Appending to the audit log: each life-cycle event lands as one chained
// entry; limits are enforced before anything is written; a failed write is
// rolled back; a fresh log that never got its first event leaves no files.
#include <fmt/core.h>

#include "audit_test_support.h"

#include "common/endian.h"
#include "core/fault_point.h"
#include "key_slot_fault_support.h"

namespace orvanta::testing {
namespace {

using AuditAppend = AuditFixture;


// Drives the audit writer on real files and checks the outcome from outside: by reading the file
// back, verifying the segment or listing the files beside the database. Fault hooks make chosen
// steps of an append fail, and file size and writer state are then compared with what they were
// before the call. Further tests open logs that are foreign, altered or switched off, and check
// which error or silence follows.
TEST_F(AuditAppend, EachLifeCycleEventLandsAsOneChainedEntry) {
  {
    AuditLog log = open_log();
    for (std::uint16_t kind = 1; kind <= 8; ++kind) {
      // The detail is as many bytes long as the kind's number, so the eight entries differ in size
      // and a walk with a fixed step would go wrong below.
      auto detail = byte_vector(std::string(kind, 'd'));
      ASSERT_TRUE(log.append(kind, detail).has_value());
      if (kind == 1) log.mark_established();
    }
  }
  // The writer is gone by now, so this sees what reached the file.
  auto report = AuditLog::verify_segment(log(), key());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(report->entries_verified, 8u);
  EXPECT_EQ(report->header_count, 8u);
  EXPECT_EQ(report->first_sequence, 1u);
  EXPECT_EQ(report->last_sequence, 8u);
  EXPECT_EQ(report->header.version, kAuditVersionCurrent);
  EXPECT_EQ(report->header.file_id, kFileId);

  auto fd = open_regular_file(log(), false);
  ASSERT_TRUE(fd.has_value());
  auto image = read_file(log());
  MacTag chain{};  // the first tag is computed from a zero chain value
  AuditSegmentReader reader(fd->get(), image.size());
  // Entries lie packed behind the header: the end of one is the start of the next, and the end of
  // the eighth must be the file size.
  std::uint64_t at = kAuditHeaderSize;
  for (std::uint16_t kind = 1; kind <= 8; ++kind) {
    auto entry = AuditLog::read_entries(reader, at, image.size());
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    EXPECT_EQ((*entry)->kind, kind);
    EXPECT_EQ((*entry)->sequence, kind);
    EXPECT_EQ((*entry)->detail, byte_vector(std::string(kind, 'd')));
    // A tag is computed over the tag before it as well as the entry's own bytes, so an entry that
    // was moved, or followed a dropped one, would not match here.
    EXPECT_EQ((*entry)->tag, audit_entry_tag(key(), chain, (*entry)->mac_input));
    chain = (*entry)->tag;
    at = (*entry)->end;
  }
  EXPECT_EQ(at, image.size());
}

TEST_F(AuditAppend, EntrySizesAndDetailLimit) {
  AuditLog log = open_and_fill(0);
  ASSERT_TRUE(log.append(AuditEvent::DatabaseOpened, {}).has_value());
  // The local writer hides the fixture's log(), which gives the path; hence this->.
  auto image = read_file(this->log());
  ASSERT_EQ(image.size(), kAuditHeaderSize + 60);
  // The length field sits four bytes into the entry and holds 56, four less than the 60 bytes an
  // entry without detail takes.
  EXPECT_EQ(load_u32_le(image.data() + kAuditHeaderSize + 4), 56u);

  std::vector<std::uint8_t> largest(kAuditMaxDetail, 0xAB);
  ASSERT_TRUE(log.append(AuditEvent::BackupCreated, largest).has_value());
  const auto size_before = std::filesystem::file_size(this->log());
  // One byte over the limit of 65535. The refusal has to come before the first write, so the size
  // stays the same and the writer is not poisoned.
  std::vector<std::uint8_t> too_large(kAuditMaxDetail + 1, 0xAB);
  auto refused = log.append(AuditEvent::BackupCreated, too_large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "I/O error: audit entry detail exceeds 65535 bytes");
  EXPECT_EQ(std::filesystem::file_size(this->log()), size_before);
  EXPECT_FALSE(log.poisoned());
  EXPECT_EQ(AuditLog::verify_segment(this->log(), key())->entries_verified, 2u);
}

TEST_F(AuditAppend, SequenceContinuesAcrossReopenAndFilesArePrivate) {
  { AuditLog log = open_and_fill(3); }
  {
    AuditLog log = open_log();
    EXPECT_EQ(log.last_sequence(), 3u);
    // This is the header's count minus the entries found, not the number of entries: 0 says that
    // the two agree, with three entries in the log.
    EXPECT_EQ(log.entry_count(), std::optional<std::uint64_t>(0));
    append_one(log);
  }
  EXPECT_EQ(all_sequences(), one_to(4));
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditAppend, FailedWriteIsRolledBackAndTheWriterStaysUsable) {
  AuditLog log = open_and_fill(2);
  const auto size_before = std::filesystem::file_size(this->log());
  // The steps fail in turn on the same writer, so a round also shows that the one before left it
  // usable. The hook ends with its round, and the append after the loop meets no fault.
  for (const char* point : {"append.write_magic", "append.write_body", "append.write_tag",
                            "append.sync"}) {
    SCOPED_TRACE(point);
    ScopedFaultHook hook(fail_at(point));
    auto result = log.append(AuditEvent::DatabaseOpened, byte_vector("x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), std::string("I/O error: injected at ") + point);
    EXPECT_FALSE(log.poisoned());
    // Whatever had been written is cut off again, even the complete entry whose sync failed.
    EXPECT_EQ(std::filesystem::file_size(this->log()), size_before);
  }
  append_one(log);
  // The four failed attempts used up no sequence number: the next entry is 3.
  EXPECT_EQ(all_sequences(), one_to(3));
}

TEST_F(AuditAppend, FailedRollbackPoisonsTheWriterUntilReopened) {
  AuditLog log = open_and_fill(1);
  {
    // The tag write fails and so does the rollback after it, so a partial entry stays in the file.
    // A further append would land behind it, which is why the writer must refuse from here on.
    ScopedFaultHook hook([](std::string_view p) -> std::optional<IoError> {
      if (p == "append.write_tag") return IoError::custom(IoErrorKind::Other, "disk gone");
      if (p == "append.rollback") return IoError::custom(IoErrorKind::Other, "still gone");
      return std::nullopt;
    });
    auto result = log.append(AuditEvent::DatabaseOpened, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "I/O error: audit append failed (disk gone); rollback also failed (still gone)");
  }
  EXPECT_TRUE(log.poisoned());
  // The hook is gone, yet the writer still refuses: the poisoning does not end when the fault
  // does.
  auto refused = log.append(AuditEvent::DatabaseOpened, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "I/O error: audit writer is unavailable after an incomplete append or rotation; "
            "reopen the database");
  log.close();
  // Reopening cuts the torn entry (magic present, bytes incomplete) and goes on.
  AuditLog reopened = open_log();
  append_one(reopened);
  // The torn entry had not counted, so its number 2 is given to the new one.
  EXPECT_EQ(all_sequences(), one_to(2));
  expect_history_valid();
}

TEST_F(AuditAppend, FreshLogWhoseFirstAppendFailsLeavesNoFiles) {
  {
    AuditLog log = open_log();
    // Declared after the log and therefore destroyed before it, so the log is torn down with no
    // fault injected.
    ScopedFaultHook hook(fail_at("append.sync"));
    EXPECT_FALSE(log.append(AuditEvent::DatabaseCreated, byte_vector("\0\0")).has_value());
  }
  EXPECT_TRUE(names_beside_db().empty());
  {
    AuditLog log = open_log();
    ASSERT_TRUE(log.append(AuditEvent::DatabaseCreated, {}).has_value());
    // This log got its first event and is marked, so its file outlives the writer.
    log.mark_established();
  }
  EXPECT_EQ(names_beside_db(), std::vector<std::string>{"db.orvanta-audit"});
}

TEST_F(AuditAppend, OpenRefusesForeignDowngradedOrMisconfiguredLogs) {
  { AuditLog log = open_and_fill(1); }
  // Path and key are right and the file id differs, which is reported as a mismatch, not as
  // damage.
  auto foreign = AuditLog::open({}, db(), key(), kFileId + 1, {});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().is<StorageError::KeyFileMismatch>());

  AuditSettings no_retention;
  no_retention.max_rotated_files = 0;
  auto zero = AuditLog::open(no_retention, db(), key(), kFileId, {});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "I/O error: audit max_rotated_files must be at least 1");

  auto image = read_file(log());
  image[4] = 1;  // version 1 where the key file demands version 2
  write_file(log(), image);
  auto downgraded = AuditLog::open({}, db(), key(), kFileId, {true, true});
  ASSERT_FALSE(downgraded.has_value());
  EXPECT_EQ(downgraded.error().message(),
            "I/O error: audit-log downgrade detected: this database requires a v2 audit header");

  // The number is stored lowest byte first, so flipping the lowest bit of byte 0 turns 0x41554454
  // into 0x41554455. Byte 4 still says version 1 from the step above, but the magic is what gets
  // reported.
  image[0] ^= 1;
  write_file(log(), image);
  auto bad_magic = AuditLog::open({}, db(), key(), kFileId, {});
  ASSERT_FALSE(bad_magic.has_value());
  EXPECT_EQ(bad_magic.error().message(),
            fmt::format("I/O error: the audit log {} is damaged: invalid magic number: expected "
                        "0x41554454, found 0x41554455",
                        log()));
}

TEST_F(AuditAppend, AbsentLogIgnoresEverything) {
  AuditSettings off;
  off.enabled = false;
  auto disabled = AuditLog::open(off, db(), key(), kFileId, {});
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->present());
  // Appending to an absent log succeeds and writes nothing, so callers need not ask first.
  // Verification fails instead, because there is nothing to vouch for.
  EXPECT_TRUE(disabled->append(AuditEvent::DatabaseOpened, {}).has_value());
  EXPECT_FALSE(disabled->entry_count().has_value());
  // Without a database path there is no place for a log, so it is absent as well.
  auto in_memory = AuditLog::open({}, std::nullopt, key(), kFileId, {});
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_FALSE(in_memory->present());
  auto live = in_memory->verify_live_segment();
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().message(), "I/O error: audit logging is not enabled");
  EXPECT_TRUE(names_beside_db().empty());
}

TEST_F(AuditAppend, HeaderCountAboveEntriesFoundIsReportedAsShortfall) {
  { AuditLog log = open_and_fill(2); }
  auto image = read_file(log());
  // The header claims 5 entries where 2 exist: opening still succeeds and reports 5 - 2 = 3 as
  // missing.
  store_u64_le(image.data() + kAuditEntryCountOffset, 5);
  write_file(log(), image);
  AuditLog log = open_log();
  EXPECT_EQ(log.entry_count(), std::optional<std::uint64_t>(3));
}

}  // namespace
}  // namespace orvanta::testing
