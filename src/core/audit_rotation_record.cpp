/*
 * Stores a rotation record in a file of its own and hands it back only after checking it whole.
 * Writing runs from size checks through encode_record, which lays out the fields and appends a
 * MAC, to a temporary file that is renamed into place. Reading runs from read_bounded, which caps
 * what is taken into memory, to decode_record, which checks the layout, then the MAC, then the
 * field values. The caller's magic is part of the bytes under the MAC, so the kind of a record
 * cannot be changed without breaking its tag.
 */
#include "core/audit_rotation_record.h"

#include <fcntl.h>
#include <stdio.h>

#include <limits>

#include "common/endian.h"
#include "common/storage_error.h"
#include "core/audit_errors.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "crypto/keyed_mac.h"

namespace orvanta {
namespace {

constexpr std::size_t kFixedSize = 36;
// 36 + 4n must stay below this for the record (with its tag and the slack
// the reader allows) to fit its bound.
constexpr std::uint64_t kMaxBodySize = 16777185;

std::vector<std::uint8_t> encode_record(std::uint64_t magic, const RotationRecord& record,
                                        KeyView key) {
  std::vector<std::uint8_t> out(kFixedSize + 4 * record.generations.size() + 32);
  store_u64_le(out.data() + 0, magic);
  store_u32_le(out.data() + 8, kRotationRecordVersion);
  store_u64_le(out.data() + 12, record.rotation_id);
  store_u64_le(out.data() + 20, record.timestamp_ns);
  store_u32_le(out.data() + 28, record.retention);
  store_u32_le(out.data() + 32, static_cast<std::uint32_t>(record.generations.size()));
  for (std::size_t i = 0; i < record.generations.size(); ++i)
    store_u32_le(out.data() + kFixedSize + 4 * i, record.generations[i]);
  // The tag covers everything before it, magic and count included. With 3 generations the buffer
  // is 80 bytes and the tag starts at offset 48.
  const std::size_t covered = out.size() - 32;
  MacTag tag = compute_mac(key, std::span<const std::uint8_t>(out.data(), covered));
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(covered));
  return out;
}

// An empty list fails as well: a record with count 0 passes the 68-byte length check in
// decode_record and is refused here.
bool contiguous_from_zero(const std::vector<std::uint32_t>& generations) {
  if (generations.empty()) return false;
  for (std::size_t i = 0; i < generations.size(); ++i)
    if (generations[i] != i) return false;
  return true;
}

Result<std::vector<std::uint8_t>, StorageError> read_bounded(int fd) {
  std::uint64_t length = ORV_TRY(file_length(fd));
  const auto unbounded = [] {
    return audit_invalid_data("audit rotation record is not a bounded regular file");
  };
  if (length > kRotationRecordMaxSize) return std::unexpected(unbounded());
  // One byte of room past the stated length shows a file that grew meanwhile.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length) + 1);
  std::size_t filled = 0;
  // A read may return less than was asked for, so this runs until end of file or a full buffer. A
  // file stated as 100 bytes gets a 101-byte buffer; if it grew, 101 bytes come back, a length
  // that fits no count in decode_record.
  while (filled < bytes.size()) {
    std::size_t n = ORV_TRY(read_some(fd, std::span(bytes).subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  if (filled > kRotationRecordMaxSize) return std::unexpected(unbounded());
  bytes.resize(filled);
  return bytes;
}

Result<RotationRecord, StorageError> decode_record(std::span<const std::uint8_t> bytes,
                                                   std::uint64_t magic, KeyView key) {
  if (bytes.size() <= 67) return std::unexpected(audit_invalid_data("audit rotation record is truncated"));
  if (load_u64_le(bytes.data()) != magic)
    return std::unexpected(audit_invalid_data("audit rotation record has invalid magic"));
  if (load_u32_le(bytes.data() + 8) != kRotationRecordVersion)
    return std::unexpected(audit_invalid_data("audit rotation record has unknown version"));
  std::uint32_t count = load_u32_le(bytes.data() + 32);
  // The count is not authenticated yet, so it is only compared, in 64 bits: 4 * 0x40000000 would
  // wrap to 0 in 32 bits. Once it matches, the list allocated below is no larger than the bytes
  // already read.
  if (bytes.size() != 68 + 4 * static_cast<std::uint64_t>(count))
    return std::unexpected(
        audit_invalid_data("audit rotation record has inconsistent generation count"));
  const std::size_t covered = bytes.size() - 32;
  if (!verify_mac(key, bytes.first(covered), bytes.subspan(covered).first<32>()))
    return std::unexpected(audit_invalid_data("audit rotation record authentication failed"));
  RotationRecord record;
  record.rotation_id = load_u64_le(bytes.data() + 12);
  record.timestamp_ns = load_u64_le(bytes.data() + 20);
  record.retention = load_u32_le(bytes.data() + 28);
  if (record.retention == 0)
    return std::unexpected(audit_invalid_data("audit rotation record has zero retention"));
  record.generations.resize(count);
  for (std::uint32_t i = 0; i < count; ++i)
    record.generations[i] = load_u32_le(bytes.data() + kFixedSize + 4 * i);
  if (!contiguous_from_zero(record.generations))
    return std::unexpected(
        audit_invalid_data("audit rotation record has an invalid generation list"));
  return record;
}

}  // namespace

Result<void, StorageError> write_rotation_record(const std::string& path, std::uint64_t magic,
                                                 const RotationRecord& record, KeyView audit_key) {
  // Keeps the cast to 32 bits in encode_record from dropping high bits of the count.
  if (record.generations.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(audit_invalid_data("audit rotation generation list is too large"));
  // The largest list that passes has 4194287 entries: a body of 16777184 bytes, and with the tag
  // exactly kRotationRecordMaxSize.
  if (kFixedSize + 4 * static_cast<std::uint64_t>(record.generations.size()) >= kMaxBodySize)
    return std::unexpected(audit_invalid_data("audit rotation record is too large"));
  std::vector<std::uint8_t> bytes = encode_record(magic, record, audit_key);
  const std::string temporary = path + ".tmp";
  // O_EXCL makes a leftover temporary file an error, so a stale one has to be removed before the
  // same record can be written again.
  FileDescriptor fd = ORV_TRY(open_path(
      temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateFileMode));
  ORV_CHECK(fault_point("rotation_record.write"));
  ORV_CHECK(write_all(fd.get(), bytes));
  // The contents must be on disk before the rename, or a crash could leave the final name on an
  // incomplete record.
  ORV_CHECK(full_sync(fd.get()));
  fd.reset();
  ORV_CHECK(fault_point("rotation_record.rename"));
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(StorageError(IoError::last_os_error()));
  // An error from here on does not mean the record is absent: the rename has already happened,
  // only its durability is in doubt.
  ORV_CHECK(fsync_parent_dir(path));
  return {};
}

Result<std::optional<RotationRecord>, StorageError> read_rotation_record(const std::string& path,
                                                                         std::uint64_t magic,
                                                                         KeyView audit_key) {
  auto fd = open_regular_file(path, false);
  if (!fd) {
    if (fd.error().kind == IoErrorKind::NotFound) return std::optional<RotationRecord>();
    return std::unexpected(StorageError(fd.error()));
  }
  std::vector<std::uint8_t> bytes = ORV_TRY(read_bounded(fd->get()));
  return std::optional<RotationRecord>(ORV_TRY(decode_record(bytes, magic, audit_key)));
}

}  // namespace orvanta
