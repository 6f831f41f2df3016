// The persisted ANN segment header: its byte layout, the reader's refusals,
// chunking, and damaged headers that must never crash the reader.
#include <gtest/gtest.h>

#include <random>

#include "crypto/blake3_hash.h"
#include "sql/select/vector/ann_segment_format.h"

namespace orvanta::sql::select {
namespace {

// Builds a header that parses unless the caller passes faulty dictionaries. The key literals are
// split after \x02 because a hex escape takes every hex digit that follows: "\x02a" would be the
// single byte 0x2a.
SqlAnnSegment sample(std::vector<std::vector<std::pair<std::string, std::uint32_t>>> dictionaries = {
                         {{"\x02" "a", 0}, {"\x02" "b", 1}}}) {
  SqlAnnSegment s;
  s.config_fingerprint.fill(7);
  s.dimension = 4;
  s.metric_tag = 2;
  s.point_count = 10;
  s.max_row_id = 99;
  s.root_page_id = 12;
  s.root_checksum = 0x1122334455667788ULL;
  s.vector_column = 1;
  // One filter column per dictionary, numbered from 2 after the vector column 1, keeps the two
  // counts equal; a mismatch therefore has to be patched into the encoded bytes.
  for (std::uint32_t i = 0; i < dictionaries.size(); ++i) s.filter_columns.push_back(i + 2);
  s.dictionaries = std::move(dictionaries);
  s.content_fingerprint.fill(3);
  s.segment_b3.fill(5);
  s.chunk_count = 1;
  s.writer_text = std::string(kAnnSegmentWriter);
  return s;
}

// The record with its digest recomputed after `edit` changed the bytes.
std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> record) {
  // The digest is the last 32 bytes and covers only what precedes it, so it is cut off before
  // hashing. The record must hold at least 32 bytes, or the size would wrap around.
  record.resize(record.size() - 32);
  const Blake3Digest d = blake3_hash(record);
  record.insert(record.end(), d.begin(), d.end());
  return record;
}

// Turns success and failure into one string, so a table of records can be checked against expected
// texts.
std::string parse_error(std::span<const std::uint8_t> record) {
  auto parsed = parse_sql_ann_segment(record);
  return parsed ? "ok" : parsed.error().message();
}

TEST(AnnSegmentHeader, round_trips_with_the_fixed_layout) {
  const SqlAnnSegment s = sample();
  const auto record = encode_sql_ann_segment(s);
  EXPECT_EQ(std::string(record.begin(), record.begin() + 6), "ANNSEG");
  EXPECT_EQ(record[6], 0);
  EXPECT_EQ(record[7], 4);  // format version, little-endian
  EXPECT_EQ(record[8], 0);
  auto parsed = parse_sql_ann_segment(record);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->dictionaries, s.dictionaries);
  EXPECT_EQ(parsed->root_checksum, s.root_checksum);
  EXPECT_EQ(parsed->writer_text, "orvanta-sql 2.7.0");
  // Encoding the parsed header again must give the same bytes, which also covers the fields not
  // compared above.
  EXPECT_EQ(encode_sql_ann_segment(*parsed), record);

  // No filter columns: both counts 0, right after the vector column.
  const auto plain = encode_sql_ann_segment(sample({}));
  // Two four-byte counts stand at 80 and 84; the OR of four bytes is 0 only when each of them is
  // 0.
  for (std::size_t at : {80u, 84u}) {
    EXPECT_EQ(plain[at] | plain[at + 1] | plain[at + 2] | plain[at + 3], 0) << at;
  }
  EXPECT_TRUE(parse_sql_ann_segment(plain));
}

