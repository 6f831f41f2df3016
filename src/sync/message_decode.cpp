// decode_sync_message: the frame header, then one reader per variant. Every
// length and count is checked against the payload before it is used, and a
// list is reserved only after its count has been checked against what the
// payload can hold, so a forged count cannot make the decoder allocate more
// than the frame's own size allows.
#include <algorithm>
#include <new>

#include "common/byte_cursor.h"
#include "common/lossy_utf8.h"
#include "sync/sync_message.h"

namespace orvanta::sync {
namespace {

using namespace message;

// Callers pass counts already bounded by the payload and kMaxSyncEntries, so what is left to go
// wrong is a lack of memory. That std::bad_alloc becomes a ProtocolError naming the list and its
// count.
template <class Vector>
Result<void, ProtocolError> reserve(Vector& v, std::string_view context, std::size_t count) {
  try {
    v.reserve(count);
  } catch (const std::bad_alloc&) {
    return fail(ProtocolError::reserve_failed(context, count));
  }
  return {};
}

// The payload of one frame and the variant it belongs to. Offsets are payload
// offsets; `size` is L.
class PayloadDecoder {
 public:
  // Keeps views of the payload and the name, so both must outlive the decoder. The variants pass
  // string literals as names, and what they return owns its bytes.
  PayloadDecoder(std::span<const std::uint8_t> payload, std::string_view name)
      : p_(payload), name_(name) {}

  std::size_t size() const noexcept { return p_.size(); }

  // A fixed-size payload: shorter is truncated, longer a mismatch.
  Result<ByteReader, ProtocolError> fixed(std::size_t expected) const {
    // The exact match proved here is what lets callers read their fields one after another without
    // further bounds checks. Hello, for instance, asks for 41 bytes: 8 of node id, 4 of root page,
    // 28 of hash and 1 flag.
    if (p_.size() < expected) return fail(ProtocolError::truncated(name_, expected, p_.size()));
    if (p_.size() > expected)
      return fail(ProtocolError::length_mismatch(name_, expected, p_.size()));
    return ByteReader(p_);
  }

  Result<bool, ProtocolError> boolean(ByteReader& r, std::string_view field) const {
    // Only 0 and 1 are accepted, so a flag has a single encoding for each value. The caller's size
    // check has already covered the byte read here.
    const std::uint8_t b = r.u8();
    if (b > 1) return fail(ProtocolError::invalid_bool(field, b));
    return b == 1;
  }

  // The count of a list whose smallest element takes `smallest` bytes,
  // checked against what the payload can hold.
  Result<std::uint32_t, ProtocolError> list_count(std::size_t smallest) const {
    // The count is the first four bytes of the payload, and this test also keeps the subtraction
    // below from wrapping. With 38-byte elements and an 80-byte payload, 76 / 38 allows 2, so a
    // count of 3 is refused before anything is reserved. `smallest` must not be zero.
    if (p_.size() < 4) return fail(ProtocolError::truncated(name_, 4, p_.size()));
    const std::uint32_t count = load_u32_le(p_.data());
    const std::size_t allowed = std::min((p_.size() - 4) / smallest, kMaxSyncEntries);
    if (count > allowed) return fail(ProtocolError::count_exceeds_payload(name_, count, allowed));
    return count;
  }

  // The element readers have already refused anything running past the payload, so a mismatch here
  // means bytes are left over after the last element.
  Result<void, ProtocolError> list_end(std::size_t end) const {
    if (end != p_.size()) return fail(ProtocolError::length_mismatch(name_, end, p_.size()));
    return {};
  }

  // Ids have a fixed width, so once list_count(4) has passed, every offset in the loop lies inside
  // the payload. An empty list is valid and takes exactly 4 bytes.
  Result<std::vector<std::uint32_t>, ProtocolError> page_ids() const {
    const std::uint32_t count = ORV_TRY(list_count(4));
    std::vector<std::uint32_t> ids;
    ORV_CHECK(reserve(ids, name_, count));
    for (std::uint32_t i = 0; i < count; ++i)
      ids.push_back(load_u32_le(p_.data() + 4 + 4 * std::size_t{i}));
    ORV_CHECK(list_end(4 + 4 * std::size_t{count}));
    return ids;
  }

