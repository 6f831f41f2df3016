// The whole history as one chain: neighbouring generations must connect by
// number, seed and sequence; and entry details decode to their text forms.
#include "audit_test_support.h"

#include "core/audit_detail.h"

namespace orvanta::testing {
namespace {

using AuditHistoryCheck = AuditFixture;

// Writes generations from the oldest given to the newest; returns the tip.
MacTag lay(const AuditFixture& t, std::uint32_t generation, const MacTag& seed,
           std::uint64_t first, std::uint64_t count) {
  // The tip handed back is meant as the seed of the next newer generation, so callers lay the
  // oldest first and generation 0, the live log, last.
  SegmentBuilder b(t.key(), v2_header(seed));
  for (std::uint64_t s = first; s < first + count; ++s) b.entry(s);
  write_file(t.gen(generation), b.image());
  return b.tip();
}

// Opens the history and verifies it through the handles from that opening. Reports come newest
// first, so index 0 is the live log. On failure the list is empty, and the callers' size assertion
// stops them before they index into it.
std::vector<AuditGenerationReport> check(const AuditFixture& t) {
  auto opened = open_audit_history(t.db());
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  if (!opened) return {};
  auto reports = verify_audit_history(*opened, t.key(), kFileId);
  EXPECT_TRUE(reports.has_value());
  return reports ? *reports : std::vector<AuditGenerationReport>{};
}

TEST_F(AuditHistoryCheck, ConnectedGenerationsVerifyAsOneChain) {
  // Entries 1 to 3, then 4 and 5, then 6: the numbers, seeds and sequences all connect.
  MacTag tip2 = lay(*this, 2, {}, 1, 3);
  MacTag tip1 = lay(*this, 1, tip2, 4, 2);
  lay(*this, 0, tip1, 6, 1);
  auto reports = check(*this);
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) EXPECT_TRUE(r.report.chain_valid) << r.generation;
}

TEST_F(AuditHistoryCheck, GapInNumbersInvalidatesTheNewerNeighbourOnly) {
  // Generation 2 is absent, but generation 1 is seeded with the tip of 3 and goes on at entry 3.
  // Seed and sequence fit, so the missing number is the sole cause of the break.
  MacTag tip3 = lay(*this, 3, {}, 1, 2);
  MacTag tip1 = lay(*this, 1, tip3, 3, 2);
  lay(*this, 0, tip1, 5, 1);
  auto reports = check(*this);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[0].report.chain_valid);
  // Index 1 is generation 1, the newer side of the gap; its break is placed at its first entry, 3.
  // The live log connects to generation 1 and stays valid.
  EXPECT_FALSE(reports[1].report.chain_valid);
  EXPECT_EQ(reports[1].report.chain_break_at, 3u);
  EXPECT_TRUE(reports[2].report.chain_valid);
}

TEST_F(AuditHistoryCheck, SequenceGapBreaksAtTheFirstUncontinuedEntry) {
  MacTag tip2 = lay(*this, 2, {}, 99, 2);  // ends at 100
  MacTag tip1 = lay(*this, 1, tip2, 0, 0);  // empty in between: changes nothing
  // After 100 the next entry should be 101. The empty generation has no entry to blame, so the
  // last sequence carries across it and the break lands on 102 in the live log.
  lay(*this, 0, tip1, 102, 1);
  auto reports = check(*this);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FALSE(reports[0].report.chain_valid);
  EXPECT_EQ(reports[0].report.chain_break_at, 102u);
  EXPECT_TRUE(reports[1].report.chain_valid);
}

TEST_F(AuditHistoryCheck, SeedMismatchAndMalformedSiblingInvalidateTheLiveLog) {
  lay(*this, 1, {}, 1, 2);
  MacTag wrong{};
  wrong[0] = 1;
  // Entry 3 follows entry 2 correctly, so the seed alone causes the failure.
  lay(*this, 0, wrong, 3, 1);
  // The live log's own chain starts from its (wrong) seed and verifies.
  auto reports = check(*this);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].report.chain_valid);
  EXPECT_EQ(reports[0].report.chain_break_at, 3u);

  // Clears away the mismatched pair, so that the malformed name is the one thing wrong in the
  // second half.
  fresh_dir();
  MacTag tip = lay(*this, 1, {}, 1, 2);
  lay(*this, 0, tip, 3, 1);
  // The leading zero makes this no valid generation name. The file gets no report of its own, so
  // two remain, but its presence counts against the live log even though seed and sequence fit.
  write_file(log() + ".01", {});
  reports = check(*this);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].report.chain_valid);
  EXPECT_TRUE(reports[1].report.chain_valid);
}

