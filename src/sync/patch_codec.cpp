/*
 * Turns patches into bytes and back. A sender builds a Patch from diff entries, computes its size
 * and writes it into one buffer of exactly that size; a receiver walks the bytes with an offset,
 * tests lengths before copying, and hands the result to validate_patch for the rules that tie
 * kind, stamp and value together. Encoding checks no entry itself, so it must follow
 * validate_patch.
 */
#include <fmt/core.h>

#include <algorithm>
#include <new>

#include "common/byte_cursor.h"
#include "sync/patch.h"

namespace orvanta::sync {
namespace {

// The casts keep the bit pattern, so negative numbers survive the trip: a time of -1 is written as
// eight 0xFF bytes and read_stamp turns them back into -1.
void write_stamp(ByteWriter& w, const CrdtStamp& stamp) {
  std::array<std::uint8_t, 20> be;
  store_u64_be(be.data(), static_cast<std::uint64_t>(stamp.time));
  store_u32_be(be.data() + 8, static_cast<std::uint32_t>(stamp.counter));
  store_u64_be(be.data() + 12, stamp.node_id.value);
  w.bytes(be);
}

CrdtStamp read_stamp(const std::uint8_t* p) {
  return CrdtStamp{static_cast<std::int64_t>(load_u64_be(p)),
                   static_cast<std::int32_t>(load_u32_be(p + 8)), NodeId{load_u64_be(p + 12)}};
}

}  // namespace

Patch patch_from_diff(std::vector<DiffEntry> entries, NodeId local_node) {
  Patch patch;
  patch.source_node = local_node;
  patch.entries.reserve(entries.size());
  for (DiffEntry& d : entries) {
    PatchEntry e;
    e.key = std::move(d.key);
    // A value that came with a type 2 entry is dropped here, because check_plain refuses a
    // tombstone that has one.
    if (d.value_type == 2) {
      e.kind = EntryKind::Tombstone;
    } else {
      e.value = std::move(d.value);
    }
    patch.entries.push_back(std::move(e));
  }
  return patch;
}

// A plain entry with a 3-byte key and a 5-byte value gives 18 + 7 + 3 + 5 = 33 bytes; in a CRDT
// patch with the same lengths it is 53.
std::uint64_t encoded_patch_size(const Patch& patch) noexcept {
  const std::uint64_t header = patch.crdt ? kCrdtEntryHeader : kPlainEntryHeader;
  std::uint64_t size = kPatchHeader;
  for (const PatchEntry& e : patch.entries) size += header + e.key.size() + e.value.size();
  return size;
}

Result<Bytes, PatchError> encode_patch(const Patch& patch, std::size_t size) {
  Bytes out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return fail(PatchError::reserve_failed(patch.entries.size()));
  }
  ByteWriter w(out);
  w.u32(kPatchMagic);
  w.u8(kPatchVersion);
  w.u8(patch.crdt ? 1 : 0);
  std::array<std::uint8_t, 8> node;
  store_u64_be(node.data(), patch.source_node.value);
  w.bytes(node);
  w.u32(static_cast<std::uint32_t>(patch.entries.size()));
  for (const PatchEntry& e : patch.entries) {
    // The casts would silently cut a length that does not fit its 16-bit or 32-bit field, so the
    // limits in validate_patch must stay within these widths.
    w.u16(static_cast<std::uint16_t>(e.key.size()));
    w.u32(static_cast<std::uint32_t>(e.value.size()));
    w.u8(static_cast<std::uint8_t>(e.kind));
    if (patch.crdt)
      write_stamp(w, e.stamp.value_or(CrdtStamp{}));  // an unstamped entry gets 20 zero bytes
    w.bytes(e.key);
    w.bytes(e.value);
  }
  // With too large a size, unwritten bytes would follow the last entry, and decode_patch would
  // refuse them as trailing.
  if (w.position() != size) unreachable("encode_patch was given a size other than the patch's own");
  return out;
}

Result<Patch, PatchError> decode_patch(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n > kMaxPatchBytes) return fail(PatchError::too_large(n, kMaxPatchBytes));
  if (n < kPatchHeader) return fail(PatchError::truncated(kPatchHeader, n));
  const std::uint32_t magic = load_u32_le(bytes.data());
  if (magic != kPatchMagic) return fail(PatchError::invalid_magic(kPatchMagic, magic));
  if (bytes[4] != kPatchVersion) return fail(PatchError::unsupported_version(bytes[4]));
  if (bytes[5] > 1) return fail(PatchError::unsupported_flags(bytes[5]));
  Patch patch;
  patch.crdt = bytes[5] == 1;
  patch.source_node = NodeId{load_u64_be(bytes.data() + 6)};
  const std::uint32_t count = load_u32_le(bytes.data() + 14);
  const std::size_t h = patch.crdt ? kCrdtEntryHeader : kPlainEntryHeader;
  // Assumes the smallest possible entries, with empty key and value. A plain input of 32 bytes has
  // room for (32 - 18) / 7 = 2 entries, so a count of 3 fails before any memory is reserved for
  // it.
  const std::size_t allowed = std::min((n - kPatchHeader) / h, kMaxSyncEntries);
  if (count > allowed) return fail(PatchError::invalid_entry_count(count, allowed));
  try {
    patch.entries.reserve(count);
  } catch (const std::bad_alloc&) {
    return fail(PatchError::reserve_failed(count));
  }
  std::size_t o = kPatchHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The count check does not prove this: keys and values of earlier entries may have used up the
    // room for later headers.
    if (o + h > n) return fail(PatchError::truncated(o + h, n));
    const std::uint8_t* at = bytes.data() + o;
    const std::size_t key_len = load_u16_le(at);
    const std::size_t value_len = load_u32_le(at + 2);
    if (at[6] > 1) return fail(PatchError::invalid_entry_kind(at[6]));
    if (key_len > kMaxSyncKey) {
      return fail(PatchError::invalid_entry(
          i, fmt::format("key is {} bytes, maximum is {}", key_len, kMaxSyncKey)));
    }
    if (value_len > kMaxSyncValue) {
      return fail(PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, sync limit is {}", value_len, kMaxSyncValue)));
    }
    PatchEntry e;
    e.kind = static_cast<EntryKind>(at[6]);
    if (patch.crdt) e.stamp = read_stamp(at + kPlainEntryHeader);
    // Compared with the input size before either copy, so a false length cannot make the copies
    // read past the end. For the first plain entry with a 3-byte key and a 5-byte value, end is 18
    // + 7 + 3 + 5 = 33.
    const std::size_t end = o + h + key_len + value_len;
    if (end > n) return fail(PatchError::truncated(end, n));
    const std::uint8_t* data = at + h;
    e.key.assign(data, data + key_len);
    e.value.assign(data + key_len, data + key_len + value_len);
    patch.entries.push_back(std::move(e));
    o = end;
  }
  if (o < n) return fail(PatchError::trailing_bytes(n, o));
  // The loop has covered count, sizes and kind values; this adds the agreement of each CRDT entry
  // with its embedded value and the empty value of a plain tombstone.
  ORV_CHECK(validate_patch(patch));
  return patch;
}

}  // namespace orvanta::sync
