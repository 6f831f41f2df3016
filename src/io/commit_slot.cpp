#include "io/commit_slot.h"

#include <openssl/crypto.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "crypto/keyed_mac.h"

namespace orvanta {
namespace {

// Field offsets within a slot.
constexpr std::size_t kTxnId = 0;
constexpr std::size_t kRoot = 8;
constexpr std::size_t kTreeDepth = 12;
constexpr std::size_t kMerkleScheme = 14;
constexpr std::size_t kEntryCount = 16;
constexpr std::size_t kNamedTableRoot = 24;
constexpr std::size_t kTotalPages = 28;
constexpr std::size_t kHighWaterMark = 32;
constexpr std::size_t kPendingFreeHead = 36;
constexpr std::size_t kMacContext = 40;
constexpr std::size_t kKeyCheck = 44;
constexpr std::size_t kChecksum = 76;  // also the length the checksum covers
constexpr std::size_t kMerkleRoot = 84;
constexpr std::size_t kTableCount = 112;
constexpr std::size_t kDirectory = 114;
constexpr std::size_t kEntrySize = 18;
constexpr std::size_t kMarker = 222;
constexpr std::size_t kTag = 224;  // also the length the tag covers

constexpr std::uint16_t kUnrecognisedSchemeOnDisk = 0xFFFF;

// Domain separation of the slot MAC from every other HMAC under mac_key.
constexpr std::string_view kSlotMacLabel = "orvanta.slot.mac.v1";
static_assert(kSlotMacLabel.size() == 19);

static_assert(kDirectory + CommitSlot::kMaxLegacyEntries * kEntrySize == CommitSlot::kSize);
static_assert(kDirectory + CommitSlot::kMaxAuthenticatedEntries * kEntrySize == kMarker);
static_assert(kTag + CommitSlot::kTagSize == CommitSlot::kSize);

SlotFormat format_of(const std::uint8_t* p) {
  std::uint16_t count = load_u16_le(p + kTableCount);
  if (count > CommitSlot::kMaxLegacyEntries) return SlotFormat::Unrecognised;
  if (count == CommitSlot::kMaxLegacyEntries) return SlotFormat::Legacy;
  std::uint16_t marker = load_u16_le(p + kMarker);
  if (marker == 0) return SlotFormat::Legacy;
  if (marker == CommitSlot::kExtensionMarker) return SlotFormat::Authenticated;
  return SlotFormat::Unrecognised;
}

MerkleScheme scheme_of(std::uint16_t stored) {
  if (stored == 0) return MerkleScheme::None;
  if (stored == 1) return MerkleScheme::Maintained;
  return MerkleScheme::Unrecognised;
}

std::uint16_t stored_scheme(MerkleScheme s) {
  switch (s) {
    case MerkleScheme::None: return 0;
    case MerkleScheme::Maintained: return 1;
    case MerkleScheme::Unrecognised: break;
  }
  return kUnrecognisedSchemeOnDisk;
}

NamedTableEntry decode_entry(const std::uint8_t* p) {
  return NamedTableEntry{load_u64_le(p + 4), load_u32_le(p), load_u32_le(p + 12),
                         load_u16_le(p + 16)};
}

void encode_entry(std::uint8_t* p, const NamedTableEntry& e, bool keep_mark) {
  store_u32_le(p, e.name_hash);
  store_u64_le(p + 4, keep_mark ? e.entry_count : e.entry_count & ~NamedTableEntry::kStaleMark);
  store_u32_le(p + 12, e.root);
  store_u16_le(p + 16, e.depth);
}

std::uint64_t checksum_of(const std::uint8_t* p) { return XXH64(p, kChecksum, 0); }

bool recognised(const CommitSlot& s) {
  return s.format != SlotFormat::Unrecognised && s.merkle_scheme != MerkleScheme::Unrecognised;
}

}  // namespace

CommitSlot CommitSlot::decode(std::span<const std::uint8_t, kSize> bytes) {
  const std::uint8_t* p = bytes.data();
  CommitSlot s;
  s.txn_id = load_u64_le(p + kTxnId);
  s.root = load_u32_le(p + kRoot);
  s.tree_depth = load_u16_le(p + kTreeDepth);
  s.merkle_scheme = scheme_of(load_u16_le(p + kMerkleScheme));
  s.entry_count = load_u64_le(p + kEntryCount);
  s.named_table_root = load_u32_le(p + kNamedTableRoot);
  s.total_pages = load_u32_le(p + kTotalPages);
  s.high_water_mark = load_u32_le(p + kHighWaterMark);
  s.pending_free_head = load_u32_le(p + kPendingFreeHead);
  s.mac_context = load_u32_le(p + kMacContext);
  std::memcpy(s.key_check.data(), p + kKeyCheck, s.key_check.size());
  s.checksum = load_u64_le(p + kChecksum);
  std::memcpy(s.merkle_root.data(), p + kMerkleRoot, s.merkle_root.size());
  s.format = format_of(p);
  std::size_t cap = s.format == SlotFormat::Legacy ? kMaxLegacyEntries : kMaxAuthenticatedEntries;
  std::size_t count = std::min<std::size_t>(load_u16_le(p + kTableCount), cap);
  s.directory.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    s.directory.push_back(decode_entry(p + kDirectory + i * kEntrySize));
  if (s.format == SlotFormat::Authenticated) std::memcpy(s.slot_mac.data(), p + kTag, kTagSize);
  return s;
}

CommitSlot::Bytes CommitSlot::encode() const {
  Bytes out{};
  std::uint8_t* p = out.data();
  store_u64_le(p + kTxnId, txn_id);
  store_u32_le(p + kRoot, root);
  store_u16_le(p + kTreeDepth, tree_depth);
  store_u16_le(p + kMerkleScheme, stored_scheme(merkle_scheme));
  store_u64_le(p + kEntryCount, entry_count);
  store_u32_le(p + kNamedTableRoot, named_table_root);
  store_u32_le(p + kTotalPages, total_pages);
  store_u32_le(p + kHighWaterMark, high_water_mark);
  store_u32_le(p + kPendingFreeHead, pending_free_head);
  store_u32_le(p + kMacContext, mac_context);
  std::memcpy(p + kKeyCheck, key_check.data(), key_check.size());
  store_u64_le(p + kChecksum, checksum_of(p));
  std::memcpy(p + kMerkleRoot, merkle_root.data(), merkle_root.size());

  const bool legacy = format == SlotFormat::Legacy;
  const bool authenticated = format == SlotFormat::Authenticated;
  std::size_t count =
      std::min(directory.size(), legacy ? kMaxLegacyEntries : kMaxAuthenticatedEntries);
  store_u16_le(p + kTableCount, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    encode_entry(p + kDirectory + i * kEntrySize, directory[i], authenticated);
  if (authenticated) {
    store_u16_le(p + kMarker, kExtensionMarker);
    std::memcpy(p + kTag, slot_mac.data(), kTagSize);
  }
  return out;
}

bool CommitSlot::verify_checksum() const {
  if (!recognised(*this)) return false;
  Bytes bytes = encode();
  return checksum_of(bytes.data()) == checksum;
}

void CommitSlot::seal(MacKey mac_key) {
  slot_mac.fill(0);
  if (directory.size() > kMaxAuthenticatedEntries) {
    format = SlotFormat::Legacy;
  } else {
    format = SlotFormat::Authenticated;
    auto mac = compute_slot_mac(mac_key, encode());
    std::memcpy(slot_mac.data(), mac.data(), kTagSize);
  }
  Bytes bytes = encode();
  checksum = load_u64_le(bytes.data() + kChecksum);
}

bool CommitSlot::verify_mac(MacKey mac_key) const {
  if (!recognised(*this)) return false;
  if (format == SlotFormat::Legacy) return true;
  auto mac = compute_slot_mac(mac_key, encode());
  return CRYPTO_memcmp(mac.data(), slot_mac.data(), kTagSize) == 0;
}

std::array<std::uint8_t, 32> compute_slot_mac(
    CommitSlot::MacKey mac_key, std::span<const std::uint8_t, CommitSlot::kSize> encoded) {
  HmacState state(mac_key);
  state.update(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(kSlotMacLabel.data()), kSlotMacLabel.size()));
  state.update(encoded.first<kTag>());
  return state.finish();
}

}  // namespace orvanta
