// Rotation of the audit log: the live segment moves into numbered
// generations, at most max_rotated_files are kept, and the generations form
// one chain whose sequence numbers continue.
#include "audit_test_support.h"

#include "core/audit_rotation_record.h"
#include "core/fault_point.h"

namespace orvanta::testing {
namespace {

using AuditRotation = AuditFixture;

// Two short entries fill a segment; the third append rotates.
AuditSettings small_segments(std::uint32_t keep) {
  // An entry from `append_one` takes 74 bytes here: 60 of framing, fields and tag plus a
  // 14-character detail. Two make 148, and a third would bring the entries alone to 222, past 200.
  // A longer detail or another limit shifts the sequence numbers expected below.
  AuditSettings settings;
  settings.size_limit = 200;
  settings.max_rotated_files = keep;
  return settings;
}

// The live segment counts as generation 0. Each call also demands a listing free of malformed
// names. The checks are EXPECT because a fatal assertion cannot be used in a function that returns
// a value.
std::vector<std::uint32_t> generation_numbers(const std::string& log) {
  std::vector<std::uint32_t> out;
  auto listing = AuditLog::list_generations(log);
  EXPECT_TRUE(listing.has_value());
  for (const auto& e : listing->generations) out.push_back(e.generation);
  EXPECT_FALSE(listing->malformed);
  return out;
}

// Ten appends rotate before sequences 3, 5, 7 and 9. Sequences 9-10 end up live, 7-8, 5-6 and 3-4
// in generations 1 to 3, and the fourth rotation pushes 1-2 past the retention.
TEST_F(AuditRotation, SequencesContinueAcrossGenerationsAndOldestFallOut) {
  {
    AuditLog log = open_and_fill(2, small_segments(3));
    EXPECT_EQ(generation_numbers(this->log()), std::vector<std::uint32_t>{0});
    append_one(log);  // the first rotation: [0] becomes generation 1
    EXPECT_EQ(generation_numbers(this->log()), (std::vector<std::uint32_t>{0, 1}));
    for (int i = 0; i < 7; ++i) append_one(log);
  }
  // Segments of 2 entries: 5 segments, the oldest (sequences 1-2) deleted.
  EXPECT_EQ(generation_numbers(log()), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t s = 3; s <= 10; ++s) expected.push_back(s);
  EXPECT_EQ(all_sequences(), expected);
  EXPECT_FALSE(std::filesystem::exists(work()));
  expect_history_valid();

  auto live = AuditLog::verify_segment(log(), key());
  auto older = AuditLog::verify_segment(gen(1), key());
  ASSERT_TRUE(live && older);
  // This is the link between segments: the younger header stores the last tag of the older
  // segment.
  EXPECT_EQ(live->header.predecessor_seed, older->final_tip);
  EXPECT_EQ(live->first_sequence, 9u);
  EXPECT_EQ(older->last_sequence, 8u);
}

// Twelve entries make six segments, just what a retention of 5 plus the live one holds. Sequence
// 13 then rotates under a retention of 1: 11-12 become generation 1, and all older generations go
// in that single rotation, not one per append.
TEST_F(AuditRotation, LoweredRetentionDropsEveryGenerationBeyondIt) {
  { AuditLog log = open_and_fill(12, small_segments(5)); }
  EXPECT_EQ(generation_numbers(log()), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  {
    AuditLog log = open_log(small_segments(1));
    // This counter only numbers the detail text; sequence 13 comes from the log itself.
    appended_ = 12;
    append_one(log);
  }
  EXPECT_EQ(generation_numbers(log()), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(all_sequences(), (std::vector<std::uint64_t>{11, 12, 13}));
  expect_history_valid();
}

TEST_F(AuditRotation, EmptyLiveSegmentResumesFromNewestGenerationWithEntries) {
  {
    // Both fills run before the hook is installed, so only the third append meets the fault. The
    // end of the block removes the hook and the log before the reopen.
    AuditLog log = open_and_fill(2, small_segments(3));
    // The rotation completes, then the entry itself fails and is rolled
    // back: the live segment stays empty.
    ScopedFaultHook hook([](std::string_view p) -> std::optional<IoError> {
      if (p == "append.sync") return IoError::custom(IoErrorKind::Other, "injected");
      return std::nullopt;
    });
    EXPECT_FALSE(log.append(AuditEvent::DatabaseOpened, {}).has_value());
  }
  EXPECT_EQ(generation_numbers(log()), (std::vector<std::uint32_t>{0, 1}));
  AuditLog log = open_log(small_segments(3));
  // The live segment has no entry to take a number from, so 2 comes from the last entry of
  // generation 1. Starting again at 1 would repeat sequence numbers within the history.
  EXPECT_EQ(log.last_sequence(), 2u);
  append_one(log);
  EXPECT_EQ(all_sequences(), one_to(3));
  expect_history_valid();
}

TEST_F(AuditRotation, EmptyLiveSegmentRefusesToResumeFromATamperedPredecessor) {
  {
    AuditLog log = open_and_fill(2, small_segments(3));
    ScopedFaultHook hook([](std::string_view p) -> std::optional<IoError> {
      if (p == "append.sync") return IoError::custom(IoErrorKind::Other, "injected");
      return std::nullopt;
    });
    EXPECT_FALSE(log.append(AuditEvent::DatabaseOpened, {}).has_value());
  }
  auto image = read_file(gen(1));
  // Index 1 is sequence 2, the entry that a resume would continue from. Offset 30 falls in its
  // detail, so the entry keeps its length and still parses, but its tag no longer matches.
  image[entry_offsets(image)[1] + 30] ^= 0x01;
  write_file(gen(1), image);
  // Opened directly because `open_log` records a test failure on any error, and here the error is
  // the expected result.
  auto reopened = AuditLog::open(small_segments(3), db(), key(), kFileId, {true, true});
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().message(),
            "I/O error: cannot resume sequence from an invalid audit predecessor");
}

TEST_F(AuditRotation, CreatingALogRefusesLeftoverGenerations) {
  write_file(gen(1), std::vector<std::uint8_t>(64));
  auto created = AuditLog::open({}, db(), key(), kFileId, {});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "I/O error: cannot create a new audit log while retained or malformed rotated "
            "generations remain");
  // With the generation gone, the work directory is the only leftover, so the second message has a
  // single cause.
  std::filesystem::remove(gen(1));
  std::filesystem::create_directory(work());
  auto settling = AuditLog::open({}, db(), key(), kFileId, {});
  ASSERT_FALSE(settling.has_value());
  EXPECT_EQ(settling.error().message(),
            "I/O error: audit rotation work exists but the live log is missing");
}

TEST_F(AuditRotation, GenerationListingFlagsMalformedNames) {
  write_file(log(), std::vector<std::uint8_t>(64));
  write_file(gen(1), {});
  write_file(log() + ".2", {});
  write_file(log() + ".03", {});           // leading zero
  write_file(log() + ".0", {});            // zero
  write_file(log() + ".99999999999", {});  // beyond u32
  write_file(log() + ".bak", {});          // not a generation name: ignored
  auto listing = AuditLog::list_generations(log());
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->malformed);
  // The live segment, `.1` and `.2`: malformed names set the flag but do not keep the well-formed
  // ones from being listed.
  EXPECT_EQ(listing->generations.size(), 3u);

