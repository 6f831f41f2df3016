// The journal records of an audit log rotation, written inside the rotation
// work directory as "prepared" before anything is moved and "committed" once
// the successor and the shifted generations are published.
//
// Layer: core.
//
// RotationRecord (68 + 4n bytes, little-endian, at most 16777216 bytes):
//   OFFSET   SIZE  DESCRIPTION
//        0      8  magic: ASCII "OVAROT01" (prepared) or "OVAROTC1" (committed)
//        8      4  version 1
//       12      8  rotation_id: random, drawn for this rotation
//       20      8  timestamp_ns: rotation start, ns since the Unix epoch
//       28      4  retention: max_rotated_files at rotation time (>= 1)
//       32      4  generation_count n
//       36     4n  generations: the generations present when the rotation
//                  began, ascending: 0, 1, ..., n - 1
//   36 + 4n    32  tag: HMAC-SHA256 under the audit key of bytes 0 .. 36 + 4n
//
// The prepared and committed records of one rotation differ only in magic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "crypto/secret_key.h"

namespace orvanta {

class StorageError;

// "OVAROT01" and "OVAROTC1" read as little-endian u64.
inline constexpr std::uint64_t kRotationPreparedMagic = 0x3130544F5241564FULL;
inline constexpr std::uint64_t kRotationCommittedMagic = 0x3143544F5241564FULL;
inline constexpr std::uint32_t kRotationRecordVersion = 1;
inline constexpr std::size_t kRotationRecordMaxSize = 16777216;

struct RotationRecord {
  std::uint64_t rotation_id = 0;
  std::uint64_t timestamp_ns = 0;
  std::uint32_t retention = 0;
  std::vector<std::uint32_t> generations;

  bool operator==(const RotationRecord&) const = default;
};

// Writes the record through `path` + ".tmp" (created exclusively, 0600,
// flushed) renamed over `path`, then flushes the directory.
Result<void, StorageError> write_rotation_record(const std::string& path, std::uint64_t magic,
                                                 const RotationRecord& record, KeyView audit_key);
// The record at `path`, none when no file is there; every malformed or
// unauthenticated record is an error of the invalid-data kind.
Result<std::optional<RotationRecord>, StorageError> read_rotation_record(const std::string& path,
                                                                         std::uint64_t magic,
                                                                         KeyView audit_key);

}  // namespace orvanta
