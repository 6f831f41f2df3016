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

// NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt): four blocks from one counter.
TEST(AesCtr, MatchesNistSp80038aVector) {
  const auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::vector<std::uint8_t> out(plain.size());
  aes256_ctr_xor(KeyView(key.data(), 32), std::span<const std::uint8_t, 16>(iv.data(), 16), plain,
                 out);
  EXPECT_EQ(to_hex(out),
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
            "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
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

TEST(AesCtr, SessionMatchesOneCallPerMessage) {
  // One key schedule for many ivs: each message, whatever its length or the
  // one before, gets the keystream a lone call would give it.
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Block carry{};
  carry.fill(0xFF);
  Block low{};
  low[15] = 3;
  const struct {
    Block iv;
    std::size_t size;
  } messages[] = {{low, 21}, {carry, 8160}, {low, 8160}, {Block{}, 5}, {carry, 33}};
  AesCtrSession session{KeyView(key)};
  for (const auto& m : messages) {
    std::vector<std::uint8_t> in(m.size, 0x5A), by_session(m.size), by_call(m.size);
    session.xor_stream(m.iv, in, by_session);
    aes256_ctr_xor(KeyView(key), m.iv, in, by_call);
    EXPECT_EQ(to_hex(by_session), to_hex(by_call)) << "size " << m.size;
  }
}

}  // namespace
}  // namespace orvanta
