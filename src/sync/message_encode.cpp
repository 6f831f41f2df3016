// encode_sync_message: the exact frame size first (every limit checked on the
// way), then one allocation of that size, then the fields in table order.
#include <array>
#include <new>

#include "common/byte_cursor.h"
#include "sync/sync_message.h"

namespace orvanta::sync {
namespace {

using namespace message;

// Indexed by the variant's index, so the order must be that of SyncMessage's alternatives. The
// array length makes surplus names a compile error, but a swapped pair would go unnoticed.
constexpr std::array<std::string_view, std::variant_size_v<SyncMessage>> kNames = {
    "Hello",
    "HelloAck",
    "DigestRequest",
    "DigestResponse",
    "EntriesRequest",
    "EntriesResponse",
    "PatchData",
    "PatchAck",
    "Done",
    "Error",
    "PullRequest",
    "PullResponse",
    "TableListRequest",
    "TableListResponse",
    "TableSyncBegin",
    "TableSyncEnd"};
// Parallel to kNames. The wire code is not the index: Hello has index 0 and code 16. The codes
// must match the cases of decode_payload.
constexpr std::array<std::uint8_t, std::variant_size_v<SyncMessage>> kCodes = {
    16, 17, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 19, 20, 21};

using Size = Result<std::uint64_t, ProtocolError>;

// The same cap that the decoder's list_count applies, so a list too long for the peer fails here
// instead of being sent.
Result<void, ProtocolError> check_count(std::string_view context, std::size_t count) {
  if (count > kMaxSyncEntries)
    return fail(ProtocolError::count_exceeds_payload(context, count, kMaxSyncEntries));
  return {};
}

// An empty name is refused as well as one that is too long, the same range the decoder accepts.
Result<void, ProtocolError> check_name(std::string_view context, std::size_t length) {
  if (length < 1 || length > kMaxSyncKey)
    return fail(ProtocolError::invalid_length(context, length, kMaxSyncKey));
  return {};
}

// The frame size R of each message, header included.
struct FrameSize {
  // Every size is the 5-byte header plus the payload the decoder expects. For Hello that is 5 + 8
  // + 4 + 28 + 1 = 46, and for HelloAck one more flag byte.
  Size operator()(const Hello&) const { return 46; }
  Size operator()(const HelloAck&) const { return 47; }
  Size operator()(const PatchAck&) const { return 29; }
  Size operator()(const Done&) const { return 5; }
  Size operator()(const PullRequest&) const { return 5; }
  Size operator()(const PullResponse&) const { return 37; }
  Size operator()(const TableListRequest&) const { return 6; }
  // A patch has no length field of its own; the frame length delimits it. Its size is limited only
  // by the total check in encode_sync_message.
  Size operator()(const PatchData& m) const { return 5 + std::uint64_t{m.patch.size()}; }
  Size operator()(const Error& m) const { return 9 + std::uint64_t{m.message.size()}; }
  Size operator()(const DigestRequest& m) const { return page_request(m.page_ids); }
  Size operator()(const EntriesRequest& m) const { return page_request(m.page_ids); }
  // 9 is the header plus the list count, and 38 a digest without children. Two digests with 0 and
  // 3 children give 9 + 38 + 50 = 97.
  Size operator()(const DigestResponse& m) const {
    ORV_CHECK(check_count("DigestResponse", m.digests.size()));
    std::uint64_t size = 9;
    for (const PageDigest& d : m.digests) {
      if (d.children.size() > kMaxDigestChildren) {
        return fail(ProtocolError::count_exceeds_payload("PageDigest children", d.children.size(),
                                                         kMaxDigestChildren));
      }
      size += 38 + 4 * std::uint64_t{d.children.size()};
    }
    return size;
  }
  // Refuses any record the decoder would refuse for its type or key length, and also caps the
  // value. An entry with a 3-byte key and a 5-byte value adds 7 + 3 + 5 = 15. A tombstone or empty
  // value still pays for its 7-byte header.
  Size operator()(const EntriesResponse& m) const {
    ORV_CHECK(check_count("EntriesResponse", m.entries.size()));
    std::uint64_t size = 9;
    for (const DiffEntry& e : m.entries) {
      if (e.value_type > 2) return fail(ProtocolError::invalid_value_type(e.value_type));
      if (e.key.size() > kMaxSyncKey)
        return fail(ProtocolError::invalid_length("DiffEntry key", e.key.size(), kMaxSyncKey));
      if (e.value.size() > kMaxSyncValue)
        return fail(ProtocolError::value_too_large(e.value.size(), kMaxSyncValue));
      size += 7 + std::uint64_t{e.key.size()} + e.value.size();
    }
    return size;
  }
  Size operator()(const TableListResponse& m) const {
    ORV_CHECK(check_count("TableListResponse", m.tables.size()));
    std::uint64_t size = 9;
    for (const TableInfo& t : m.tables) {
      ORV_CHECK(check_name("TableInfo name", t.name.size()));
      // 34 is the name length (2), root page (4) and root hash (28).
      size += 34 + std::uint64_t{t.name.size()};
    }
    return size;
  }
  Size operator()(const TableSyncBegin& m) const {
    ORV_CHECK(check_name("TableSyncBegin name", m.name.size()));
    // 39 is the header (5), name length (2), root page (4) and root hash (28); TableSyncEnd
    // carries just the first two, hence 7.
    return 39 + std::uint64_t{m.name.size()};
  }
  Size operator()(const TableSyncEnd& m) const {
    ORV_CHECK(check_name("TableSyncEnd name", m.name.size()));
    return 7 + std::uint64_t{m.name.size()};
  }

