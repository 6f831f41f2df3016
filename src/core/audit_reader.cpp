// Reading audit segments back: one entry at an offset, one tag, the walk of a
// whole segment, the search for the next entry magic, and the check that
// refuses verification while a recovery is pending.
#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "common/endian.h"
#include "common/storage_error.h"
#include "core/audit_errors.h"
#include "core/audit_log.h"
#include "core/audit_writer_state.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/side_files.h"
#include "crypto/keyed_mac.h"

namespace orvanta {
namespace {

// Bytes searched per read for an entry magic; it must stay above 3, because successive windows
// overlap by 3 bytes and the search would otherwise not advance.
constexpr std::size_t kSearchWindow = 8192;
constexpr std::size_t kReadWindow = 65536;
// Upper bound on a stored length field, which counts itself and everything after it up to the tag,
// but not the 4-byte magic. Checking against it keeps a damaged length from sizing a huge buffer.
constexpr std::uint32_t kMaxEntryLength = kAuditEntryBaseLength + kAuditMaxDetail;

// Where the chain stands while walking a segment.
struct Walk {
  // The value the next entry's tag is computed from: the header's chain start at first, then the
  // tag of the last accepted entry.
  MacTag chain{};
  std::uint64_t count = 0;
  // Sequence of the first accepted entry; meaningful only once `count` is above 0.
  std::uint64_t first = 0;
  std::optional<std::uint64_t> break_at;
};

// Whether a valid entry starts anywhere after `from`: damage followed by
// entries, as opposed to a torn tail.
Result<bool, StorageError> entries_follow(AuditSegmentReader& reader, std::uint64_t from,
                                          std::uint64_t size) {
  // Only the structure of a candidate is checked here, not its tag, since the chain value it would
  // need is unknown after damage.
  std::uint64_t at = from;
  for (;;) {
    auto found = ORV_TRY(find_next_entry_magic(reader.fd(), at, size));
    if (!found) return false;
    if (ORV_TRY(AuditLog::read_entries(reader, *found, size))) return true;
    // Step one byte, not a whole entry: the magic found may be chance bytes inside a detail, with
    // a real entry starting shortly after it.
    at = *found + 1;
  }
}

// Accepts `entry` into the walk or records the break; false when the walk ends.
bool accept(Walk& walk, KeyView key, const AuditEntryRecord& entry) {
  // The tag is checked before the sequence. On a mismatch the break is reported at the sequence
  // stored in the entry, which is then itself unauthenticated.
  if (!AuditLog::verify_entries(key, walk.chain, entry.mac_input, entry.tag)) {
    walk.break_at = entry.sequence;
    return false;
  }
  // The first entry may carry any sequence, because numbering continues across rotations; it
  // becomes the base for the rest of the segment.
  if (walk.count == 0) {
    walk.first = entry.sequence;
  } else {
    // With first 5 and count 3 the next entry must be 8. After sequence UINT64_MAX the sum is 0,
    // which is refused, so numbering cannot restart within a segment.
    std::uint64_t expected = walk.first + walk.count;  // wraps to 0 past the maximum
    if (expected == 0 || entry.sequence != expected) {
      walk.break_at = entry.sequence;
      return false;
    }
  }
  walk.chain = entry.tag;
  ++walk.count;
  return true;
}

}  // namespace

Result<bool, IoError> AuditSegmentReader::read_at(std::uint64_t offset, std::span<std::uint8_t> dest) {
  // Written with subtractions so that a huge offset cannot overflow, each one guarded by the test
  // before it. For a window of 100 bytes starting at 64, offset 150 lies 86 bytes in, so 14 bytes
  // are served from memory and 15 force a new read.
  const bool held = offset >= window_start_ && offset - window_start_ <= window_.size() &&
                    dest.size() <= window_.size() - (offset - window_start_);
  if (!held) {
    const std::uint64_t left = offset < file_size_ ? file_size_ - offset : 0;
    // Reads ahead up to the read window or the end of the file, but never less than `dest`, so the
    // copy below always has enough bytes.
    window_.resize(std::max(dest.size(), static_cast<std::size_t>(std::min<std::uint64_t>(kReadWindow, left))));
    if (!ORV_TRY(read_exact_at_or_end(fd_, offset, window_))) {
      // The file is shorter than the walk took it to be: only `dest` decides.
      window_.clear();
      return read_exact_at_or_end(fd_, offset, dest);
    }
    window_start_ = offset;
  }
  std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(offset - window_start_), dest.size(),
              dest.begin());
  return true;
}

