/*
 * Converts between a CRDT entry and its stored bytes: the kind in byte 0, three padding bytes,
 * then time at 4, counter at 12 and node id at 16, all big-endian, with the payload after the
 * header.
 */
#include "common/byte_cursor.h"
#include "sync/patch.h"

namespace orvanta::sync {

std::string_view entry_kind_name(EntryKind kind) noexcept {
  return kind == EntryKind::Put ? "Put" : "Tombstone";
}

// Bytes too short for the header, or with a kind above 1, give nullopt. The payload is a view into
// `stored` and must not outlive it.
std::optional<CrdtValue> CrdtValue::read(std::span<const std::uint8_t> stored) noexcept {
  if (stored.size() < kCrdtValueHeader || stored[0] > 1) return std::nullopt;
  CrdtValue v;
  v.kind = static_cast<EntryKind>(stored[0]);
  v.stamp.time = static_cast<std::int64_t>(load_u64_be(stored.data() + 4));
  v.stamp.counter = static_cast<std::int32_t>(load_u32_be(stored.data() + 12));
  v.stamp.node_id = NodeId{load_u64_be(stored.data() + 16)};
  const bool zero_padding = stored[1] == 0 && stored[2] == 0 && stored[3] == 0;
  if (v.kind == EntryKind::Put) v.payload = stored.subspan(kCrdtValueHeader);
  // Nonzero padding or bytes after a tombstone's header are tolerated but reported as not
  // canonical, so a caller can re-encode them.
  v.canonical = zero_padding && (v.kind == EntryKind::Put || stored.size() == kCrdtValueHeader);
  return v;
}

Bytes encode_crdt_value(EntryKind kind, const CrdtStamp& stamp,
                        std::span<const std::uint8_t> payload) {
  const std::size_t body = kind == EntryKind::Put ? payload.size() : 0;
  // Bytes 1 to 3 are not written below; they must stay zero for read to call the result canonical.
  Bytes out(kCrdtValueHeader + body);
  out[0] = static_cast<std::uint8_t>(kind);
  store_u64_be(out.data() + 4, static_cast<std::uint64_t>(stamp.time));
  store_u32_be(out.data() + 12, static_cast<std::uint32_t>(stamp.counter));
  store_u64_be(out.data() + 16, stamp.node_id.value);
  if (body != 0) std::copy(payload.begin(), payload.end(), out.begin() + kCrdtValueHeader);
  return out;
}

}  // namespace orvanta::sync
