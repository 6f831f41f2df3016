// ValueHasher: the hash tables' fast 64-bit hasher, fed by Value::hash.
//
// Layer: sql (values). Hash values live only in memory: they are never stored
// or sent, so the function may change between versions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvanta::sql {

class ValueHasher {
 public:
  explicit ValueHasher(std::uint64_t seed = 0) : state_(seed ^ 0x9E3779B97F4A7C15ULL) {}

  void write_u8(std::uint8_t v) { mix(v); }
  void write_u32(std::uint32_t v) { mix(v); }
  void write_u64(std::uint64_t v) { mix(v); }
  void write_bytes(std::span<const std::uint8_t> bytes);
  void write_str(std::string_view s);

  std::uint64_t finish() const;

 private:
  void mix(std::uint64_t word) {
    state_ = (state_ ^ word) * 0x100000001B3ULL;
    state_ ^= state_ >> 29;
  }

  std::uint64_t state_;
};

class Value;
// One value's hash with a fresh hasher.
std::uint64_t hash_value(const Value& v);

}  // namespace orvanta::sql
