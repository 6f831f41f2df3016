// The 8-byte identity of a database in sync. Big-endian on the wire (in Hello,
// HelloAck and the patch header); shown to users as 16 lower-case hex digits.
//
// Layer: sync.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace orvanta::sync {

struct NodeId {
  std::uint64_t value = 0;

  friend auto operator<=>(const NodeId&, const NodeId&) = default;
  // Exactly 16 lower-case hexadecimal digits, leading zeros kept.
  std::string text() const;
};

}  // namespace orvanta::sync
