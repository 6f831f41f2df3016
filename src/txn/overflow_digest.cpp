/*
 * Hashes the payload length ahead of the payload bytes, so the digest from finish() depends on the
 * declared size as well as the content.
 */
#include "txn/overflow_digest.h"

#include <algorithm>
#include <array>

#include "common/endian.h"

namespace orvanta {

OverflowDigest::OverflowDigest(std::uint32_t total_length)
    : hasher_(Blake3Hasher::derive_key(kOverflowDigestContext)) {
  std::array<std::uint8_t, 4> length{};
  store_u32_le(length.data(), total_length);
  hasher_.update(length);
}

MerkleHash OverflowDigest::finish() const noexcept {
  MerkleHash out{};
  hasher_.finalize(out);
  return out;
}

}  // namespace orvanta
