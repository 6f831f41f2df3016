// Reading and verifying segments: malformed entries are no entries, a torn
// tail is not a break, damage followed by entries is; verification waits for
// pending recoveries; a version-1 log upgrades in place with its tags intact.
#include "audit_test_support.h"

#include "common/endian.h"
#include "core/fault_point.h"

namespace orvanta::testing {
namespace {

using AuditReadVerify = AuditFixture;

// Builds segment images in memory, cuts or damages them at chosen bytes and writes them to a file,
// so that the verifier reads them like a log on disk. This helper expects verification itself to
// succeed: a broken chain is a finding inside the report, not an error. Later tests use the real
// writer to see how leftovers of an interrupted rotation or upgrade are settled, and how a version
// 1 log is upgraded or survives a failed upgrade.
AuditSegmentReport verify_image(const AuditFixture& t, const std::vector<std::uint8_t>& image) {
  write_file(t.dir_->file("seg"), image);
  auto report = AuditLog::verify_segment(t.dir_->file("seg"), t.key());
  EXPECT_TRUE(report.has_value()) << report.error().message();
  return report ? *report : AuditSegmentReport{};
}

TEST_F(AuditReadVerify, MalformedEntriesReadAsNoEntry) {
  auto good = SegmentBuilder(key(), v2_header()).entry(1).image();
  struct Case {
    const char* name;
    std::size_t offset;  // from the entry start
    std::uint32_t value;
    int width;
  };
  // Lengths 55 and 65592 lie just outside the allowed range: 56 without detail, 56 + 65535 = 65591
  // with the largest. Kinds run from 1 to 8. A detail_len of 1 contradicts the length field of
  // this entry.
  const Case cases[] = {{"length 55", 4, 55, 4}, {"length 65592", 4, 65592, 4},
                        {"kind 0", 24, 0, 2},     {"kind 9", 24, 9, 2},
                        {"detail_len off", 26, 1, 2}, {"magic", 0, 0x454E5453, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that a single field is wrong at a time.
    auto image = good;
    std::uint8_t* p = image.data() + kAuditHeaderSize + c.offset;
    c.width == 4 ? store_u32_le(p, c.value) : store_u16_le(p, static_cast<std::uint16_t>(c.value));
    write_file(dir_->file("seg"), image);
    auto fd = open_regular_file(dir_->file("seg"), false);
    AuditSegmentReader reader(fd->get(), image.size());
    auto entry = AuditLog::read_entries(reader, kAuditHeaderSize, image.size());
    ASSERT_TRUE(entry.has_value());
    // The outer result says that reading worked, the inner optional that no entry stands here.
    // Callers need the difference to tell the end of a log from an I/O error.
    EXPECT_FALSE(entry->has_value());
  }
}

TEST_F(AuditReadVerify, SegmentWalkReportsBreaksTornTailsAndEmptySegments) {
  auto empty = verify_image(*this, SegmentBuilder(key(), v2_header()).image());
  EXPECT_TRUE(empty.chain_valid);
  EXPECT_EQ(empty.entries_verified, 0u);
  // Without entries there is no first sequence, and the field stays empty instead of reading 0.
  EXPECT_FALSE(empty.first_sequence.has_value());

  SegmentBuilder three(key(), v2_header());
  three.entry(10).entry(11).entry(12);
  auto image = three.image();
  auto offsets = entry_offsets(image);

  auto torn = image;
  // The smallest entry takes 60 bytes, so 30 cannot hold the third one. Nothing follows the stump,
  // so it counts as an unfinished write and entries 10 and 11 stand.
  torn.resize(offsets[2] + 30);
  auto torn_report = verify_image(*this, torn);
  EXPECT_TRUE(torn_report.chain_valid);
  EXPECT_EQ(torn_report.entries_verified, 2u);
  EXPECT_EQ(torn_report.last_sequence, 11u);

  auto damaged = SegmentBuilder(key(), v2_header()).entry(10).entry(11).entry(12).entry(13).image();
  // Byte 5 is the second byte of the length, so the entry now claims at least 65280 bytes, past
  // the end of the file. Unlike after the cut above, an intact entry still follows, which makes
  // this a break. It is placed at 12, the number due after 11.
  damaged[entry_offsets(damaged)[2] + 5] = 0xFF;  // the third entry's length
  auto damaged_report = verify_image(*this, damaged);
  EXPECT_FALSE(damaged_report.chain_valid);
  EXPECT_EQ(damaged_report.chain_break_at, 12u);
  EXPECT_EQ(damaged_report.entries_verified, 2u);

  auto first_damaged = image;
  // With no entry before the damage there is no number to continue from, so the break is given as
  // 1 although the entry was number 10.
  first_damaged[kAuditHeaderSize] = 0;
  EXPECT_EQ(verify_image(*this, first_damaged).chain_break_at, 1u);

  auto v1 = v2_header();
  v1.version = kAuditVersionLegacy;
  v1.predecessor_seed[0] = 1;  // ignored: version 1 chains start from zeros
  auto v1_report = verify_image(*this, SegmentBuilder(key(), v1).entry(1).entry(2).image());
  EXPECT_TRUE(v1_report.chain_valid);
  EXPECT_EQ(v1_report.entries_verified, 2u);
}

// Segments are read through 64 KiB windows: entries of every size straddle
// their edges, and a walk reads what one read per field would have read.
TEST_F(AuditReadVerify, SegmentWalksReadEntriesAcrossReadWindows) {
  SegmentBuilder builder(key(), v2_header());
  for (std::uint64_t sequence = 1; sequence <= 300; ++sequence) {
    // Multiples of 50 get 40000 bytes, the others 0 to 600 in steps of 100 (sequence 8 gives 100),
    // so entry starts shift against the window edges.
    const std::size_t detail = sequence % 50 == 0 ? 40000 : sequence % 7 * 100;
    builder.entry(sequence, 2, std::vector<std::uint8_t>(detail, static_cast<std::uint8_t>(sequence)));
  }
  const auto image = builder.image();
  const auto offsets = entry_offsets(image);
  ASSERT_EQ(offsets.size(), 300u);
  ASSERT_GT(image.size(), 4u * 65536);

  auto whole = verify_image(*this, image);
  EXPECT_TRUE(whole.chain_valid);
  EXPECT_EQ(whole.entries_verified, 300u);
  EXPECT_EQ(whole.final_tip, builder.tip());

  auto torn = image;
  // Sequence 250 is one of the entries with 40000 bytes of detail, so 100 bytes surely leave it
  // incomplete.
  torn.resize(offsets[249] + 100);  // inside the 250th entry, windows past the first
  auto torn_report = verify_image(*this, torn);
  EXPECT_TRUE(torn_report.chain_valid);
  EXPECT_EQ(torn_report.entries_verified, 249u);

  auto damaged = image;
  // Byte 30 lies behind the length, kind and detail_len fields. The entry still parses, and its
  // tag is what gives the change away.
  damaged[offsets[199] + 30] ^= 1;  // a covered byte of the 200th entry
  auto damaged_report = verify_image(*this, damaged);
  EXPECT_FALSE(damaged_report.chain_valid);
  EXPECT_EQ(damaged_report.chain_break_at, 200u);
  EXPECT_EQ(damaged_report.entries_verified, 199u);

  // A file shorter than the size a walk took: every entry before the end
  // still reads, the one the end cuts reads as none.
  write_file(dir_->file("seg"), torn);
  auto fd = open_regular_file(dir_->file("seg"), false);
  ASSERT_TRUE(fd.has_value());
  AuditSegmentReader reader(fd->get(), image.size());
  std::uint64_t at = kAuditHeaderSize;
  std::uint64_t read = 0;
  for (;;) {
    auto entry = AuditLog::read_entries(reader, at, image.size());
    // Running into the early end of the file must show as no entry, not as a read error.
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    if (!*entry) break;
    EXPECT_EQ((*entry)->sequence, read + 1);
    ++read;
    at = (*entry)->end;
  }
  EXPECT_EQ(read, 249u);
  // The position moves on after a successful read, so it still marks the start of the cut entry.
  EXPECT_EQ(at, offsets[249]);
}

TEST_F(AuditReadVerify, MagicSplitAcrossSearchWindowsIsFound) {
  std::vector<std::uint8_t> bytes(20000, 0);
  const std::size_t at = 8192 - 2;  // straddles the first window's end
  // The magic takes bytes 8190 to 8193, so no single window holds it whole; a search whose windows
  // did not overlap would miss it.
  store_u32_le(bytes.data() + at, kAuditEntryMagic);
  write_file(dir_->file("blob"), bytes);
  auto fd = open_regular_file(dir_->file("blob"), false);
  auto found = find_next_entry_magic(fd->get(), 1, bytes.size());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::optional<std::uint64_t>(at));
  // One byte further on the match is no longer whole, and the rest of the file is zeros.
  EXPECT_FALSE(find_next_entry_magic(fd->get(), at + 1, bytes.size())->has_value());
}

TEST_F(AuditReadVerify, VerificationWaitsForPendingRecoveryWhichOpeningSettles) {
  { AuditLog log = open_and_fill(2); }
  // An empty directory at this path is enough to count as an unfinished rotation; verifying the
  // log and opening the history both refuse until a writer has opened it.
  std::filesystem::create_directory(work());
  auto refused = AuditLog::verify(log());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "I/O error: audit rotation recovery is pending; reopen the database before verification");
  EXPECT_FALSE(open_audit_history(db()).has_value());
  {
    AuditLog log = open_log();
    auto live = log.verify_live_segment();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->entries_verified, 2u);
  }
  // Here too the presence of the file counts, not its content.
  write_file(audit_upgrade_image_path(log()), {});
  EXPECT_EQ(AuditLog::verify(log()).error().message(),
            "I/O error: audit upgrade recovery is pending; reopen the database before verification");
  { AuditLog log = open_log(); }  // an image left by an interrupted upgrade is dropped
  EXPECT_FALSE(std::filesystem::exists(audit_upgrade_image_path(log())));
  EXPECT_TRUE(AuditLog::verify(log()).has_value());

