// OverflowDigest: the payload digest of an overflow chain, stored in bytes
// 36..64 of the chain's first page (transaction layer).
//
// BLAKE3 in key-derivation mode under the fixed 43-byte context
// kOverflowDigestContext, fed the total length as a little-endian u32 and then
// the data bytes of every page in chain order; the digest is the first 28
// bytes of the output. The same context serves the writer, both readers and
// the integrity check.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/blake3_hash.h"
#include "page/page.h"

namespace orvanta {

inline constexpr std::string_view kOverflowDigestContext =
    "orvantadb overflow payload merkle digest v1";
static_assert(kOverflowDigestContext.size() == 43);

class OverflowDigest {
 public:
  explicit OverflowDigest(std::uint32_t total_length);
  void update(std::span<const std::uint8_t> bytes) noexcept { hasher_.update(bytes); }
  MerkleHash finish() const noexcept;

 private:
  Blake3Hasher hasher_;
};

}  // namespace orvanta
