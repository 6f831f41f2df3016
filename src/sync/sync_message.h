// The sixteen messages two syncing databases exchange, the records inside
// them, and their codec. One message is serialized into one frame: type code
// (1 byte), payload length L (u32 little-endian), payload. Every integer is
// little-endian except node ids (big-endian); booleans are one byte, 0 or 1.
//
// Layer: sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/wiping_vector.h"
#include "page/page.h"
#include "sync/node_id.h"
#include "sync/sync_error.h"

namespace orvanta::sync {

// Keys, values, patches and frames carry database records in the clear, so
// every buffer of them is wiped when released.
using Bytes = WipingVector<std::uint8_t>;

// Limits shared by the messages, the patches and the transport.
inline constexpr std::size_t kMaxSyncMessage = 67'108'864;  // whole frame or record
inline constexpr std::size_t kSyncFrameHeader = 5;
inline constexpr std::size_t kMaxSyncPayload = kMaxSyncMessage - kSyncFrameHeader;
inline constexpr std::size_t kMaxSyncEntries = 1'000'000;  // elements of any list
inline constexpr std::size_t kMaxDigestChildren = 1013;    // children of one page digest
inline constexpr std::size_t kMaxSyncKey = 2048;           // keys and table names
inline constexpr std::size_t kMaxSyncValue = 67'106'766;   // one value on the wire

// One page of a tree as the digest walk sees it. `page_type` is 1 to 4
// (branch, leaf, overflow, pending-free); `children` holds a branch's child ids.
struct PageDigest {
  std::uint32_t page_id = 0;
  std::uint16_t page_type = 0;
  MerkleHash hash{};
  std::vector<std::uint32_t> children;

  friend bool operator==(const PageDigest&, const PageDigest&) = default;
};

// One leaf record. `value_type`: 0 inline value, 1 value of an overflow chain
// (carried whole), 2 tombstone (empty value).
struct DiffEntry {
  Bytes key;
  Bytes value;
  std::uint8_t value_type = 0;

  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

// A named table and its root. `name` holds bytes, not checked for UTF-8.
struct TableInfo {
  std::string name;
  std::uint32_t root_page = 0;
  MerkleHash root_hash{};

  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};

namespace message {

struct Hello {
  NodeId node_id;
  std::uint32_t root_page = 0;
  MerkleHash root_hash{};
  bool crdt_aware = false;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct HelloAck {
  NodeId node_id;
  std::uint32_t root_page = 0;
  MerkleHash root_hash{};
  bool in_sync = false;
  bool crdt_aware = false;
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};
struct DigestRequest {
  std::vector<std::uint32_t> page_ids;
  friend bool operator==(const DigestRequest&, const DigestRequest&) = default;
};
struct DigestResponse {
  std::vector<PageDigest> digests;
  friend bool operator==(const DigestResponse&, const DigestResponse&) = default;
};
struct EntriesRequest {
  std::vector<std::uint32_t> page_ids;
  friend bool operator==(const EntriesRequest&, const EntriesRequest&) = default;
};
struct EntriesResponse {
  std::vector<DiffEntry> entries;
  friend bool operator==(const EntriesResponse&, const EntriesResponse&) = default;
};
// A serialized patch; checked only when decoded as one.
struct PatchData {
  Bytes patch;
  friend bool operator==(const PatchData&, const PatchData&) = default;
};
struct PatchAck {
  std::uint64_t applied = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t unchanged = 0;
  friend bool operator==(const PatchAck&, const PatchAck&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
  std::string message;  // UTF-8
  friend bool operator==(const Error&, const Error&) = default;
};
struct PullRequest {
  friend bool operator==(const PullRequest&, const PullRequest&) = default;
};
struct PullResponse {
  std::uint32_t root_page = 0;
  MerkleHash root_hash{};
  friend bool operator==(const PullResponse&, const PullResponse&) = default;
};
struct TableListRequest {
  bool crdt_aware = false;
  friend bool operator==(const TableListRequest&, const TableListRequest&) = default;
};
struct TableListResponse {
  std::vector<TableInfo> tables;
  friend bool operator==(const TableListResponse&, const TableListResponse&) = default;
};
struct TableSyncBegin {
  std::string name;
  std::uint32_t root_page = 0;
  MerkleHash root_hash{};
  friend bool operator==(const TableSyncBegin&, const TableSyncBegin&) = default;
};
struct TableSyncEnd {
  std::string name;
  friend bool operator==(const TableSyncEnd&, const TableSyncEnd&) = default;
};

}  // namespace message

// The alternatives in declaration order; the order defines the names of
// message_name, not the type codes.
using SyncMessage =
    std::variant<message::Hello, message::HelloAck, message::DigestRequest, message::DigestResponse,
                 message::EntriesRequest, message::EntriesResponse, message::PatchData,
                 message::PatchAck, message::Done, message::Error, message::PullRequest,
                 message::PullResponse, message::TableListRequest, message::TableListResponse,
                 message::TableSyncBegin, message::TableSyncEnd>;

// The variant's name ("Hello", "PatchAck", ...), as unexpected-message errors show it.
std::string_view message_name(const SyncMessage& message) noexcept;
// The type code of the frame.
std::uint8_t message_code(const SyncMessage& message) noexcept;

// The whole frame, allocated once at its exact size. Fails, before anything is
// allocated, for a message beyond the limits.
Result<Bytes, ProtocolError> encode_sync_message(const SyncMessage& message);
// One whole frame. Every count is checked against what the input can hold
// before anything is reserved for it.
Result<SyncMessage, ProtocolError> decode_sync_message(std::span<const std::uint8_t> frame);
// The same for a frame the caller gives up, whose buffer a PatchData message
// then keeps.
Result<SyncMessage, ProtocolError> decode_sync_message(Bytes&& frame);

}  // namespace orvanta::sync
