// Byte strings for the codec tests, written field by field so that a test
// reads like the format's byte table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "sync/patch.h"
#include "sync/sync_message.h"

namespace orvanta::sync::wire {

struct Builder {
  Bytes b;

  Builder& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Builder& u16(std::uint16_t v) {
    b.resize(b.size() + 2);
    store_u16_le(b.data() + b.size() - 2, v);
    return *this;
  }
  Builder& u32(std::uint32_t v) {
    b.resize(b.size() + 4);
    store_u32_le(b.data() + b.size() - 4, v);
    return *this;
  }
  Builder& u64_be(std::uint64_t v) {
    b.resize(b.size() + 8);
    store_u64_be(b.data() + b.size() - 8, v);
    return *this;
  }
  Builder& fill(std::size_t n, std::uint8_t v = 0) {
    b.insert(b.end(), n, v);
    return *this;
  }
  Builder& bytes(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Builder& text(const std::string& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // A 20-byte CRDT stamp, big-endian.
  Builder& stamp(const CrdtStamp& s) {
    u64_be(static_cast<std::uint64_t>(s.time));
    b.resize(b.size() + 4);
    store_u32_be(b.data() + b.size() - 4, static_cast<std::uint32_t>(s.counter));
    return u64_be(s.node_id.value);
  }
};

// A message frame: type code, payload length, payload.
inline Bytes frame(std::uint8_t code, const Builder& payload) {
  Builder f;
  f.u8(code).u32(static_cast<std::uint32_t>(payload.b.size())).bytes(payload.b);
  return f.b;
}

// A patch header: magic, version, flags, source node, entry count.
inline Builder patch_header(std::uint32_t count, std::uint8_t flags = 0, std::uint8_t version = 2,
                            std::uint32_t magic = kPatchMagic) {
  Builder p;
  p.u32(magic).u8(version).u8(flags).u64_be(0x0102030405060708).u32(count);
  return p;
}

}  // namespace orvanta::sync::wire
