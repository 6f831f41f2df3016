// FileHeader: the first 512 bytes of a database file, with both commit slots.
//
// Layer: io. Pure codec, plus require_authenticated, which reads and may write
// one byte through a PageIo.
//
// File header (512 bytes at offset 0, little-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic 0x5E1F0A2B
//        4     4  format_version 1
//        8     4  page_slot_size 8208 (one encrypted page slot on disk)
//       12     4  page_body_size 8160 (one decrypted page body)
//       16     2  reserved, 1
//       18     2  reserved, 1
//       20     1  selector: bit 0 index of the active commit slot; bit 1 a
//                 commit is in progress; other bits 0
//       21     1  flags: bit 0 authenticated (V1) commit slots required;
//                 other bits 0. Only ever goes from 0 to 1.
//       22     2  reserved, 0 (not checked when read)
//       24     8  file_id: shared with the key file and the audit log
//       32   240  commit slot 0 (commit_slot.h)
//      272   240  commit slot 1
//
// Page n's encrypted slot follows at 512 + n * 8208 (page_io.h). A new file has
// selector 0 and flags 1. Nothing here caches the header: each caller reads
// the 512 bytes itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/storage_error.h"
#include "io/commit_slot.h"

namespace orvanta {

class PageIo;

struct FileHeader {
  static constexpr std::size_t kSize = 512;
  static constexpr std::uint32_t kMagic = 0x5E1F0A2B;
  static constexpr std::uint32_t kFormatVersion = 1;
  static constexpr std::uint32_t kPageSlotSize = 8208;
  static constexpr std::uint32_t kPageBodySize = 8160;
  static constexpr std::uint64_t kSelectorOffset = 20;
  static constexpr std::uint64_t kFlagsOffset = 21;
  static constexpr std::uint8_t kActiveSlotBit = 0x01;         // in selector
  static constexpr std::uint8_t kCommitInProgressBit = 0x02;   // in selector
  static constexpr std::uint8_t kAuthenticatedSlotsFlag = 0x01;  // in flags

  using Bytes = std::array<std::uint8_t, kSize>;

  // Byte offset of commit slot `index` (0 or 1).
  static constexpr std::uint64_t slot_offset(std::size_t index) noexcept {
    return 32 + CommitSlot::kSize * index;
  }

  std::uint8_t selector = 0;
  std::uint8_t flags = 0;
  std::uint64_t file_id = 0;
  std::array<CommitSlot, 2> slots;

  // Checks magic (InvalidMagic), version (UnsupportedVersion), then the page
  // sizes and the two reserved u16 (DatabaseCorrupted), and decodes both slots.
  static Result<FileHeader, StorageError> parse(std::span<const std::uint8_t, kSize> bytes);
  // The fixed fields, selector, flags, file_id and both slots encoded.
  Bytes serialize() const;

  // Both slots are intact, authenticated empty slots as a new file gets them
  // before its first commit: checksum valid, txn_id 0, no pages, tables,
  // entries or digest. A commit always leaves a slot with txn_id 1 or more,
  // so a file that held a committed state at any time never shows this.
  bool never_committed() const;

  // Whether the file requires authenticated slots, after making it so when
  // both slots are already valid authenticated slots (flags bit 0 written as
  // one byte at offset 21, then synced). Reads the header through `io`.
  static Result<bool, StorageError> require_authenticated(PageIo& io, CommitSlot::MacKey mac_key);
};

}  // namespace orvanta