Result<std::optional<AuditEntryRecord>, StorageError> AuditLog::read_entries(
    AuditSegmentReader& reader, std::uint64_t offset, std::uint64_t file_size) {
  using None = std::optional<AuditEntryRecord>;
  // Needs room for magic and length, 8 bytes. The first test also protects the subtraction from
  // wrapping.
  if (offset > file_size || file_size - offset < 8) return None();
  std::uint8_t head[8];
  if (!ORV_TRY(reader.read_at(offset, head))) return None();
  if (load_u32_le(head) != kAuditEntryMagic) return None();
  std::uint32_t length = load_u32_le(head + 4);
  if (length < kAuditEntryBaseLength || length > kMaxEntryLength) return None();
  // `length` excludes the magic, hence the 4. Passing this guarantees that the returned `end` does
  // not exceed `file_size`.
  if (file_size - offset - 4 < length) return None();

  // `rest` starts after the length field: timestamp at 0, sequence at 8, kind at 16, detail length
  // at 18, detail at 20, then the tag.
  std::vector<std::uint8_t> rest(length - 4);
  if (!ORV_TRY(reader.read_at(offset + 8, rest))) return None();
  std::uint16_t kind = load_u16_le(rest.data() + 16);
  std::uint16_t detail_len = load_u16_le(rest.data() + 18);
  // The two stored lengths must agree; this is what makes `covered` below equal 20 + detail_len
  // and keeps the detail from running into the tag.
  if (!is_audit_event_kind(kind) || length != kAuditEntryBaseLength + detail_len) return None();

  AuditEntryRecord entry;
  entry.timestamp_ns = load_u64_le(rest.data() + 0);
  entry.sequence = load_u64_le(rest.data() + 8);
  entry.kind = kind;
  const std::size_t covered = rest.size() - kAuditTagSize;  // 20 + detail_len
  entry.detail.assign(rest.begin() + 20, rest.begin() + static_cast<std::ptrdiff_t>(covered));
  // The MAC input begins at the length field; the magic is left out, and the tag cannot cover
  // itself.
  entry.mac_input.assign(head + 4, head + 8);
  entry.mac_input.insert(entry.mac_input.end(), rest.begin(),
                         rest.begin() + static_cast<std::ptrdiff_t>(covered));
  std::copy(rest.begin() + static_cast<std::ptrdiff_t>(covered), rest.end(), entry.tag.begin());
  // An entry with 5 detail bytes at offset 64 has length 61 if the tag is 32 bytes, so the next
  // entry starts at 64 + 4 + 61 = 129.
  entry.end = offset + 4 + length;
  return None(std::move(entry));
}

bool AuditLog::verify_entries(KeyView audit_key, const MacTag& chain,
                              std::span<const std::uint8_t> mac_input,
                              std::span<const std::uint8_t> stored_tag) noexcept {
  // `first<kAuditTagSize>()` below requires at least that many bytes, so another size has to be
  // turned away first.
  if (stored_tag.size() != kAuditTagSize) return false;
  MacTag expected = audit_entry_tag(audit_key, chain, mac_input);
  return constant_time_eq32(expected, stored_tag.first<kAuditTagSize>());
}

Result<std::optional<std::uint64_t>, StorageError> find_next_entry_magic(int fd,
                                                                          std::uint64_t from,
                                                                          std::uint64_t file_size) {
  std::vector<std::uint8_t> window(kSearchWindow);
  std::uint64_t start = from;
  while (start < file_size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kSearchWindow, file_size - start));
    // Fewer than 4 bytes cannot hold a magic. This also ends the loop: the overlap always leaves a
    // 3-byte remainder at the end of the file.
    if (n < 4 || !ORV_TRY(read_exact_at_or_end(fd, start, std::span(window).first(n)))) break;
    for (std::size_t i = 0; i + 4 <= n; ++i)
      if (load_u32_le(window.data() + i) == kAuditEntryMagic)
        return std::optional<std::uint64_t>(start + i);
    // For a search from 0, a magic at 8190 does not fit in the first window; the second starts at
    // 8189 and finds it at index 1.
    start += n - 3;  // a magic split across two windows is seen in the next one
  }
  return std::optional<std::uint64_t>();
}

