#include "io/file_header.h"

#include "common/endian.h"
#include "io/page_io.h"

namespace orvanta {
namespace {

// Field offsets (named ...At so that no class constant can shadow them).
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kSlotSizeAt = 8;
constexpr std::size_t kBodySizeAt = 12;
constexpr std::size_t kReservedAAt = 16;
constexpr std::size_t kReservedBAt = 18;
constexpr std::size_t kFileIdAt = 24;
constexpr std::uint16_t kReservedValue = 1;

std::span<const std::uint8_t, CommitSlot::kSize> slot_bytes(
    std::span<const std::uint8_t, FileHeader::kSize> header, std::size_t index) {
  return header.subspan(FileHeader::slot_offset(index)).first<CommitSlot::kSize>();
}

// A slot that a file requiring authenticated slots may hold.
bool valid_authenticated(const CommitSlot& s, CommitSlot::MacKey mac_key) {
  return s.format == SlotFormat::Authenticated && s.merkle_scheme != MerkleScheme::Unrecognised &&
         s.verify_checksum() && s.verify_mac(mac_key);
}

}  // namespace

Result<FileHeader, StorageError> FileHeader::parse(std::span<const std::uint8_t, kSize> bytes) {
  const std::uint8_t* p = bytes.data();
  std::uint32_t magic = load_u32_le(p + kMagicAt);
  if (magic != kMagic) return std::unexpected(StorageError::InvalidMagic{kMagic, magic});
  std::uint32_t version = load_u32_le(p + kVersionAt);
  if (version != kFormatVersion) return std::unexpected(StorageError::UnsupportedVersion{version});
  if (load_u32_le(p + kSlotSizeAt) != kPageSlotSize ||
      load_u32_le(p + kBodySizeAt) != kPageBodySize ||
      load_u16_le(p + kReservedAAt) != kReservedValue ||
      load_u16_le(p + kReservedBAt) != kReservedValue)
    return std::unexpected(StorageError::DatabaseCorrupted{});
  FileHeader h;
  h.selector = p[kSelectorOffset];
  h.flags = p[kFlagsOffset];
  h.file_id = load_u64_le(p + kFileIdAt);
  h.slots[0] = CommitSlot::decode(slot_bytes(bytes, 0));
  h.slots[1] = CommitSlot::decode(slot_bytes(bytes, 1));
  return h;
}

FileHeader::Bytes FileHeader::serialize() const {
  Bytes out{};
  std::uint8_t* p = out.data();
  store_u32_le(p + kMagicAt, kMagic);
  store_u32_le(p + kVersionAt, kFormatVersion);
  store_u32_le(p + kSlotSizeAt, kPageSlotSize);
  store_u32_le(p + kBodySizeAt, kPageBodySize);
  store_u16_le(p + kReservedAAt, kReservedValue);
  store_u16_le(p + kReservedBAt, kReservedValue);
  p[kSelectorOffset] = selector;
  p[kFlagsOffset] = flags;
  store_u64_le(p + kFileIdAt, file_id);
  for (std::size_t i = 0; i < 2; ++i) {
    CommitSlot::Bytes slot = slots[i].encode();
    std::copy(slot.begin(), slot.end(), out.begin() + static_cast<std::ptrdiff_t>(slot_offset(i)));
  }
  return out;
}

Result<bool, StorageError> FileHeader::require_authenticated(PageIo& io,
                                                             CommitSlot::MacKey mac_key) {
  Bytes bytes{};
  ORV_CHECK(io.read_at(0, bytes));
  FileHeader h = ORV_TRY(parse(bytes));
  if (h.flags & kAuthenticatedSlotsFlag) return true;
  if (!valid_authenticated(h.slots[0], mac_key) || !valid_authenticated(h.slots[1], mac_key))
    return false;
  const std::uint8_t flags = h.flags | kAuthenticatedSlotsFlag;
  ORV_CHECK(io.write_at(kFlagsOffset, std::span<const std::uint8_t>(&flags, 1)));
  ORV_CHECK(io.sync());
  return true;
}

}  // namespace orvanta