  std::filesystem::remove(log() + ".03");
  std::filesystem::remove(log() + ".0");
  std::filesystem::remove(log() + ".99999999999");
  // The number is well formed, so a check of names alone would let this directory pass as a
  // generation.
  std::filesystem::create_directory(log() + ".4");  // not a regular file
  EXPECT_TRUE(AuditLog::list_generations(log())->malformed);
}

TEST_F(AuditRotation, SettlementRejectsForeignRecordsAndArtifacts) {
  { AuditLog log = open_and_fill(1); }
  RotationRecord record;
  record.rotation_id = 42;
  record.retention = 3;
  record.generations = {0};
  std::filesystem::create_directory(work());
  // The record is well formed and has the right magic; only the key it was tagged under differs.
  SecretKey32 other = test_audit_key(99);
  ASSERT_TRUE(write_rotation_record(work() + "/prepared", kRotationPreparedMagic, record,
                                    other.span())
                  .has_value());
  auto forged = AuditLog::read_rotation_state(log(), key());
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().message(), "I/O error: audit rotation record authentication failed");

  std::filesystem::remove(work() + "/prepared");
  write_file(work() + "/stray", {});
  auto stray = AuditLog::read_rotation_state(log(), key());
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().message(),
            "I/O error: unexpected audit rotation artifact: " + work() + "/stray");

  std::filesystem::remove(work() + "/stray");
  ASSERT_TRUE(write_rotation_record(work() + "/prepared", kRotationPreparedMagic, record, key())
                  .has_value());
  // Both records carry valid tags, but their rotation ids are 42 and 43, so authentication alone
  // does not make them a pair.
  record.rotation_id = 43;
  ASSERT_TRUE(write_rotation_record(work() + "/committed", kRotationCommittedMagic, record, key())
                  .has_value());
  auto disagree = AuditLog::read_rotation_state(log(), key());
  ASSERT_FALSE(disagree.has_value());
  EXPECT_EQ(disagree.error().message(),
            "I/O error: audit rotation prepared and committed records disagree");
}