Result<bool, StorageError> is_torn_append(int fd, std::uint64_t offset, std::uint64_t file_size) {
  if (offset >= file_size || file_size - offset < 4) return true;
  // The fields an entry starts with: magic, length, timestamp, sequence, kind,
  // detail length (28 bytes).
  std::uint8_t head[28];
  // The tail may end inside these fields, so only the bytes present are read, and each check below
  // runs only when its field is complete.
  const auto present = static_cast<std::size_t>(std::min<std::uint64_t>(file_size - offset, sizeof head));
  if (!ORV_TRY(read_exact_at_or_end(fd, offset, std::span(head, present)))) return false;
  if (load_u32_le(head) != kAuditEntryMagic) return false;
  if (present < 8) return true;
  const std::uint32_t length = load_u32_le(head + 4);
  if (length < kAuditEntryBaseLength || length > kMaxEntryLength) return false;
  // An append cut short cannot leave all of its bytes. A length of 61 with 40 bytes left gives 36
  // < 61 and may be torn; with 65 bytes left the entry is complete, so its rejection means damage.
  if (file_size - offset - 4 >= length) return false;  // the whole entry is there
  // The kind occupies bytes 24 and 25, so 26 bytes must be present before it can be judged.
  if (present >= 26 && !is_audit_event_kind(load_u16_le(head + 24))) return false;
  if (present == sizeof head && length != kAuditEntryBaseLength + load_u16_le(head + 26)) return false;
  return true;
}

Result<AuditSegmentReport, StorageError> AuditLog::verify_segment_entries(int fd,
                                                                          std::uint64_t file_size,
                                                                          const AuditHeader& header,
                                                                          KeyView audit_key) {
  Walk walk;
  walk.chain = header.chain_start();
  AuditSegmentReader reader(fd, file_size);
  std::uint64_t offset = kAuditHeaderSize;
  while (offset < file_size) {
    auto entry = ORV_TRY(read_entries(reader, offset, file_size));
    // A torn tail ends the walk without a break, so the chain still counts as valid; anything else
    // unreadable is a break.
    if (!entry) {
      // Damage followed by entries, or at the end anything but a torn append.
      if (ORV_TRY(entries_follow(reader, offset + 1, file_size)) ||
          !ORV_TRY(is_torn_append(fd, offset, file_size))) {
        // No sequence can be read from the damaged bytes, so the break is placed just after the
        // last accepted entry: with first 5 and count 3, at 8. Without an accepted entry 1 is
        // reported, and UINT64_MAX is not stepped past.
        if (walk.count == 0) {
          walk.break_at = 1;
        } else {
          std::uint64_t last = walk.first + walk.count - 1;
          walk.break_at = last == UINT64_MAX ? last : last + 1;
        }
      }
      break;
    }
    if (!accept(walk, audit_key, *entry)) break;
    offset = entry->end;
  }

  AuditSegmentReport report;
  report.chain_break_at = walk.break_at;
  report.chain_valid = !walk.break_at.has_value();
  report.entries_verified = walk.count;
  report.header_count = header.entry_count;
  if (walk.count > 0) {
    report.first_sequence = walk.first;
    report.last_sequence = walk.first + walk.count - 1;
  }
  report.header = header;
  // For a segment without accepted entries this is still the header's chain start.
  report.final_tip = walk.chain;
  return report;
}

Result<AuditHeader, StorageError> AuditLog::read_segment_header(int fd) {
  std::array<std::uint8_t, kAuditHeaderSize> bytes{};
  ORV_CHECK(read_exact_at(fd, 0, bytes));
  AuditHeader header = decode_audit_header(bytes);
  // The magic comes first, so a file that is not a segment is not reported as having an
  // unsupported version.
  if (header.magic != kAuditHeaderMagic)
    return std::unexpected(StorageError(StorageError::InvalidMagic{kAuditHeaderMagic, header.magic}));
  if (header.version != kAuditVersionLegacy && header.version != kAuditVersionCurrent)
    return std::unexpected(StorageError(StorageError::UnsupportedVersion{header.version}));
  return header;
}

