// CommitSlot: one committed state of the database, as kept in either of the
// two 240-byte commit slots of the file header. A commit writes the inactive
// slot and then flips the header's selector byte, so after a crash one slot
// still describes a complete state.
//
// Layer: io. Pure codec; the MAC comes from crypto/keyed_mac.h.
//
// Commit slot (240 bytes, little-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     8  txn_id: transaction that wrote this state
//        8     4  root: root page of the default tree
//       12     2  tree_depth: 1 when the root is a leaf
//       14     2  merkle_scheme: 0 no digests, 1 Merkle digests maintained
//       16     8  entry_count: entries of the default tree
//       24     4  named_table_root: root of the named-table tree, 0xFFFFFFFF none
//       28     4  total_pages: page count recorded for the state
//       32     4  high_water_mark: one past the highest page id ever allocated
//       36     4  pending_free_head: first deferred-free chain page, 0xFFFFFFFF none
//       40     4  mac_context: value that prefixes every page MAC
//       44    32  key_check: key-derived value compared at open
//       76     8  checksum: XXH64, seed 0, of bytes 0..75 (only those)
//       84    28  merkle_root: Merkle digest of the default tree, zero when none
//      112     2  table_count: directory entries that follow
//      114  18*n  named-table directory entries (below)
//
//   Legacy format:        up to 7 entries (114 + 7 * 18 = 240), no tag.
//   Authenticated format: up to 6 entries (ending at 222), then
//      222     2  extension marker 0x5E1F
//      224    16  slot_mac: first 16 bytes of HMAC-SHA256(mac_key,
//                 slot-MAC label || bytes 0..223)
//
//   Told apart on decode: table_count 7, or below 7 with 0 at 222: legacy;
//   below 7 with 0x5E1F at 222: authenticated; anything else: unrecognised.
//   Only the tag protects merkle_root and the directory.
//
// Named-table directory entry (18 bytes):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  name_hash: low 32 bits of XXH64(name, seed 0x7461626C)
//        4     8  entry_count; bit 63 is the entry's stale mark, not part of
//                 the count (the legacy format stores it as 0)
//       12     4  root page of the table's tree
//       16     2  depth of the table's tree
//   Root and depth both 0 stand for no table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvanta {

struct NamedTableEntry {
  std::uint64_t entry_count = 0;  // bit 63: stale mark (kept as read)
  std::uint32_t name_hash = 0;
  std::uint32_t root = 0;
  std::uint16_t depth = 0;

  static constexpr std::uint64_t kStaleMark = std::uint64_t{1} << 63;
  bool operator==(const NamedTableEntry&) const = default;
};

enum class SlotFormat : std::uint8_t { Legacy = 0, Authenticated = 1, Unrecognised = 2 };
enum class MerkleScheme : std::uint8_t { None = 0, Maintained = 1, Unrecognised = 2 };

struct CommitSlot {
  static constexpr std::size_t kSize = 240;
  static constexpr std::size_t kMaxLegacyEntries = 7;
  static constexpr std::size_t kMaxAuthenticatedEntries = 6;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::uint16_t kExtensionMarker = 0x5E1F;
  static constexpr std::uint32_t kNoPage = 0xFFFFFFFF;  // named_table_root / pending_free_head

  using Bytes = std::array<std::uint8_t, kSize>;
  using MacKey = std::span<const std::uint8_t, 32>;

  std::uint64_t txn_id = 0;
  std::uint32_t root = 0;
  std::uint16_t tree_depth = 0;
  MerkleScheme merkle_scheme = MerkleScheme::None;  // stored 0xFFFF when unrecognised
  std::uint64_t entry_count = 0;
  std::uint32_t named_table_root = kNoPage;
  std::uint32_t total_pages = 0;
  std::uint32_t high_water_mark = 0;
  std::uint32_t pending_free_head = kNoPage;
  std::uint32_t mac_context = 0;
  std::array<std::uint8_t, 32> key_check{};
  std::uint64_t checksum = 0;                   // as stored; encode() writes a fresh one
  std::array<std::uint8_t, 28> merkle_root{};  // zero: none
  std::vector<NamedTableEntry> directory;
  SlotFormat format = SlotFormat::Legacy;
  std::array<std::uint8_t, kTagSize> slot_mac{};  // zero unless authenticated

  // Never fails: a damaged slot shows as an unrecognised format or as a
  // failing checksum or tag.
  static CommitSlot decode(std::span<const std::uint8_t, kSize> bytes);
  // The 240 bytes in the slot's format, checksum computed afresh. The
  // directory is cut to the format's capacity; legacy and unrecognised slots
  // store entry counts with the stale mark cleared.
  Bytes encode() const;

  // XXH64 of bytes 0..75 of the encoding equals the stored checksum; false for
  // an unrecognised format or Merkle scheme.
  bool verify_checksum() const;
  // Chooses the format before a commit writes the slot: legacy with a zero tag
  // for more than 6 directory entries, else authenticated with a fresh tag.
  // Also stores the fresh checksum.
  void seal(MacKey mac_key);
  // Unrecognised format or scheme: false; legacy: true (no tag to check);
  // authenticated: the tag over the re-encoding matches, in constant time.
  bool verify_mac(MacKey mac_key) const;

  bool operator==(const CommitSlot&) const = default;
};

// HMAC-SHA256(mac_key, slot-MAC label || bytes 0..223 of `encoded`); the
// slot's tag is its first 16 bytes.
std::array<std::uint8_t, 32> compute_slot_mac(
    CommitSlot::MacKey mac_key, std::span<const std::uint8_t, CommitSlot::kSize> encoded);

}  // namespace orvanta