TEST_F(AuditHistoryCheck, OpeningRefusesMissingOrUnreadableGenerations) {
  auto missing = open_audit_history(db());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "I/O error: audit history is missing; no live or retained generation remains");
  // The checks go by length, then magic, then version: 63 bytes are one short of a header, 64 zero
  // bytes pass the length check and fail on the magic.
  write_file(log(), std::vector<std::uint8_t>(63));
  EXPECT_EQ(open_audit_history(db()).error().message(),
            "I/O error: the audit log " + log() + " is damaged: it is 63 bytes, shorter than its 64-byte header");
  write_file(log(), std::vector<std::uint8_t>(64));
  EXPECT_EQ(open_audit_history(db()).error().message(),
            "I/O error: the audit log " + log() +
                " is damaged: invalid magic number: expected 0x41554454, found 0x00000000");
  auto header = encode_audit_header(v2_header());
  std::vector<std::uint8_t> image(header.begin(), header.end());
  // With a correct magic, an unknown version gets its own error type and is not called damage.
  image[4] = 3;
  write_file(log(), image);
  EXPECT_TRUE(open_audit_history(db()).error().is<StorageError::UnsupportedVersion>());
}

TEST_F(AuditHistoryCheck, LiveLogOfAnOpenDatabaseIsCheckedThroughItsWriter) {
  AuditSettings settings;
  // A 64-byte header and entries of at least 60 bytes leave room for two entries at most in 200
  // bytes (64 + 2 * 60 = 184), so the five entries are spread over three generations.
  settings.size_limit = 200;
  AuditLog log = open_and_fill(5, settings);
  auto history = log.open_history();
  ASSERT_TRUE(history.has_value());
  append_one(log);  // appends and rotations go on; the handles keep their files
  append_one(log);
  auto reports = verify_audit_history(*history, key(), kFileId);
  ASSERT_TRUE(reports.has_value());
  // Still the three generations that existed when the handles were taken, whatever the two later
  // appends did to the file names.
  ASSERT_EQ(reports->size(), 3u);
  for (const auto& r : *reports) EXPECT_TRUE(r.report.chain_valid);
}

TEST(AuditDetailText, DecodesKnownLayoutsAndKeepsTheRestRaw) {
  struct Case {
    std::uint16_t kind;
    std::vector<std::uint8_t> detail;
    AuditDetail::Kind decoded;
    const char* text;
  };
  // Kind 1 takes two bytes, and an unknown first byte leaves it raw. Paths start with a two-byte
  // length, lowest byte first, which must match what follows: 10 announced with 9 letters present
  // stays raw, counted as all 11 bytes. The path must also be valid UTF-8, so C0 80 is refused and
  // C3 A9 accepted. Issue counts take exactly four bytes: 7, 1, 0, 0 is 7 + 256 = 263. Kind 2 has
  // no detail to show, while an unexpected byte on kind 3 is reported raw.
  const Case cases[] = {
      {1, {0, 0}, AuditDetail::Kind::Created, "AES-256-CTR, Argon2id"},
      {1, {0, 1}, AuditDetail::Kind::Created, "AES-256-CTR, PBKDF2-HMAC-SHA256"},
      {1, {1, 0}, AuditDetail::Kind::Created,
       "legacy ChaCha20 request recorded; effective AES-256-CTR, Argon2id"},
      {1, {2, 0}, AuditDetail::Kind::Raw, "2 undecoded bytes"},
      {1, {}, AuditDetail::Kind::Raw, "0 undecoded bytes"},
      {6, {3, 0, 'a', '/', 'b'}, AuditDetail::Kind::Path, "a/b"},
      {5, {10, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, AuditDetail::Kind::Raw,
       "11 undecoded bytes"},
      {7, {2, 0, 0xC0, 0x80}, AuditDetail::Kind::Raw, "4 undecoded bytes"},  // overlong NUL
      {7, {2, 0, 0xC3, 0xA9}, AuditDetail::Kind::Path, "\xC3\xA9"},
      {8, {0, 0, 0, 0}, AuditDetail::Kind::IssueCount, "no errors"},
      {8, {1, 0, 0, 0}, AuditDetail::Kind::IssueCount, "1 error"},
      {8, {7, 1, 0, 0}, AuditDetail::Kind::IssueCount, "263 errors"},
      {8, {1, 2, 3}, AuditDetail::Kind::Raw, "3 undecoded bytes"},
      {2, {}, AuditDetail::Kind::None, ""},
      {3, {9}, AuditDetail::Kind::Raw, "1 undecoded bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AuditDetail d = audit_detail_text(c.kind, c.detail);
    EXPECT_EQ(d.kind, c.decoded);
    EXPECT_EQ(d.fmt(), c.text);
  }
}

}  // namespace
}  // namespace orvanta::testing