Result<AuditHeader, StorageError> AuditLog::read_named_segment_header(int fd, const std::string& path) {
  auto measured = file_length(fd);
  if (!measured) return std::unexpected(StorageError(naming_file(std::move(measured.error()), "cannot read", path)));
  const std::uint64_t length = *measured;
  // Checked before reading the header, so that a truncated file is reported as damage with its
  // size and not as a failed read.
  if (length < kAuditHeaderSize) {
    return std::unexpected(audit_invalid_data(fmt::format(
        "the audit log {} is damaged: it is {} bytes, shorter than its {}-byte header", path, length, kAuditHeaderSize)));
  }
  auto header = read_segment_header(fd);
  if (header) return header;
  if (const auto* io = header.error().get_if<StorageError::Io>())
    return std::unexpected(StorageError(naming_file(io->error, "cannot read", path)));
  // An unsupported version is passed on unchanged: it does not mean damage, and callers can still
  // tell the error type.
  if (!header.error().is<StorageError::InvalidMagic>()) return header;
  return std::unexpected(
      audit_invalid_data(fmt::format("the audit log {} is damaged: {}", path, header.error().message())));
}

Result<AuditSegmentReport, StorageError> AuditLog::verify_segment(const std::string& path,
                                                                  KeyView audit_key) {
  auto opened = open_regular_file(path, false);
  if (!opened) return std::unexpected(StorageError(naming_file(std::move(opened.error()), "cannot open", path)));
  const AuditHeader header = ORV_TRY(read_named_segment_header(opened->get(), path));
  // The size is fixed here; entries appended to the file later are not walked.
  const std::uint64_t size = ORV_TRY(file_length(opened->get()));
  return verify_segment_entries(opened->get(), size, header, audit_key);
}

Result<void, StorageError> AuditLog::verify(const std::string& log_path) {
  if (ORV_TRY(path_exists(audit_rotation_work_path(log_path))))
    return std::unexpected(audit_invalid_data(
        "audit rotation recovery is pending; reopen the database before verification"));
  if (ORV_TRY(path_exists(audit_upgrade_image_path(log_path))))
    return std::unexpected(audit_invalid_data(
        "audit upgrade recovery is pending; reopen the database before verification"));
  return {};
}

Result<AuditSegmentReport, StorageError> AuditLog::verify_live_segment() const {
  if (!writer_)
    return std::unexpected(audit_not_enabled());
  // Held through the walk and the comparison, so that no append or rotation changes the file or
  // the writer's counters between them.
  std::lock_guard guard(writer_->lock);
  ORV_CHECK(verify(writer_->path));
  AuditSegmentReport report = ORV_TRY(verify_segment(writer_->path, writer_->audit_key.span()));
  // The writer knows how many entries the live segment holds and the tag of
  // its last: a chain that verifies but stops short of them, or ends on
  // another tag, lost its last entries (a cut at an entry boundary).
  if (report.chain_valid && report.entries_verified <= writer_->segment_entries &&
      (report.entries_verified < writer_->segment_entries ||
       !constant_time_eq32(report.final_tip, writer_->chain_tip))) {
    // With last_sequence 12 and 5 entries the segment starts at 8; if 3 verified, the first
    // missing one is 11. With no entries this gives 13, the next sequence to be written.
    const std::uint64_t first = writer_->last_sequence - writer_->segment_entries + 1;
    // The first entry missing, else the last one (or, with none, the next).
    const std::uint64_t missing = report.entries_verified < writer_->segment_entries
                                      ? first + report.entries_verified
                                      : writer_->segment_entries == 0 ? first
                                                                      : writer_->last_sequence;
    // Only the verdict changes; the count, last sequence and tip in the report still describe what
    // was read from the file.
    report.chain_break_at = missing;
    report.chain_valid = false;
  }
  return report;
}

}  // namespace orvanta