  std::filesystem::remove(log());
  // Above, the leftover image was dropped because the live log was still there. With the live log
  // gone, recovery must report an error instead.
  write_file(audit_upgrade_image_path(log()), {});
  EXPECT_EQ(AuditLog::recover_upgrade(log()).error().message(),
            "I/O error: audit upgrade image exists without a live audit log");
}

TEST_F(AuditReadVerify, VersionOneLogUpgradesInPlaceWithItsTagsIntact) {
  {
    AuditLog log = open_log({}, {false, false});  // no v2 demanded: a legacy log
    log.mark_established();
    EXPECT_EQ(log.version(), kAuditVersionLegacy);
    append_one(log);
    append_one(log);
  }
  ::chmod(log().c_str(), 0640);
  {
    AuditLog log = open_log({}, {false, false});
    auto upgraded = log.upgrade();
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
    EXPECT_TRUE(*upgraded);
    EXPECT_EQ(log.version(), kAuditVersionCurrent);
    // A second upgrade has nothing to do and says so with false, not with an error.
    EXPECT_FALSE(*log.upgrade());
    append_one(log);
  }
  auto report = AuditLog::verify_segment(log(), key());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->header.version, kAuditVersionCurrent);
  // Version 1 chains start from zeros, so the new header must carry a zero seed for the old tags
  // to verify unchanged. The third entry, written after the upgrade, continues the same chain.
  EXPECT_EQ(report->header.predecessor_seed, MacTag{});
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(report->entries_verified, 3u);
  struct stat st {};
  ::stat(log().c_str(), &st);
  // The upgrade renames a new file over the old one, so the mode 0640 set above has to be carried
  // over; a fresh log would have 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(audit_upgrade_image_path(log())));
  // Now the key file may demand version 2.
  AuditLog strict = open_log({}, {true, true});
  EXPECT_TRUE(strict.present());
}

TEST_F(AuditReadVerify, FailedUpgradeKeepsTheLegacyLogUsable) {
  AuditLog log = open_log({}, {false, false});
  log.mark_established();
  append_one(log);
  // The steps up to the rename, failed in turn on one writer. Until the rename succeeds the old
  // file is the log, so the version must still read as legacy.
  for (const char* point : {"upgrade.write_image", "upgrade.sync_image", "upgrade.rename"}) {
    SCOPED_TRACE(point);
    ScopedFaultHook hook([point](std::string_view p) -> std::optional<IoError> {
      if (p == point) return IoError::custom(IoErrorKind::Other, "injected");
      return std::nullopt;
    });
    EXPECT_FALSE(log.upgrade().has_value());
    EXPECT_FALSE(log.poisoned());
    EXPECT_EQ(log.version(), kAuditVersionLegacy);
    // A leftover image would make later verification refuse with a pending recovery.
    EXPECT_FALSE(std::filesystem::exists(audit_upgrade_image_path(this->log())));
  }
  append_one(log);
  log.close();
  // Entries 1 and 2 show that the writer went on in the old file after three failed upgrades.
  EXPECT_EQ(all_sequences(), one_to(2));
}

}  // namespace
}  // namespace orvanta::testing
