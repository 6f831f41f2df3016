/*
 * Turns the 512 header bytes into a FileHeader and back, and switches on the flag that makes
 * authenticated slots mandatory. Parsing checks the fixed fields, then hands each 240-byte slot to
 * CommitSlot::decode, which cannot fail, so a parsed header may still hold damaged slots until
 * their checksum and tag are verified. Reader and writer walk the fields in the same order, so a
 * layout change has to be made in both.
 */
#include "io/file_header.h"

#include "common/byte_cursor.h"
#include "io/page_io.h"

namespace orvanta {
namespace {

constexpr std::uint16_t kReservedValue = 1;  // both u16 at 16 and 18

std::span<const std::uint8_t, CommitSlot::kSize> slot_bytes(
    std::span<const std::uint8_t, FileHeader::kSize> header, std::size_t index) {
  return header.subspan(FileHeader::slot_offset(index)).first<CommitSlot::kSize>();
}

// A slot that a file requiring authenticated slots may hold.
bool valid_authenticated(const CommitSlot& s, CommitSlot::MacKey mac_key) {
  return s.format == SlotFormat::Authenticated && s.merkle_scheme != MerkleScheme::Unrecognised &&
         s.verify_checksum() && s.verify_mac(mac_key);
}

// The checksum ends at byte 75, so only the comparisons here cover merkle_root and the directory.
// key_check and mac_context are not compared and may hold any value.
bool unused_slot(const CommitSlot& s) {
  constexpr std::array<std::uint8_t, 28> kNoDigest{};
  return s.format == SlotFormat::Authenticated && s.verify_checksum() && s.txn_id == 0 &&
         s.root == 0 && s.tree_depth == 0 && s.entry_count == 0 &&
         s.named_table_root == CommitSlot::kNoPage && s.total_pages == 0 &&
         s.high_water_mark == 0 && s.pending_free_head == CommitSlot::kNoPage &&
         s.merkle_root == kNoDigest && s.directory.empty();
}

// The fields before the slots end where slot 0 begins; the slots fill the rest.
static_assert(FileHeader::slot_offset(0) == 32 && FileHeader::slot_offset(2) == FileHeader::kSize);

}  // namespace

Result<FileHeader, StorageError> FileHeader::parse(std::span<const std::uint8_t, kSize> bytes) {
  ByteReader r(bytes);
  const std::uint32_t magic = r.u32();
  const std::uint32_t version = r.u32();
  const std::uint32_t slot_size = r.u32();
  const std::uint32_t body_size = r.u32();
  const std::uint16_t reserved_a = r.u16();
  const std::uint16_t reserved_b = r.u16();
  FileHeader h;
  h.selector = r.u8();
  h.flags = r.u8();
  r.skip(2);  // reserved, not checked
  h.file_id = r.u64();

  // Magic comes before version, so a foreign file is reported as such whatever its other fields
  // hold.
  if (magic != kMagic) return std::unexpected(StorageError::InvalidMagic{kMagic, magic});
  if (version != kFormatVersion) return std::unexpected(StorageError::UnsupportedVersion{version});
  if (slot_size != kPageSlotSize || body_size != kPageBodySize || reserved_a != kReservedValue ||
      reserved_b != kReservedValue)
    return std::unexpected(StorageError::DatabaseCorrupted{});
  h.slots[0] = CommitSlot::decode(slot_bytes(bytes, 0));
  h.slots[1] = CommitSlot::decode(slot_bytes(bytes, 1));
  return h;
}

FileHeader::Bytes FileHeader::serialize() const {
  Bytes out{};
  ByteWriter w(out);
  w.u32(kMagic);
  w.u32(kFormatVersion);
  w.u32(kPageSlotSize);
  w.u32(kPageBodySize);
  w.u16(kReservedValue);
  w.u16(kReservedValue);
  w.u8(selector);
  w.u8(flags);
  w.skip(2);  // reserved, 0
  w.u64(file_id);
  for (const CommitSlot& slot : slots) w.bytes(slot.encode());
  return out;
}

bool FileHeader::never_committed() const {
  return unused_slot(slots[0]) && unused_slot(slots[1]);
}

Result<bool, StorageError> FileHeader::require_authenticated(PageIo& io,
                                                             CommitSlot::MacKey mac_key) {
  Bytes bytes{};
  ORV_CHECK(io.read_at(0, bytes));
  FileHeader h = ORV_TRY(parse(bytes));
  if (h.flags & kAuthenticatedSlotsFlag) return true;
  // Both slots must pass: a single legacy slot, say one with 7 directory entries, leaves the flag
  // clear and the answer false.
  if (!valid_authenticated(h.slots[0], mac_key) || !valid_authenticated(h.slots[1], mac_key))
    return false;
  const std::uint8_t flags = h.flags | kAuthenticatedSlotsFlag;
  // Writing the one byte leaves the selector at offset 20 and both slots untouched.
  ORV_CHECK(io.write_at(kFlagsOffset, std::span<const std::uint8_t>(&flags, 1)));
  // Synced before true is returned, so a caller never relies on a flag that a crash could still
  // lose.
  ORV_CHECK(io.sync());
  return true;
}

}  // namespace orvanta