  // Reads one digest at `o` and moves `o` past it, on success only. The fixed part is 38 bytes:
  // page id 4, page type 2, hash 28 and child count 4; the child ids follow it.
  Result<PageDigest, ProtocolError> page_digest(std::size_t& o) const {
    if (o + 38 > p_.size())
      return fail(ProtocolError::truncated("PageDigest header", o + 38, p_.size()));
    ByteReader r(p_);
    r.seek(o);
    PageDigest d;
    d.page_id = r.u32();
    d.page_type = r.u16();
    if (d.page_type < 1 || d.page_type > 4)
      return fail(ProtocolError::invalid_page_type(d.page_type));
    r.bytes(d.hash);
    const std::uint32_t children = r.u32();
    if (children > kMaxDigestChildren) {
      return fail(ProtocolError::count_exceeds_payload("PageDigest children", children,
                                                       kMaxDigestChildren));
    }
    // The header check above keeps this subtraction from wrapping. With 50 bytes left at `o`, 12
    // remain after the header, so at most 3 children fit. The protocol limit on children was
    // tested before, so the error names whichever bound was broken first.
    const std::size_t room = std::min((p_.size() - o - 38) / 4, kMaxSyncEntries);
    if (children > room)
      return fail(ProtocolError::count_exceeds_payload("PageDigest children", children, room));
    ORV_CHECK(reserve(d.children, "PageDigest children", children));
    for (std::uint32_t i = 0; i < children; ++i) d.children.push_back(r.u32());
    // The reader has consumed the header and exactly `children` ids, so its position is where the
    // next digest begins.
    o = r.position();
    return d;
  }

  // Reads one record at `o` and moves `o` past it, on success only. The 7-byte header holds the
  // key length (2), the value length (4) and the value type (1); key and value bytes follow
  // without padding.
  Result<DiffEntry, ProtocolError> diff_entry(std::size_t& o) const {
    if (o + 7 > p_.size())
      return fail(ProtocolError::truncated("DiffEntry header", o + 7, p_.size()));
    ByteReader r(p_);
    r.seek(o);
    const std::size_t key_len = r.u16();
    const std::size_t value_len = r.u32();
    DiffEntry e;
    e.value_type = r.u8();
    if (key_len > kMaxSyncKey)
      return fail(ProtocolError::invalid_length("DiffEntry key", key_len, kMaxSyncKey));
    if (e.value_type > 2) return fail(ProtocolError::invalid_value_type(e.value_type));
    // Both lengths come from the peer, so the end is compared with the payload before any byte is
    // copied. At offset 4, a 3-byte key and a 5-byte value end at 4 + 7 + 3 + 5 = 19.
    const std::size_t end = o + 7 + key_len + value_len;
    if (end > p_.size()) return fail(ProtocolError::truncated("DiffEntry data", end, p_.size()));
    const std::uint8_t* at = p_.data() + o + 7;
    e.key.assign(at, at + key_len);
    e.value.assign(at + key_len, at + key_len + value_len);
    o = end;
    return e;
  }

  // Layout: name length (2), name, root page (4), root hash (28). The length is read and checked
  // first, because the positions of the last two fields depend on it.
  Result<TableInfo, ProtocolError> table_info(std::size_t& o) const {
    if (o + 2 > p_.size())
      return fail(ProtocolError::truncated("TableInfo name_len", o + 2, p_.size()));
    const std::size_t name_len = load_u16_le(p_.data() + o);
    if (name_len < 1 || name_len > kMaxSyncKey) {
      return fail(ProtocolError::invalid_length("TableInfo name", name_len, kMaxSyncKey));
    }
    // The 32 bytes after the name are the root page and the root hash. A 5-byte name at offset 4
    // ends its record at 4 + 2 + 5 + 32 = 43.
    const std::size_t end = o + 2 + name_len + 32;
    if (end > p_.size()) return fail(ProtocolError::truncated("TableInfo", end, p_.size()));
    ByteReader r(p_);
    r.seek(o + 2);
    TableInfo t;
    t.name.assign(reinterpret_cast<const char*>(p_.data() + o + 2), name_len);
    r.skip(name_len);
    t.root_page = r.u32();
    r.bytes(t.root_hash);
    o = end;
    return t;
  }

  // A list of records read by `element` from offset 4 on.
  template <class T, class Read>
  Result<std::vector<T>, ProtocolError> records(std::size_t smallest, Read element) const {
    // `smallest` must not exceed the real minimum size of an element, or list_count would refuse
    // valid lists. It only bounds the reservation; `element` still has to check each record
    // against the payload.
    const std::uint32_t count = ORV_TRY(list_count(smallest));
    std::vector<T> items;
    ORV_CHECK(reserve(items, name_, count));
    // Offset 4 is just past the count. Each call of `element` moves `o` to the next record, and
    // the first failure abandons the whole list.
    std::size_t o = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      T item = ORV_TRY(element(o));
      items.push_back(std::move(item));
    }
    ORV_CHECK(list_end(o));
    return items;
  }

