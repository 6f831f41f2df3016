// The four error types of database sync. Their texts reach users through the
// shell and reach the peer inside Error messages, so they are part of the
// protocol: change none of them.
//
// Layer: sync.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/io_error.h"
#include "common/storage_error.h"

namespace orvanta::sync {

// A message, record or field that does not encode or decode. `context` names
// the message, record or field (always a constant text); `first` and `second`
// are the two numbers of the text, in the order the text shows them.
struct ProtocolError {
  enum class Kind : std::uint8_t {
    Truncated,            // context, expected, got
    UnknownMessageType,   // the type byte
    CountExceedsPayload,  // context, count, present
    ReserveFailed,        // context, count
    LengthMismatch,       // context, expected, got
    InvalidPageType,      // the page type
    InvalidValueType,     // the value type byte
    MessageTooLarge,      // size, maximum
    ValueTooLarge,        // size, maximum
    InvalidLength,        // context, length, maximum
    InvalidBool,          // context, the byte
  };

  Kind kind{};
  std::string_view context{};
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  static ProtocolError truncated(std::string_view context, std::uint64_t expected,
                                 std::uint64_t got) {
    return {Kind::Truncated, context, expected, got};
  }
  static ProtocolError unknown_message_type(std::uint8_t code) {
    return {Kind::UnknownMessageType, {}, code};
  }
  static ProtocolError count_exceeds_payload(std::string_view context, std::uint64_t count,
                                             std::uint64_t present) {
    return {Kind::CountExceedsPayload, context, count, present};
  }
  static ProtocolError reserve_failed(std::string_view context, std::uint64_t count) {
    return {Kind::ReserveFailed, context, count};
  }
  static ProtocolError length_mismatch(std::string_view context, std::uint64_t expected,
                                       std::uint64_t got) {
    return {Kind::LengthMismatch, context, expected, got};
  }
  static ProtocolError invalid_page_type(std::uint16_t type) {
    return {Kind::InvalidPageType, {}, type};
  }
  static ProtocolError invalid_value_type(std::uint8_t type) {
    return {Kind::InvalidValueType, {}, type};
  }
  static ProtocolError message_too_large(std::uint64_t size, std::uint64_t max) {
    return {Kind::MessageTooLarge, {}, size, max};
  }
  static ProtocolError value_too_large(std::uint64_t size, std::uint64_t max) {
    return {Kind::ValueTooLarge, {}, size, max};
  }
  static ProtocolError invalid_length(std::string_view context, std::uint64_t length,
                                      std::uint64_t max) {
    return {Kind::InvalidLength, context, length, max};
  }
  static ProtocolError invalid_bool(std::string_view context, std::uint8_t byte) {
    return {Kind::InvalidBool, context, byte};
  }

  std::string message() const;
};

// A patch that does not build, check or decode. `index` is the entry (from
// 0) for the two entry kinds; `first` and `second` are the numbers of the
// text in its order; `reason` is the text of the entry kinds.
struct PatchError {
  enum class Kind : std::uint8_t {
    InvalidMagic,        // expected, found
    UnsupportedVersion,  // the version byte
    Truncated,           // expected, got
    InvalidEntryKind,    // the kind byte
    UnsupportedFlags,    // the flags byte
    InvalidEntryCount,   // count, maximum
    ReserveFailed,       // count of entries
    InvalidEntry,        // index, reason
    InvalidCrdtEntry,    // index, reason
    TooLarge,            // size, limit
    TrailingBytes,       // patch length, end of the entries
  };

  Kind kind{};
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t index = 0;
  std::string reason{};

  static PatchError invalid_magic(std::uint32_t expected, std::uint32_t found) {
    return {Kind::InvalidMagic, expected, found};
  }
  static PatchError unsupported_version(std::uint8_t version) {
    return {Kind::UnsupportedVersion, version};
  }
  static PatchError truncated(std::uint64_t expected, std::uint64_t got) {
    return {Kind::Truncated, expected, got};
  }
  static PatchError invalid_entry_kind(std::uint8_t kind) { return {Kind::InvalidEntryKind, kind}; }
  static PatchError unsupported_flags(std::uint8_t flags) {
    return {Kind::UnsupportedFlags, flags};
  }
  static PatchError invalid_entry_count(std::uint64_t count, std::uint64_t max) {
    return {Kind::InvalidEntryCount, count, max};
  }
  static PatchError reserve_failed(std::uint64_t count) { return {Kind::ReserveFailed, count}; }
  static PatchError invalid_entry(std::uint64_t index, std::string reason) {
    return {Kind::InvalidEntry, 0, 0, index, std::move(reason)};
  }
  static PatchError invalid_crdt_entry(std::uint64_t index, std::string reason) {
    return {Kind::InvalidCrdtEntry, 0, 0, index, std::move(reason)};
  }
  static PatchError too_large(std::uint64_t size, std::uint64_t limit) {
    return {Kind::TooLarge, size, limit};
  }
  static PatchError trailing_bytes(std::uint64_t length, std::uint64_t end) {
    return {Kind::TrailingBytes, length, end};
  }

  std::string message() const;
};

// A sync key given as text that is not one.
struct SyncKeyError {
  std::string detail;

  std::string message() const { return "invalid sync key: " + detail; }
};

// The error of every transport, message and session operation.
class SyncError {
 public:
  struct Io {
    IoError error;
  };
  struct Protocol {
    ProtocolError error;
  };
  struct UnexpectedMessage {
    std::string expected, got;
  };
  struct Remote {
    std::string text;
  };
  struct Closed {};
  struct Database {
    StorageError error;
  };
  struct Patch {
    PatchError error;
  };
  struct Handshake {
    std::string text;
  };

  using Payload =
      std::variant<Io, Protocol, UnexpectedMessage, Remote, Closed, Database, Patch, Handshake>;
  enum class Kind : std::uint8_t {
    Io,
    Protocol,
    UnexpectedMessage,
    Remote,
    Closed,
    Database,
    Patch,
    Handshake
  };

  template <class T>
  requires std::is_constructible_v<Payload, T&&> SyncError(T&& payload)
      : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  // The wrapping conversions, so that ORV_TRY passes lower errors on.
  SyncError(IoError error) : payload_(Io{std::move(error)}) {}              // NOLINT
  SyncError(ProtocolError error) : payload_(Protocol{std::move(error)}) {}  // NOLINT
  SyncError(StorageError error) : payload_(Database{std::move(error)}) {}   // NOLINT
  SyncError(PatchError error) : payload_(Patch{std::move(error)}) {}        // NOLINT

  static SyncError handshake(std::string text) { return Handshake{std::move(text)}; }
  // An invalid-data I/O error of the transport itself ("message too large: ...").
  static SyncError invalid_data(std::string text) {
    return IoError::custom(IoErrorKind::InvalidData, std::move(text));
  }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&payload_);
  }

  std::string message() const;

 private:
  Payload payload_;
};

// An error value as the failed result of any sync function: `return fail(...)`.
template <class E>
std::unexpected<E> fail(E error) {
  return std::unexpected(std::move(error));
}

}  // namespace orvanta::sync
