/*
 * Builds the text of a sync failure on demand from the numbers and strings stored in the error.
 * ProtocolError and PatchError keep their numbers in general fields whose meaning depends on the
 * kind, so whatever fills them must use the order that the switch expects. SyncError holds one of
 * several alternatives and puts a prefix before the inner text. send_patch_error sends the peer a
 * PatchError's text without that prefix.
 */
#include "sync/sync_error.h"

#include <fmt/core.h>

#include "common/printable_text.h"

namespace orvanta::sync {

namespace {

// A peer's error text reaches the user's terminal: at most this many
// characters of it are shown.
constexpr std::size_t kShownRemoteCharacters = 1000;

}  // namespace

std::string ProtocolError::message() const {
  // There is no default case, so compilers that check switches can point out a kind without a
  // text. The empty string after the switch is reached only by a value outside the enumeration.
  switch (kind) {
    case Kind::Truncated:
      // Here first is the size needed and second the size found; in the count and size-limit cases
      // below, first is the offending number and second the limit.
      return fmt::format("{}: expected at least {} bytes, got {}", context, first, second);
    case Kind::UnknownMessageType:
      return fmt::format("unknown message type: {}", first);
    case Kind::CountExceedsPayload:
      return fmt::format("{}: count {} exceeds the {} entries present", context, first, second);
    case Kind::ReserveFailed:
      return fmt::format("{}: unable to reserve capacity for {} items", context, first);
    case Kind::LengthMismatch:
      return fmt::format("{}: expected exactly {} bytes, got {}", context, first, second);
    case Kind::InvalidPageType:
      return fmt::format("invalid page type in page digest: {}", first);
    case Kind::InvalidValueType:
      return fmt::format("invalid value type in diff entry: {}", first);
    case Kind::MessageTooLarge:
      return fmt::format("sync message is {} bytes, maximum is {}", first, second);
    case Kind::ValueTooLarge:
      return fmt::format("sync value is {} bytes, maximum is {}; streaming sync is required", first,
                         second);
    case Kind::InvalidLength:
      return fmt::format("{} length {} is invalid; maximum is {}", context, first, second);
    case Kind::InvalidBool:
      return fmt::format("{}: invalid boolean byte {}", context, first);
  }
  return {};
}

std::string PatchError::message() const {
  switch (kind) {
    case Kind::InvalidMagic:
      // The width of 10 includes the 0x, so the number is padded to eight digits: 1 prints as
      // 0x00000001.
      return fmt::format("invalid patch magic: expected {:#010x}, got {:#010x}", first, second);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported patch version: {}", first);
    case Kind::Truncated:
      return fmt::format("patch data truncated: expected at least {} bytes, got {}", first, second);
    case Kind::InvalidEntryKind:
      return fmt::format("invalid entry kind: {}", first);
    case Kind::UnsupportedFlags:
      // The width of 4 includes the 0x as well, so flags of 2 print as 0x02.
      return fmt::format("unsupported patch flags: {:#04x}", first);
    case Kind::InvalidEntryCount:
      return fmt::format("invalid patch entry count {}: maximum is {}", first, second);
    case Kind::ReserveFailed:
      return fmt::format("unable to reserve storage for {} patch entries", first);
    case Kind::InvalidEntry:
      // The index counts from zero, as validate_patch and decode_patch pass their loop counters:
      // the first entry is reported as entry 0.
      return fmt::format("invalid patch entry {}: {}", index, reason);
    case Kind::InvalidCrdtEntry:
      return fmt::format("invalid CRDT patch entry {}: {}", index, reason);
    case Kind::TooLarge:
      return fmt::format("serialized patch is {} bytes, sync payload limit is {}", first, second);
    case Kind::TrailingBytes:
      // For 40 bytes whose entries end at 33, first is 40 and second is 33, which leaves 7 bytes
      // unexplained.
      return fmt::format("patch has {} bytes, but entries end at {}", first, second);
  }
  return {};
}

std::string SyncError::message() const {
  // One overload per alternative and no catch-all, so a new alternative does not compile until it
  // is given a text.
  struct Text {
    std::string operator()(const Io& e) const {
      // A note added by broken_run is part of display() and so follows this prefix;
      // cancelled_run_text returns the same text without the prefix.
      return "transport I/O error: " + e.error.display();
    }
    std::string operator()(const Protocol& e) const {
      return "protocol error: " + e.error.message();
    }
    std::string operator()(const UnexpectedMessage& e) const {
      return fmt::format("unexpected message: expected {}, got {}", e.expected, e.got);
    }
    std::string operator()(const Remote& e) const {
      // send_patch stores the peer's text at full length; the cut to 1000 characters happens only
      // here, when the message is built.
      return "remote error: " + printable_excerpt(e.text, kShownRemoteCharacters);
    }
    std::string operator()(const Closed&) const { return "transport closed"; }
    std::string operator()(const Database& e) const {
      return "database error: " + e.error.message();
    }
    std::string operator()(const Patch& e) const { return "patch error: " + e.error.message(); }
    std::string operator()(const Handshake& e) const { return "handshake failed: " + e.text; }
  };
  return std::visit(Text{}, payload_);
}

}  // namespace orvanta::sync