  static Size page_request(const std::vector<std::uint32_t>& ids) {
    // Both request variants are named alike here; the decoder names each.
    ORV_CHECK(check_count("page request", ids.size()));
    return 9 + 4 * std::uint64_t{ids.size()};
  }
};

// A view without a copy, so the text must outlive the write.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Stores the id big-endian, as read_node_id expects; the w.u64 used for counters would not give
// that order.
void write_node_id(ByteWriter& w, NodeId id) {
  std::array<std::uint8_t, 8> be;
  store_u64_be(be.data(), id.value);
  w.bytes(be);
}

// Count, then ids. PageDigest children use it too, where this count is the last field of the
// 38-byte digest header.
void write_ids(ByteWriter& w, const std::vector<std::uint32_t>& ids) {
  w.u32(static_cast<std::uint32_t>(ids.size()));
  for (std::uint32_t id : ids) w.u32(id);
}

// Writes the payload fields; every size was checked by FrameSize.
struct PayloadWriter {
  // Held by reference, so the bytes land in the caller's frame. Each overload must write exactly
  // what FrameSize counted for the same message, in the order the decoder reads.
  ByteWriter& w;

  void operator()(const Hello& m) const {
    write_node_id(w, m.node_id);
    w.u32(m.root_page);
    w.bytes(m.root_hash);
    // A bool converts to 0 or 1, the two values the decoder accepts.
    w.u8(m.crdt_aware);
  }
  void operator()(const HelloAck& m) const {
    write_node_id(w, m.node_id);
    w.u32(m.root_page);
    w.bytes(m.root_hash);
    w.u8(m.in_sync);
    w.u8(m.crdt_aware);
  }
  void operator()(const DigestRequest& m) const { write_ids(w, m.page_ids); }
  void operator()(const EntriesRequest& m) const { write_ids(w, m.page_ids); }
  void operator()(const DigestResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.digests.size()));
    for (const PageDigest& d : m.digests) {
      w.u32(d.page_id);
      w.u16(d.page_type);
      w.bytes(d.hash);
      write_ids(w, d.children);
    }
  }
  void operator()(const EntriesResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.entries.size()));
    for (const DiffEntry& e : m.entries) {
      // Both lengths and the type precede the data, since diff_entry checks the whole record's
      // extent before copying key and value.
      w.u16(static_cast<std::uint16_t>(e.key.size()));
      w.u32(static_cast<std::uint32_t>(e.value.size()));
      w.u8(e.value_type);
      w.bytes(e.key);
      w.bytes(e.value);
    }
  }
  void operator()(const PatchData& m) const { w.bytes(m.patch); }
  void operator()(const PatchAck& m) const {
    w.u64(m.applied);
    w.u64(m.kept_local);
    w.u64(m.unchanged);
  }
  void operator()(const Done&) const {}
  void operator()(const Error& m) const {
    w.u32(static_cast<std::uint32_t>(m.message.size()));
    w.bytes(bytes_of(m.message));
  }
  void operator()(const PullRequest&) const {}
  void operator()(const PullResponse& m) const {
    w.u32(m.root_page);
    w.bytes(m.root_hash);
  }
  void operator()(const TableListRequest& m) const { w.u8(m.crdt_aware); }
  void operator()(const TableListResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.tables.size()));
    for (const TableInfo& t : m.tables) {
      w.u16(static_cast<std::uint16_t>(t.name.size()));
      w.bytes(bytes_of(t.name));
      w.u32(t.root_page);
      w.bytes(t.root_hash);
    }
  }
  void operator()(const TableSyncBegin& m) const {
    w.u16(static_cast<std::uint16_t>(m.name.size()));
    w.bytes(bytes_of(m.name));
    w.u32(m.root_page);
    w.bytes(m.root_hash);
  }
  void operator()(const TableSyncEnd& m) const {
    w.u16(static_cast<std::uint16_t>(m.name.size()));
    w.bytes(bytes_of(m.name));
  }
};

}  // namespace

std::string_view message_name(const SyncMessage& message) noexcept {
  return kNames[message.index()];
}

// Uses the same index as message_name, so a new alternative needs an entry at the same position in
// both tables.
std::uint8_t message_code(const SyncMessage& message) noexcept { return kCodes[message.index()]; }

Result<Bytes, ProtocolError> encode_sync_message(const SyncMessage& message) {
  // Runs first because it both validates and measures: a message that breaks a limit fails before
  // any memory is taken.
  const std::uint64_t size = ORV_TRY(std::visit(FrameSize{}, message));
  if (size > kMaxSyncMessage) return fail(ProtocolError::message_too_large(size, kMaxSyncMessage));
  Bytes frame;
  try {
    // The frame gets its final length at once, and the writer fills it in place without growing
    // it.
    frame.resize(size);
  } catch (const std::bad_alloc&) {
    return fail(ProtocolError::reserve_failed("serialized message", size));
  }
  ByteWriter w(frame);
  w.u8(message_code(message));
  // The length field leaves out the header: Done writes 0, Hello 46 - 5 = 41.
  w.u32(static_cast<std::uint32_t>(size - kSyncFrameHeader));
  std::visit(PayloadWriter{w}, message);
  return frame;
}

}  // namespace orvanta::sync