  // The name of TableSyncBegin and TableSyncEnd; `rest` is what follows it.
  Result<std::string, ProtocolError> named(std::string_view field, std::size_t rest) const {
    // Checks the whole payload and not just the name: it must be exactly 2 + len + rest bytes.
    // Callers can therefore read the `rest` bytes after the name without checking again.
    if (p_.size() < 2) return fail(ProtocolError::truncated(name_, 2, p_.size()));
    const std::size_t len = load_u16_le(p_.data());
    if (len < 1 || len > kMaxSyncKey)
      return fail(ProtocolError::invalid_length(field, len, kMaxSyncKey));
    if (p_.size() < 2 + len + rest)
      return fail(ProtocolError::truncated(name_, 2 + len + rest, p_.size()));
    if (p_.size() > 2 + len + rest)
      return fail(ProtocolError::length_mismatch(name_, 2 + len + rest, p_.size()));
    return std::string(reinterpret_cast<const char*>(p_.data() + 2), len);
  }

  std::span<const std::uint8_t> bytes() const noexcept { return p_; }

 private:
  std::span<const std::uint8_t> p_;
  std::string_view name_;
};

// Node ids are big-endian on the wire, unlike the little-endian counts and lengths, so they are
// read as raw bytes and converted. write_node_id is the counterpart.
NodeId read_node_id(ByteReader& r) {
  std::array<std::uint8_t, 8> be;
  r.bytes(be);
  return NodeId{load_u64_be(be.data())};
}

// The case labels must agree with kCodes in the encoder, and the sizes and field order with
// FrameSize and PayloadWriter. Changing a message means changing all of these together.
Result<SyncMessage, ProtocolError> decode_payload(std::uint8_t code,
                                                  std::span<const std::uint8_t> payload) {
  switch (code) {
    case 16: {
      PayloadDecoder d(payload, "Hello");
      ByteReader r = ORV_TRY(d.fixed(41));
      Hello m;
      m.node_id = read_node_id(r);
      m.root_page = r.u32();
      r.bytes(m.root_hash);
      m.crdt_aware = ORV_TRY(d.boolean(r, "Hello crdt_aware"));
      return m;
    }
    case 17: {
      PayloadDecoder d(payload, "HelloAck");
      ByteReader r = ORV_TRY(d.fixed(42));
      HelloAck m;
      m.node_id = read_node_id(r);
      m.root_page = r.u32();
      r.bytes(m.root_hash);
      m.in_sync = ORV_TRY(d.boolean(r, "HelloAck in_sync"));
      m.crdt_aware = ORV_TRY(d.boolean(r, "HelloAck crdt_aware"));
      return m;
    }
    case 2: {
      std::vector<std::uint32_t> ids = ORV_TRY(PayloadDecoder(payload, "DigestRequest").page_ids());
      return DigestRequest{std::move(ids)};
    }
    case 3: {
      PayloadDecoder d(payload, "DigestResponse");
      auto digests =
          ORV_TRY(d.records<PageDigest>(38, [&](std::size_t& o) { return d.page_digest(o); }));
      return DigestResponse{std::move(digests)};
    }
    case 4: {
      std::vector<std::uint32_t> ids =
          ORV_TRY(PayloadDecoder(payload, "EntriesRequest").page_ids());
      return EntriesRequest{std::move(ids)};
    }
    case 5: {
      PayloadDecoder d(payload, "EntriesResponse");
      auto entries =
          ORV_TRY(d.records<DiffEntry>(7, [&](std::size_t& o) { return d.diff_entry(o); }));
      return EntriesResponse{std::move(entries)};
    }
    case 6:
      // The patch is taken as opaque bytes, so its own header and records are not examined here.
      // This path copies them; the overload taking Bytes&& does not.
      return PatchData{Bytes(payload.begin(), payload.end())};
    case 7: {
      ByteReader r = ORV_TRY(PayloadDecoder(payload, "PatchAck").fixed(24));
      PatchAck m;
      m.applied = r.u64();
      m.kept_local = r.u64();
      m.unchanged = r.u64();
      return m;
    }
    case 8:
      // A message without fields must have an empty payload, so even one extra byte is a length
      // mismatch.
      ORV_CHECK(PayloadDecoder(payload, "Done").fixed(0));
      return Done{};
    case 9: {
      // The text length must be present before it can be loaded. The payload must then be exactly
      // that long: a length of 5 expects 9 bytes, so 8 is truncated and 10 a mismatch.
      if (payload.size() < 4) return fail(ProtocolError::truncated("Error", 4, payload.size()));
      const std::size_t expected = 4 + std::size_t{load_u32_le(payload.data())};
      ORV_CHECK(PayloadDecoder(payload, "Error").fixed(expected));
      return Error{lossy_utf8(payload.subspan(4))};
    }
    case 10:
      ORV_CHECK(PayloadDecoder(payload, "PullRequest").fixed(0));
      return PullRequest{};
    case 11: {
      ByteReader r = ORV_TRY(PayloadDecoder(payload, "PullResponse").fixed(32));
      PullResponse m;
      m.root_page = r.u32();
      r.bytes(m.root_hash);
      return m;
    }
    case 18: {
      PayloadDecoder d(payload, "TableListRequest");
      ByteReader r = ORV_TRY(d.fixed(1));
      TableListRequest m;
      m.crdt_aware = ORV_TRY(d.boolean(r, "TableListRequest crdt_aware"));
      return m;
    }
    case 19: {
      PayloadDecoder d(payload, "TableListResponse");
      // 34 is a record without its name. Since a name has at least one byte, this bound is
      // slightly loose, and table_info makes the exact check.
      auto tables =
          ORV_TRY(d.records<TableInfo>(34, [&](std::size_t& o) { return d.table_info(o); }));
      return TableListResponse{std::move(tables)};
    }
    case 20: {
      PayloadDecoder d(payload, "TableSyncBegin");
      TableSyncBegin m;
      m.name = ORV_TRY(d.named("TableSyncBegin name", 32));
      ByteReader r(payload);
      // named() has proved that exactly 32 bytes follow the name, so the page and hash can be read
      // from here without another check.
      r.seek(2 + m.name.size());
      m.root_page = r.u32();
      r.bytes(m.root_hash);
      return m;
    }
    case 21: {
      std::string name =
          ORV_TRY(PayloadDecoder(payload, "TableSyncEnd").named("TableSyncEnd name", 0));
      return TableSyncEnd{std::move(name)};
    }
    default:
      return fail(ProtocolError::unknown_message_type(code));
  }
}

}  // namespace

