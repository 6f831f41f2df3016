/*
 * Converts a commit slot between its fixed-size byte image and a CommitSlot, and checks or renews
 * the two values that protect it, an xxh64 checksum and a truncated HMAC. Decoding only
 * classifies: content it cannot interpret is marked Unrecognised, and both verify methods then
 * refuse it. They re-encode the decoded fields rather than keep the original bytes, so decode and
 * encode must stay exact mirrors for recognised slots. seal picks the format from the directory
 * size and refreshes both values, so it has to follow the last field change.
 */
#include "io/commit_slot.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/byte_cursor.h"
#include "common/endian.h"
#include "crypto/keyed_mac.h"
#include "page/xxh64.h"

namespace orvanta {
namespace {

// Offsets that the codec seeks to or checks against; every other field is
// written and read in table order (commit_slot.h).
constexpr std::size_t kChecksummed = 76;  // the checksum covers bytes 0..75 and lies at 76
constexpr std::size_t kDirectory = 114;
constexpr std::size_t kEntrySize = 18;
constexpr std::size_t kMarker = 222;
constexpr std::size_t kTag = 224;  // also the length the tag covers

// Any value above 1 would do for scheme_of, which reads it back as Unrecognised.
constexpr std::uint16_t kUnrecognisedSchemeOnDisk = 0xFFFF;

// Domain separation of the slot MAC from every other HMAC under mac_key.
constexpr std::string_view kSlotMacLabel = "orvanta.slot.mac.v1";
static_assert(kSlotMacLabel.size() == 19);

static_assert(kDirectory + CommitSlot::kMaxLegacyEntries * kEntrySize == CommitSlot::kSize);
static_assert(kDirectory + CommitSlot::kMaxAuthenticatedEntries * kEntrySize == kMarker);
static_assert(kTag + CommitSlot::kTagSize == CommitSlot::kSize);

// Six entries end at 114 + 6 × 18 = 222, so a seventh lies over the marker and tag. A full legacy
// table is therefore told by its count alone; its bytes at 222 are entry data.
SlotFormat format_of(std::uint16_t table_count, std::uint16_t marker) {
  if (table_count > CommitSlot::kMaxLegacyEntries) return SlotFormat::Unrecognised;
  if (table_count == CommitSlot::kMaxLegacyEntries) return SlotFormat::Legacy;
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

NamedTableEntry read_entry(ByteReader& r) {
  NamedTableEntry e;
  e.name_hash = r.u32();
  e.entry_count = r.u64();
  e.root = r.u32();
  e.depth = r.u16();
  return e;
}

// Only the authenticated format carries the stale mark; otherwise its bits are cleared from the
// count.
void write_entry(ByteWriter& w, const NamedTableEntry& e, bool keep_mark) {
  w.u32(e.name_hash);
  w.u64(keep_mark ? e.entry_count : e.entry_count & ~NamedTableEntry::kStaleMark);
  w.u32(e.root);
  w.u16(e.depth);
}

std::uint64_t checksum_of(const std::uint8_t* p) { return xxh64({p, kChecksummed}, 0); }

// Encoding does not preserve unrecognised values (a scheme of 7 comes back as 0xFFFF), so a check
// on re-encoded bytes would be meaningless for them.
bool recognised(const CommitSlot& s) {
  return s.format != SlotFormat::Unrecognised && s.merkle_scheme != MerkleScheme::Unrecognised;
}

}  // namespace

CommitSlot CommitSlot::decode(std::span<const std::uint8_t, kSize> bytes) {
  ByteReader r(bytes);
  CommitSlot s;
  s.txn_id = r.u64();
  s.root = r.u32();
  s.tree_depth = r.u16();
  s.merkle_scheme = scheme_of(r.u16());
  s.entry_count = r.u64();
  s.named_table_root = r.u32();
  s.total_pages = r.u32();
  s.high_water_mark = r.u32();
  s.pending_free_head = r.u32();
  s.mac_context = r.u32();
  r.bytes(s.key_check);
  s.checksum = r.u64();
  r.bytes(s.merkle_root);
  const std::uint16_t table_count = r.u16();
  s.format = format_of(table_count, load_u16_le(bytes.data() + kMarker));
  std::size_t cap = s.format == SlotFormat::Legacy ? kMaxLegacyEntries : kMaxAuthenticatedEntries;
  // The count comes from disk; the cap keeps the reads inside the slot.
  std::size_t count = std::min<std::size_t>(table_count, cap);
  s.directory.reserve(count);
  for (std::size_t i = 0; i < count; ++i) s.directory.push_back(read_entry(r));
  if (s.format == SlotFormat::Authenticated) {
    // Two entries end at 150, so the cursor must skip the unused entries and the marker.
    r.seek(kTag);
    r.bytes(s.slot_mac);
  }
  return s;
}

CommitSlot::Bytes CommitSlot::encode() const {
  Bytes out{};
  ByteWriter w(out);
  w.u64(txn_id);
  w.u32(root);
  w.u16(tree_depth);
  w.u16(stored_scheme(merkle_scheme));
  w.u64(entry_count);
  w.u32(named_table_root);
  w.u32(total_pages);
  w.u32(high_water_mark);
  w.u32(pending_free_head);
  w.u32(mac_context);
  w.bytes(key_check);
  const std::uint64_t fresh_checksum = checksum_of(out.data());  // bytes 0..75, all written
  w.u64(fresh_checksum);
  w.bytes(merkle_root);

  const bool legacy = format == SlotFormat::Legacy;
  const bool authenticated = format == SlotFormat::Authenticated;
  std::size_t count =
      std::min(directory.size(), legacy ? kMaxLegacyEntries : kMaxAuthenticatedEntries);
  w.u16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) write_entry(w, directory[i], authenticated);
  if (authenticated) {
    // The gap after the last entry stays zero from the initialisation of the buffer, and the tag
    // follows the marker at 224.
    w.seek(kMarker);
    w.u16(kExtensionMarker);
    w.bytes(slot_mac);
  }
  return out;
}

bool CommitSlot::verify_checksum() const {
  if (!recognised(*this)) return false;
  Bytes bytes = encode();
  return checksum_of(bytes.data()) == checksum;
}

// The format is set before encode runs, because it decides the entry cap, the stale marks and the
// marker that the MAC covers. A directory too large for the tag falls back to Legacy with a zeroed
// slot_mac.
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
  checksum = load_u64_le(bytes.data() + kChecksummed);
}

// A Legacy slot has no tag, so true there means nothing was compared. The MAC covers a freshly
// computed checksum, not the stored one, which only verify_checksum tests.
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