TEST(AnnSegmentHeader, chunk_counts_and_keys) {
  // A chunk takes up to 1048576 bytes, and one byte more starts a second. Keys are big-endian, so
  // 258 becomes 0, 0, 1, 2 and byte order equals numeric order.
  EXPECT_EQ(ann_segment_chunk_count(1), 1u);
  EXPECT_EQ(ann_segment_chunk_count(1048576), 1u);
  EXPECT_EQ(ann_segment_chunk_count(1048577), 2u);
  EXPECT_EQ(ann_segment_key(258), (std::array<std::uint8_t, 4>{0, 0, 1, 2}));
}

TEST(AnnSegmentHeader, refusals) {
  const auto good = encode_sql_ann_segment(sample());
  // Any single changed byte breaks the self-hash.
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    // The flips also cover the magic and the digest itself. All give the same error, so the digest
    // is checked before any field is read.
    bad[i] ^= 0x01;
    ASSERT_EQ(parse_error(bad), "invalid value: ANN segment header: self-hash mismatch (corrupt)") << i;
  }
  auto seventh = good;
  seventh[6] = 9;
  EXPECT_EQ(parse_error(resealed(seventh)), "ok");  // the seventh magic byte is not checked

  // Six bytes plus a valid 32-byte digest make 38: the digest matches, so only the length check
  // can refuse the record.
  std::vector<std::uint8_t> short_record(6, 'A');
  const Blake3Digest d = blake3_hash(short_record);
  short_record.insert(short_record.end(), d.begin(), d.end());
  ASSERT_EQ(short_record.size(), 38u);
  struct Case {
    std::vector<std::uint8_t> record;
    const char* error;
  };
  auto magic = good;
  magic[0] = 'X';
  // Codes 0 and 2 leave a gap, which is not canonical; the repeated key carries the proper codes 0
  // and 1, so it gets as far as the duplicate check.
  const Case cases[] = {
      {short_record, "invalid value: ANN segment header: truncated"},
      {{1, 2, 3}, "invalid value: ANN segment header: truncated"},
      {resealed(magic), "invalid value: ANN segment header: bad magic"},
      {encode_sql_ann_segment(sample({{{"\x02" "a", 0}, {"\x02" "b", 2}}})),
       "invalid value: ANN segment header: dictionary codes are not canonical"},
      {encode_sql_ann_segment(sample({{{"\x02" "a", 0}, {"\x02" "a", 1}}})),
       "invalid value: ANN segment header: dictionary contains duplicate keys"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.record), c.error);

  auto trailing = good;
  // The extra byte goes in front of the digest, so every field still parses and one byte is left
  // over.
  trailing.insert(trailing.end() - 32, 0);
  EXPECT_EQ(parse_error(resealed(trailing)), "invalid value: ANN segment header: trailing bytes");
  auto mismatched = good;
  // The filter column count is at 80 and the single column at 84, which moves the dictionary count
  // to 88.
  mismatched[88] = 2;  // the dictionary count, after one filter column
  EXPECT_EQ(parse_error(resealed(mismatched)),
            "invalid value: ANN segment header: dictionary count does not match filter columns");
}

// Truncated, cut and flipped headers, resealed so the reader goes past the
// digest: every outcome is a value, never a crash.
TEST(AnnSegmentHeader, damaged_headers_never_crash) {
  const auto good = encode_sql_ann_segment(sample({{{"\x02" "a", 0}, {"\x02" "bb", 1}}, {{"\x04\x81\x01", 0}}}));
  // A fixed seed makes the same damage on every run, so a failing round can be repeated.
  std::mt19937_64 rng(61);
  for (int round = 0; round < 20000; ++round) {
    auto bad = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (bad.size() - 32);
      switch (rng() % 3) {
        case 0: bad[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: bad.erase(bad.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      }
      // Keeps more than 32 bytes, so the modulus above stays above zero and resealed has a digest
      // to cut.
      if (bad.size() <= 33) break;
    }
    // About half the records keep the old digest and exercise the refusal there; the others reach
    // the field parsing with their damage.
    if (rng() % 2) bad = resealed(bad);
    (void)parse_sql_ann_segment(bad);
  }
}

}  // namespace
}  // namespace orvanta::sql::select
