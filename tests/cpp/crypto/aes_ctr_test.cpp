// AES-256-CTR against the shared vectors and against counter blocks built by
// hand and encrypted with plain AES (ECB), so that the 128-bit carry rule is
// checked independently of OpenSSL's counter handling.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/aes_ctr.h"
#include "crypto/test_vectors.h"

namespace orvanta {
namespace {

using test::from_hex;
using test::to_hex;
using Block = std::array<std::uint8_t, 16>;

// Keystream from explicit counter blocks: AES-256-ECB(key, C + i), C big-endian.
std::vector<std::uint8_t> reference_keystream(const std::array<std::uint8_t, 32>& key, Block ctr,
                                              std::size_t size) {
  std::vector<std::uint8_t> blocks;
  while (blocks.size() < size) {
    blocks.insert(blocks.end(), ctr.begin(), ctr.end());
    for (int i = 15; i >= 0 && ++ctr[static_cast<std::size_t>(i)] == 0; --i) {
    }
  }
  std::vector<std::uint8_t> out(blocks.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, blocks.data(), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size);
  return out;
}

TEST(AesCtr, MatchesSharedVectors) {
  const auto doc = test::load_vectors("crypto.json");
  const auto& cases = doc["aes256_ctr"].items;
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto key = from_hex(c["key"].text);
    const auto iv = from_hex(c["iv"].text);
    const auto plain = from_hex(c["plaintext"].text);
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(iv.size(), 16u);
    std::vector<std::uint8_t> out(plain.size());
    aes256_ctr_xor(KeyView(key.data(), 32), std::span<const std::uint8_t, 16>(iv.data(), 16),
                   plain, out);
    EXPECT_EQ(to_hex(out), c["ciphertext"].text) << "iv " << c["iv"].text;
    // Decryption is the same operation, here in place.
    aes256_ctr_xor(KeyView(key.data(), 32), std::span<const std::uint8_t, 16>(iv.data(), 16),
                   out, out);
    EXPECT_EQ(out, plain);
  }
}

TEST(AesCtr, CounterCarriesThroughAll128Bits) {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  struct Case {
    const char* name;
    Block iv;
  };
  Block low_wrap{};  // low 64 bits 2^64 - 5: wraps into the high half inside a page
  std::memset(low_wrap.data() + 8, 0xFF, 8);
  low_wrap[15] = 0xFB;
  low_wrap[7] = 0x41;
  Block full_wrap;  // 2^128 - 2: wraps to zero
  full_wrap.fill(0xFF);
  full_wrap[15] = 0xFE;
  Block word_wrap{};  // low 32 bits near 2^32: the common optimised carry path
  std::memset(word_wrap.data() + 12, 0xFF, 4);
  const Case cases[] = {{"low64", low_wrap}, {"all128", full_wrap}, {"low32", word_wrap}};
  for (const Case& c : cases) {
    for (std::size_t size : {std::size_t{100}, std::size_t{8160}}) {
      std::vector<std::uint8_t> zeros(size, 0), out(size);
      aes256_ctr_xor(KeyView(key), c.iv, zeros, out);
      EXPECT_EQ(to_hex(out), to_hex(reference_keystream(key, c.iv, size)))
          << c.name << " size " << size;
    }
  }
}

TEST(AesCtr, ConsecutiveCallsAreIndependent) {
  // A call must not inherit key, counter or keystream position from the last.
  std::array<std::uint8_t, 32> k1{}, k2{};
  k2[0] = 1;
  Block iv{};
  std::vector<std::uint8_t> zeros(21, 0), a(21), b(21), c(21);
  aes256_ctr_xor(KeyView(k1), iv, zeros, a);
  aes256_ctr_xor(KeyView(k2), iv, zeros, b);
  aes256_ctr_xor(KeyView(k1), iv, zeros, c);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, b);
  EXPECT_EQ(to_hex(a), to_hex(reference_keystream(k1, iv, 21)));
}

}  // namespace
}  // namespace orvanta
