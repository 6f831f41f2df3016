// The key-slot file shared by the region key store and the atom key store: a
// pair of authenticated header copies followed by slots of two authenticated
// record copies each. All integers are little-endian.
//
// File layout (exactly 1024 + 1024 x slot_count bytes once repaired):
//
//   OFFSET            SIZE  DESCRIPTION
//        0             512  header copy 0
//      512             512  header copy 1
//   1024 + 1024 x i    512  slot i, record copy 0
//   1536 + 1024 x i    512  slot i, record copy 1
//
// Header copy (KeySlotHeader):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic: 0x52474E53 region store, 0x41544D53 atom store
//        4     4  version, always 1
//        8     8  binding: the database's file_id
//       16     4  slot count
//       20     8  header generation: 1 at creation, +1 at each growth
//       28    32  HMAC-SHA256 over bytes 0..28 under the store MAC key
//       60   452  zero
//
// Record copy (KeySlotRecord):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  state: 0 Free, 1 Live, 2 Tombstone
//        4     8  owner: region or atom id; 0 when not Live
//       12     8  generation
//       20    40  wrapped key (RFC 3394); zero when not Live
//       60    32  HMAC-SHA256 over bytes 0..60 under the store MAC key
//       92   420  zero
//
// The tags cover only their own copy's bytes: what ties a file to its
// database is the binding and the MAC key, which derives from the master key.
// Of two valid copies the one with the higher generation is current (copy 0
// on a tie), so a Live record is always written over the non-current copy and
// an interrupted write leaves the previous state readable.
//
// Layer: core. Pure codec: no file access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/key_wrap.h"
#include "crypto/keyed_mac.h"
#include "crypto/secret_key.h"

namespace orvanta {

inline constexpr std::uint32_t kRegionStoreMagic = 0x52474E53;
inline constexpr std::uint32_t kAtomStoreMagic = 0x41544D53;
inline constexpr std::uint32_t kKeySlotVersion = 1;

inline constexpr std::size_t kKeySlotCopySize = 512;
inline constexpr std::uint64_t kKeySlotHeaderAreaSize = 1024;  // both header copies
inline constexpr std::uint64_t kKeySlotSize = 1024;            // both record copies
inline constexpr std::size_t kHeaderMacCovered = 28;
inline constexpr std::size_t kRecordMacCovered = 60;

// Generations are u64 on disk but stay within the signed 64-bit range in
// which SQL rows record them; a slot that reached this value is never reused.
inline constexpr std::uint64_t kMaxBindingGeneration = 9223372036854775807ULL;
inline constexpr std::uint64_t kMaxU64 = 18446744073709551615ULL;

using KeySlotCopy = std::array<std::uint8_t, kKeySlotCopySize>;
using KeySlotCopyView = std::span<const std::uint8_t, kKeySlotCopySize>;

enum class SlotState : std::uint32_t { Free = 0, Live = 1, Tombstone = 2 };

struct KeySlotHeader {
  std::uint32_t magic = 0;
  std::uint32_t version = kKeySlotVersion;
  std::uint64_t binding = 0;  // file_id of the owning database
  std::uint32_t slot_count = 0;
  std::uint64_t header_generation = 0;  // raised by one at each growth
};

struct KeySlotRecord {
  SlotState state = SlotState::Free;
  std::uint64_t owner = 0;       // region or atom id while Live
  std::uint64_t generation = 0;  // raised by one at each reserve and tombstone
  WrappedKey wrapped_key{};      // all zero unless Live
  // Not stored: set on a record read from a slot whose other copy fails its
  // check (always known when the record is not Live).
  bool other_copy_damaged = false;
};

// The current copy of one slot: its record and which copy (0 or 1) holds it.
struct ChosenRecord {
  KeySlotRecord record;
  unsigned copy = 0;
};

// Byte offset of record copy `copy` of slot `slot`.
constexpr std::uint64_t record_copy_offset(std::uint32_t slot, unsigned copy) {
  return kKeySlotHeaderAreaSize + kKeySlotSize * slot + kKeySlotCopySize * copy;
}
// Size of a file of `slot_count` slots.
constexpr std::uint64_t key_slot_file_size(std::uint64_t slot_count) {
  return kKeySlotHeaderAreaSize + kKeySlotSize * slot_count;
}

KeySlotCopy encode_header(KeyView mac_key, const KeySlotHeader& header);
KeySlotCopy encode_record(KeyView mac_key, const KeySlotRecord& record);
// A Free record at generation 0 with its tag: what creation and growth write
// into both copies of every new slot.
KeySlotCopy blank_record(KeyView mac_key);
// A Tombstone at `generation`: owner 0, zero key.
KeySlotCopy tombstone_record(KeyView mac_key, std::uint64_t generation);

// The record of a copy whose tag verifies (constant time) and whose state is
// at most 2; nothing for any other copy.
std::optional<KeySlotRecord> decode_slot_copy(KeyView mac_key, KeySlotCopyView copy);
// The current copy of a slot; nothing when neither copy is valid.
std::optional<ChosenRecord> choose_record_copy(KeyView mac_key, KeySlotCopyView copy0,
                                               KeySlotCopyView copy1);
// The same answer, for reads of many slots: `keyed` is a state keyed with the
// store's MAC key, continued for each copy. The copy that would win when
// valid (the higher generation it claims, copy 0 on a tie) is checked first
// and its sibling only when it is not: the generation lies under the tag, so
// a valid copy claiming the higher one wins whatever the other holds.
std::optional<ChosenRecord> choose_record_copy(const HmacState& keyed, KeySlotCopyView copy0,
                                               KeySlotCopyView copy1);

// The header of a copy with the store's magic, version 1, a valid tag and the
// expected binding; nothing otherwise.
std::optional<KeySlotHeader> decode_header_copy(KeyView mac_key, std::uint32_t magic,
                                                std::uint64_t binding, KeySlotCopyView copy);
// The current header: of two valid copies the higher header generation, copy 0
// on a tie; nothing when neither copy is valid.
std::optional<KeySlotHeader> choose_header(KeyView mac_key, std::uint32_t magic,
                                           std::uint64_t binding, KeySlotCopyView copy0,
                                           KeySlotCopyView copy1);

// The slot count a file of `file_size` bytes can actually hold under a header
// that records `header_count` slots.
std::uint32_t usable_slot_count(std::uint32_t header_count, std::uint64_t file_size);

}  // namespace orvanta
