// Page slots built independently of the fused page cipher, for its tests:
// ciphertext from OpenSSL's AES-256-CTR (aes256_ctr_xor) and tags from
// OpenSSL's one-shot HMAC (compute_mac) over the MAC input as
// crypto/page_cipher.h defines it; and the random cases they are built from,
// with ivs whose counters carry between the 64-bit halves or wrap around.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/endian.h"
#include "crypto/aes_ctr.h"
#include "crypto/fused_page_keys.h"
#include "crypto/keyed_mac.h"
#include "crypto/page_cipher.h"

namespace orvanta::test {

using PageBody = std::array<std::uint8_t, kPageBodySize>;
using PageSlot = std::array<std::uint8_t, page_slot::kSize>;
using PageIv = std::array<std::uint8_t, page_slot::kIvSize>;

struct RawPageKeys {
  std::array<std::uint8_t, 32> dek;
  std::array<std::uint8_t, 32> mac_key;
  std::uint32_t mac_context;
};

// The slot's tag over mac_context, page id, iv and ciphertext.
inline MacTag reference_slot_tag(const RawPageKeys& keys, PageId page, const PageSlot& slot) {
  std::vector<std::uint8_t> input(8 + page_slot::kMacOffset);
  store_u32_le(input.data(), keys.mac_context);
  store_u32_le(input.data() + 4, page);
  std::memcpy(input.data() + 8, slot.data(), page_slot::kMacOffset);
  return compute_mac(keys.mac_key, input);
}

// What encrypt_page writes when its random iv comes out as `iv`.
inline PageSlot reference_seal(const RawPageKeys& keys, PageId page, const PageIv& iv,
                               const PageBody& body) {
  PageSlot slot{};
  std::memcpy(slot.data(), iv.data(), iv.size());
  aes256_ctr_xor(keys.dek, iv, body,
                 std::span(slot).subspan<page_slot::kCiphertextOffset, kPageBodySize>());
  const MacTag tag = reference_slot_tag(keys, page, slot);
  std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());
  return slot;
}

template <class Bytes>
void fill_from(std::mt19937_64& rng, Bytes& bytes) {
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
}

inline RawPageKeys random_page_keys(std::mt19937_64& rng) {
  RawPageKeys keys;
  fill_from(rng, keys.dek);
  fill_from(rng, keys.mac_key);
  keys.mac_context = static_cast<std::uint32_t>(rng());
  return keys;
}

// `random_count` random ivs, then ivs whose low counter half overflows into
// the high half, and ivs whose whole 128-bit counter wraps to zero, after
// 1, 4, 5, 256, 508 and 509 of the page's 510 keystream blocks: in the first
// MAC block, at its edge, mid-page, and in the last blocks.
inline std::vector<PageIv> counter_edge_ivs(std::mt19937_64& rng, int random_count) {
  std::vector<PageIv> ivs;
  for (int i = 0; i < random_count; ++i) fill_from(rng, ivs.emplace_back());
  for (const std::uint64_t blocks_before : {1, 4, 5, 256, 508, 509}) {
    const std::uint64_t low = ~std::uint64_t{0} - (blocks_before - 1);
    PageIv carry;
    fill_from(rng, carry);
    store_u64_be(carry.data() + 8, low);
    ivs.push_back(carry);
    PageIv wrap;
    store_u64_be(wrap.data(), ~std::uint64_t{0});
    store_u64_be(wrap.data() + 8, low);
    ivs.push_back(wrap);
  }
  return ivs;
}

// Tests of the fused paths, skipped where the processor cannot run them.
class FusedCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fused_page_cipher_available()) GTEST_SKIP() << "no AES-NI and SHA-NI here";
  }
};

}  // namespace orvanta::test