namespace {

// Must equal the PatchData case in decode_payload and its entry in kCodes; the Bytes&& overload
// picks its path by it.
constexpr std::uint8_t kPatchDataCode = 6;

// The payload of a frame whose header agrees with its length.
Result<std::span<const std::uint8_t>, ProtocolError> frame_payload(
    std::span<const std::uint8_t> frame) {
  // A frame is one code byte, a little-endian u32 payload length, then the payload. The total is
  // kept in 64 bits so that a length near 2^32 cannot wrap. The message limit is tested before the
  // frame's real size, so an oversized announcement is reported as such even when few bytes are
  // present.
  const std::size_t n = frame.size();
  if (n < kSyncFrameHeader)
    return fail(ProtocolError::truncated("message header", kSyncFrameHeader, n));
  const std::uint64_t total = kSyncFrameHeader + std::uint64_t{load_u32_le(frame.data() + 1)};
  if (total > kMaxSyncMessage)
    return fail(ProtocolError::message_too_large(total, kMaxSyncMessage));
  if (n < total) return fail(ProtocolError::truncated("message payload", total, n));
  if (n > total) return fail(ProtocolError::length_mismatch("message frame", total, n));
  return frame.subspan(kSyncFrameHeader);
}

}  // namespace

Result<SyncMessage, ProtocolError> decode_sync_message(std::span<const std::uint8_t> frame) {
  // Must come before frame[0] is read: it proves that the header is there, also for an empty
  // frame.
  const std::span<const std::uint8_t> payload = ORV_TRY(frame_payload(frame));
  return decode_payload(frame[0], payload);
}

Result<SyncMessage, ProtocolError> decode_sync_message(Bytes&& frame) {
  // The empty test comes first because it guards frame[0]; an empty frame then gets its truncation
  // error from the other overload.
  if (frame.empty() || frame[0] != kPatchDataCode)
    return decode_sync_message(std::span<const std::uint8_t>(frame));
  // Checked before the header is erased, so a frame that is refused is left as it was.
  ORV_CHECK(frame_payload(frame));
  // The patch keeps the frame's own buffer: a large patch is not copied
  // into a second allocation of its size.
  frame.erase(frame.begin(), frame.begin() + kSyncFrameHeader);
  return message::PatchData{std::move(frame)};
}

}  // namespace orvanta::sync
