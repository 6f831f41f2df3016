// The audit log's on-disk format: file names, segment header, entry layout,
// event kinds and the tag chain. Shared by the writer, the reader and
// rotation; nothing here touches a file.
//
// Layer: core. Uses the crypto layer's HMAC-SHA256.
//
// A log is a live segment plus rotated generations. All names are formed from
// the database path D:
//   D + ".orvanta-audit"          live log, generation 0
//   live + "." + n                rotated generation n (1 is the newest; plain
//                                 decimal, no sign, no leading zeros)
//   live + ".rotation-work"       rotation work directory
//   live + ".upgrade"             image of an in-progress version upgrade
//
// Each segment is a 64-byte header followed by entries; little-endian.
//
// Segment header (AuditHeader):
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic 0x41554454 (bytes "TDUA")
//        4     4  version: 1 (legacy) or 2 (current)
//        8     8  file_id of the database the log belongs to
//       16     8  created_ns: segment creation, ns since the Unix epoch
//       24     8  entry_count: entries in this segment; advisory, rewritten
//                 after each append without a sync, covered by no tag
//       32    32  predecessor_seed: tag(0) of a version-2 segment (zero for a
//                 log's first segment, the previous segment's last tag after a
//                 rotation); zero in version 1
//
// Entry (AuditEntry), 60 + d bytes, 0 <= d <= 65535:
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic 0x454E5452 (bytes "RTNE")
//        4     4  length = 56 + d: bytes after the magic, this field included
//        8     8  timestamp_ns: append time, ns since the Unix epoch (0 when
//                 the clock is before it)
//       16     8  sequence: previous entry's + 1 across all segments; 1 first
//       24     2  kind: AuditEvent, 1 to 8
//       26     2  detail_len = d
//       28     d  detail: event-specific bytes
//   28 + d    32  tag = HMAC-SHA256(audit key, tag(i-1) || bytes 4 .. 28+d)
//
// The bytes from the length field through the last detail byte are the
// entry's MAC input. tag(0) is the predecessor_seed (version 2) or 32 zeros
// (version 1); the last tag of a segment is its tip, and a version-2
// successor starts from that tip, so the generations form one chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::uint32_t kAuditHeaderMagic = 0x41554454;
inline constexpr std::uint32_t kAuditEntryMagic = 0x454E5452;
inline constexpr std::size_t kAuditHeaderSize = 64;
inline constexpr std::uint64_t kAuditEntryCountOffset = 24;
// magic + length + timestamp + sequence + kind + detail_len
inline constexpr std::size_t kAuditEntryPrefixSize = 28;
inline constexpr std::size_t kAuditTagSize = 32;
// The length field of an entry without detail (everything but the magic).
inline constexpr std::uint32_t kAuditEntryBaseLength = 56;
inline constexpr std::size_t kAuditMaxDetail = 65535;
inline constexpr std::uint32_t kAuditVersionLegacy = 1;
inline constexpr std::uint32_t kAuditVersionCurrent = 2;

enum class AuditEvent : std::uint16_t {
  DatabaseCreated = 1,
  DatabaseOpened = 2,
  DatabaseClosed = 3,
  PassphraseChanged = 4,
  KeyBackupExported = 5,
  BackupCreated = 6,
  CompactionPerformed = 7,
  IntegrityCheckPerformed = 8,
};

// True for the kinds readers accept (1 to 8).
bool is_audit_event_kind(std::uint16_t kind) noexcept;
// The display text of a kind ("Database created"); empty for an unknown kind.
std::string_view audit_event_name(std::uint16_t kind) noexcept;

struct AuditHeader {
  std::uint32_t magic = kAuditHeaderMagic;
  std::uint32_t version = kAuditVersionCurrent;
  std::uint64_t file_id = 0;
  std::uint64_t created_ns = 0;
  std::uint64_t entry_count = 0;  // advisory, not authenticated
  MacTag predecessor_seed{};

  // The chain value before the segment's first entry.
  MacTag chain_start() const noexcept;
};

std::array<std::uint8_t, kAuditHeaderSize> encode_audit_header(const AuditHeader& header) noexcept;
// Decodes the fields without judging them (callers check magic and version).
AuditHeader decode_audit_header(std::span<const std::uint8_t, kAuditHeaderSize> bytes) noexcept;

// The MAC input of an entry: length through the last detail byte. The detail
// must be at most kAuditMaxDetail bytes.
std::vector<std::uint8_t> audit_mac_input(std::uint64_t timestamp_ns, std::uint64_t sequence,
                                          std::uint16_t kind,
                                          std::span<const std::uint8_t> detail);
// HMAC-SHA256(audit key, chain || mac_input).
MacTag audit_entry_tag(KeyView audit_key, const MacTag& chain,
                       std::span<const std::uint8_t> mac_input) noexcept;

std::string audit_log_path(const std::string& database_path);
std::string audit_rotation_work_path(const std::string& log_path);
std::string audit_upgrade_image_path(const std::string& log_path);
// Generation 0 is the live log itself.
std::string audit_generation_path(const std::string& log_path, std::uint32_t generation);
// Where generation g waits inside the work directory during a rotation.
std::string rotation_staging_path(const std::string& work_path, std::uint32_t generation);

// Wall-clock nanoseconds since the Unix epoch (seconds * 1e9 + ns, wrapping);
// 0 when the clock is before the epoch.
std::uint64_t audit_now_ns() noexcept;

}  // namespace orvanta
