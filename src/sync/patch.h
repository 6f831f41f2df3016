// Patches: the changes for one table, carried from one database to another
// inside a PatchData message, and the CRDT form of stored values.
//
// A plain patch puts values and deletes keys. In a CRDT patch every entry
// carries a complete stored CrdtValue with its stamp, and the receiver keeps
// whichever of its own value and the incoming one orders later. This system
// builds plain patches only; the CRDT form is decoded and checked because a
// peer may send it.
//
// Serialized patch: an 18-byte header (magic "CNYS", version 2, flags 0 plain
// or 1 CRDT, source node big-endian, entry count), then per entry: key length
// u16, value length u32, kind, in CRDT patches the 20-byte stamp (big-endian),
// key, value. Integers little-endian except node ids and stamps.
//
// Layer: sync.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sync/node_id.h"
#include "sync/sync_error.h"
#include "sync/sync_message.h"

namespace orvanta::sync {

inline constexpr std::uint32_t kPatchMagic = 0x53594E43;
inline constexpr std::uint8_t kPatchVersion = 2;
inline constexpr std::size_t kPatchHeader = 18;
inline constexpr std::size_t kPlainEntryHeader = 7;
inline constexpr std::size_t kCrdtEntryHeader = 27;  // with the 20-byte stamp
inline constexpr std::size_t kMaxPatchBytes = kMaxSyncPayload;
// The storage engine's own limit on one value (WriteTxn::kMaxValue).
inline constexpr std::size_t kMaxStoredValue = 1'073'741'824;
// Kind byte, three bytes of padding and the stamp in front of a CRDT payload.
inline constexpr std::size_t kCrdtValueHeader = 24;

enum class EntryKind : std::uint8_t { Put = 0, Tombstone = 1 };

// "Put" or "Tombstone".
std::string_view entry_kind_name(EntryKind kind) noexcept;

// Orders CRDT writes: `time`, then `counter` (both signed), then `node_id`
// (unsigned); the first difference decides. Stamps are only carried,
// compared and re-encoded here, never made.
struct CrdtStamp {
  std::int64_t time = 0;
  std::int32_t counter = 0;
  NodeId node_id;

  friend auto operator<=>(const CrdtStamp&, const CrdtStamp&) = default;
};

struct PatchEntry {
  std::optional<CrdtStamp> stamp;  // in every entry of a CRDT patch, in none of a plain one
  Bytes key;
  Bytes value;  // plain Put: the value; plain Tombstone: empty; CRDT: a whole CrdtValue
  EntryKind kind = EntryKind::Put;

  friend bool operator==(const PatchEntry&, const PatchEntry&) = default;
};

struct Patch {
  std::vector<PatchEntry> entries;
  NodeId source_node;  // the database that built the patch
  bool crdt = false;

  friend bool operator==(const Patch&, const Patch&) = default;
};

// A stored value read as a CRDT value: kind byte, 3 bytes of padding, `time`
// (8), `counter` (4) and `node_id` (8), all big-endian, then for a Put the
// payload. Canonical means zero padding and, for a Tombstone, exactly 24 bytes.
struct CrdtValue {
  EntryKind kind = EntryKind::Put;
  CrdtStamp stamp;
  std::span<const std::uint8_t> payload;  // borrowed from the stored bytes; empty for a Tombstone
  bool canonical = true;

  // Nothing when the bytes are not a CRDT value (shorter than 24 bytes, or a
  // kind byte of 2 or more).
  static std::optional<CrdtValue> read(std::span<const std::uint8_t> stored) noexcept;
};

// The canonical CrdtValue bytes. A Tombstone is always exactly 24 bytes; a
// payload given with it is ignored.
Bytes encode_crdt_value(EntryKind kind, const CrdtStamp& stamp,
                        std::span<const std::uint8_t> payload);

// A plain patch of the diff entries in their order: value type 2 (a tombstone
// of the sending side) becomes a Tombstone with an empty value, anything else
// a Put of the value.
Patch patch_from_diff(std::vector<DiffEntry> entries, NodeId local_node);

// The first fault of the patch, entries in order.
Result<void, PatchError> validate_patch(const Patch& patch);

// The exact serialized size of a patch.
std::uint64_t encoded_patch_size(const Patch& patch) noexcept;

// Serializes a validated patch into one buffer of `size` bytes, its exact
// serialized size (encoded_patch_size), which the caller has checked against
// kMaxPatchBytes.
Result<Bytes, PatchError> encode_patch(const Patch& patch, std::size_t size);

// Decodes and validates a serialized patch. The entry count is checked
// against what the input can hold before the entry list is reserved.
Result<Patch, PatchError> decode_patch(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::sync