TEST_F(AuditRotation, RecordReaderRejectsMalformedRecords) {
  RotationRecord record;
  record.retention = 2;
  record.generations = {0, 1};
  const std::string path = dir_->file("rec");
  ASSERT_TRUE(write_rotation_record(path, kRotationPreparedMagic, record, key()).has_value());
  auto good = read_file(path);
  // The fixed part with its tag takes 68 bytes and each listed generation adds 4, so two give 76.
  ASSERT_EQ(good.size(), 68u + 8u);
  auto back = read_rotation_record(path, kRotationPreparedMagic, key());
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, record);
  // A missing file is a successful result that holds no record, so callers must test both levels.
  EXPECT_FALSE(read_rotation_record(dir_->file("none"), kRotationPreparedMagic, key())->has_value());

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::uint64_t magic;
    const char* message;
  };
  // The changed version and count are expected to give their own messages rather than the
  // authentication one, so those checks come before the tag check. 67 bytes is one short of the
  // fixed part, and a count of 3 does not fit a record with room for 2.
  const Case cases[] = {
      {"truncated", [](auto& b) { b.resize(67); }, kRotationPreparedMagic,
       "audit rotation record is truncated"},
      {"other magic", [](auto&) {}, kRotationCommittedMagic, "audit rotation record has invalid magic"},
      {"version", [](auto& b) { b[8] = 2; }, kRotationPreparedMagic,
       "audit rotation record has unknown version"},
      {"count", [](auto& b) { b[32] = 3; }, kRotationPreparedMagic,
       "audit rotation record has inconsistent generation count"},
      {"tag", [](auto& b) { b.back() ^= 1; }, kRotationPreparedMagic,
       "audit rotation record authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    c.damage(bytes);
    write_file(path, bytes);
    auto result = read_rotation_record(path, c.magic, key());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), std::string("I/O error: ") + c.message);
  }
  // The writer accepts such values and tags them correctly, so only the reader's checks of the
  // contents can refuse them.
  record.retention = 0;
  std::filesystem::remove(path);
  ASSERT_TRUE(write_rotation_record(path, kRotationPreparedMagic, record, key()).has_value());
  EXPECT_EQ(read_rotation_record(path, kRotationPreparedMagic, key()).error().message(),
            "I/O error: audit rotation record has zero retention");
  // Retention is legal again, which leaves the list as the only fault: 0 and 2 skip 1.
  record.retention = 1;
  record.generations = {0, 2};
  std::filesystem::remove(path);
  ASSERT_TRUE(write_rotation_record(path, kRotationPreparedMagic, record, key()).has_value());
  EXPECT_EQ(read_rotation_record(path, kRotationPreparedMagic, key()).error().message(),
            "I/O error: audit rotation record has an invalid generation list");
}

}  // namespace
}  // namespace orvanta::testing
