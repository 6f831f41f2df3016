// The persisted SQL ANN segment of a table: a header record naming the
// index's identity, the table state it was built from, the filter-value
// dictionaries and the digests of the rest, stored under key 0 of the table
// "__annseg_" + table; the vector layer's segment bytes follow as body
// chunks of 1 MiB under big-endian u32 keys 1..n.
//
// Layer: sql/select. A stored format. Header layout (integers little-endian,
// F filter columns):
//   magic "ANNSEG\0" (7), format_version u16 (4), config_fingerprint (32),
//   dimension u16, metric_tag u8, point_count u64, max_row_id u64,
//   root_page_id u64, root_checksum u64, vector_column u32, F u32,
//   F x u32 filter columns, dictionary count u32 (= F), F dictionaries
//   (u64 entry count, then per entry: u64 key length, key bytes, u32 code,
//   the codes 0, 1, 2, ... in order), content_fingerprint (32),
//   segment_b3 (32), chunk_count u32, writer text length u32 and bytes,
//   and last the BLAKE3 of every byte before it (32).
// The seventh magic byte is not checked: the self-hash covers it anyway.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

inline constexpr std::uint16_t kAnnSegmentFormatVersion = 4;
inline constexpr std::size_t kAnnSegmentChunkSize = 1048576;
inline constexpr std::string_view kAnnSegmentWriter = "orvanta-sql 2.7.0";

struct SqlAnnSegment {
  std::uint16_t format_version = kAnnSegmentFormatVersion;
  std::array<std::uint8_t, 32> config_fingerprint{};
  std::uint16_t dimension = 0;
  std::uint8_t metric_tag = 0;
  std::uint64_t point_count = 0;
  std::uint64_t max_row_id = 0;
  std::uint64_t root_page_id = 0;
  std::uint64_t root_checksum = 0;
  std::uint32_t vector_column = 0;
  std::vector<std::uint32_t> filter_columns;
  // Per filter column: (key bytes, code) in code order.
  std::vector<std::vector<std::pair<std::string, std::uint32_t>>> dictionaries;
  std::array<std::uint8_t, 32> content_fingerprint{};
  std::array<std::uint8_t, 32> segment_b3{};
  std::uint32_t chunk_count = 0;
  std::string writer_text;
};

// The header record, its digest appended. The input is not validated.
std::vector<std::uint8_t> encode_sql_ann_segment(const SqlAnnSegment& segment);

// The parsed header, or its first defect as "ANN segment header: {detail}"
// (an InvalidValue error). The format version is not judged here.
Result<SqlAnnSegment, SqlError> parse_sql_ann_segment(std::span<const std::uint8_t> record);

// ceil(length / 1 MiB).
std::uint32_t ann_segment_chunk_count(std::size_t body_length) noexcept;

// The big-endian u32 key of header (0) and chunk entries.
std::array<std::uint8_t, 4> ann_segment_key(std::uint32_t index) noexcept;

// The name of the table holding a table's segment.
std::string ann_segment_table(std::string_view table);

}  // namespace orvanta::sql::select
