/*
 * Checks the random numbers behind index construction from the bottom up. The ChaCha block
 * function is compared with OpenSSL, the buffered stream with that block function, and
 * ConstructionRng with a stream under the same expanded key. Bounded draws and shuffles are then
 * checked by running a second generator from the same seed alongside. Since read_index shows how
 * many words of the current buffer are used, the tests also pin how much randomness each call
 * consumes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "ann/chacha.h"
#include "ann/construction_rng.h"

namespace orvanta::ann {
namespace {

// OpenSSL's ChaCha20 keystream for key and 16-byte IV (32-bit counter, then
// 96-bit nonce: input words 12..15).
std::vector<std::uint8_t> openssl_chacha20(const std::array<std::uint8_t, 32>& key,
                                           const std::array<std::uint8_t, 16>& iv,
                                           std::size_t bytes) {
  // Encryption XORs the keystream into the input, so encrypting zeros returns the keystream
  // itself.
  std::vector<std::uint8_t> zeros(bytes, 0), out(bytes, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(bytes)), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift; a plain int would overflow for a top byte of 0x80 or
  // more. Building the word from bytes gives the same result on any host byte order.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

TEST(ChaCha, BlockFunctionAtTwentyRoundsMatchesOpenSsl) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> iv{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The counter word starts as 0xA3A2A1FE. The third of the five blocks therefore uses 0xA3A2A200,
  // which tests the carry.
  iv[0] = 0xFE;  // counter low byte near a carry into the next byte
  const std::size_t blocks = 5;
  const auto stream = openssl_chacha20(key, iv, 64 * blocks);

  ChaChaBlock input{0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
  // Words 4 to 11 take the key and words 12 to 15 the IV, both read as little-endian.
  for (int w = 0; w < 8; ++w) input[4 + w] = le32(key.data() + 4 * w);
  for (int w = 0; w < 4; ++w) input[12 + w] = le32(iv.data() + 4 * w);
  for (std::size_t b = 0; b < blocks; ++b) {
    const ChaChaBlock out = chacha_block(input, 20);
    for (int w = 0; w < 16; ++w) ASSERT_EQ(out[w], le32(stream.data() + 64 * b + 4 * w)) << b;
    // Only the counter changes from block to block; key and nonce words stay as they are.
    ++input[12];
  }
}

TEST(ChaCha, StreamUsesTwelveRoundsFourBlocksPerRefill) {
  const std::array<std::uint32_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
  ChaChaStream stream(key);
  ChaChaBlock input{0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint32_t> expected;
  // Eight blocks of 16 words make 128 expected words, enough for two buffers of 64.
  for (std::uint32_t counter = 0; counter < 8; ++counter) {
    input[12] = counter;
    const ChaChaBlock out = chacha_block(input, 12);
    expected.insert(expected.end(), out.begin(), out.end());
  }
  // An index of 64 marks the buffer as used up, so a new stream fills it on the first draw.
  EXPECT_EQ(stream.read_index(), 64u);
  for (std::size_t i = 0; i < 63; ++i) ASSERT_EQ(stream.next32(), expected[i]) << i;
  // The draw straddling the refill: low half old word 63, high half new word 0.
  EXPECT_EQ(stream.next64(), std::uint64_t{expected[64]} << 32 | expected[63]);
  EXPECT_EQ(stream.read_index(), 1u);
  // Word 0 of the new buffer is spent, so this draw takes words 1 and 2, which are expected[65] as
  // the low half and expected[66] as the high half.
  EXPECT_EQ(stream.next64(), std::uint64_t{expected[66]} << 32 | expected[65]);
}

TEST(ConstructionRng, StreamSeeds) {
  EXPECT_EQ(stream_seed(0, 0, 0), 0xE220A8397B1DCDAFULL);
  const std::uint64_t seed = 0x50414C4958414E4EULL;
  // Changing either the index or the stream tag must change the seed, while equal arguments must
  // repeat it.
  EXPECT_NE(stream_seed(seed, kStreamLocal, 0), stream_seed(seed, kStreamLocal, 1));
  EXPECT_NE(stream_seed(seed, kStreamLocal, 0), stream_seed(seed, kStreamOverlay, 0));
  EXPECT_EQ(stream_seed(seed, kStreamLocal, 7), stream_seed(seed, kStreamLocal, 7));
  EXPECT_EQ(kStreamLocal, 0x4C4F43414C000000ULL);
  EXPECT_EQ(kStreamOverlay, 0x4F5645524C415900ULL);
}

TEST(ConstructionRng, NewGeneratorDrawsFromCounterZeroOfItsExpandedKey) {
  const std::uint64_t s = stream_seed(1, kStreamLocal, 3);
  ConstructionRng rng(s);
  ChaChaStream reference(construction_key(s));
  // 200 draws of 64 bits use 400 words, so the comparison runs across several refills.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(rng.next64(), reference.next64());
  // The key is eight PCG32 outputs: distinct seeds give distinct keys.
  EXPECT_NE(construction_key(s), construction_key(s + 1));
}

TEST(ConstructionRng, UniformIndexOfOneConsumesRejectedDraws) {
  const std::uint64_t s = stream_seed(5, kStreamOverlay, 0);
  // 64-bit form: zone 2^63 - 1, so draws with the top bit set are rejected.
  ConstructionRng peek(s), rng(s);
  // With n = 1 the low half of the product is the draw itself, so a draw is accepted when its top
  // bit is clear. peek replays the same draws to count how many that takes.
  std::size_t expected_draws = 0;
  for (;;) {
    ++expected_draws;
    if ((peek.next64() >> 63) == 0) break;
  }
  EXPECT_EQ(rng.uniform_index64(1), 0u);
  // A 64-bit draw uses two words. The equality relies on the count staying within the first
  // buffer, because the index starts over at a refill.
  EXPECT_EQ(rng.read_index(), 2 * expected_draws);
  // 32-bit form: zone 2^31 - 1.
  ConstructionRng peek32(s), rng32(s);
  std::size_t draws32 = 0;
  for (;;) {
    ++draws32;
    if ((peek32.next32() >> 31) == 0) break;
  }
  EXPECT_EQ(rng32.uniform_index32(1), 0u);
  EXPECT_EQ(rng32.read_index(), draws32);

  // Rejection happens at all for some seed within a few tries.
  bool rejected = false;
  // One accepted draw leaves the index at 2, so anything higher means a rejection. About half of
  // all draws are rejected, so 20 seeds without one would be very unlikely.
  for (std::uint64_t i = 0; i < 20 && !rejected; ++i) {
    ConstructionRng r(stream_seed(0, 0, i));
    r.uniform_index64(1);
    rejected = r.read_index() > 2;
  }
  EXPECT_TRUE(rejected);
}

TEST(ConstructionRng, UniformIndexIsTheHighHalfOfTheProduct) {
  ConstructionRng peek(stream_seed(2, 0, 0)), rng(stream_seed(2, 0, 0));
  const std::uint64_t n = 1000;
  // For n = 1000 there are 54 leading zeros, so the zone is 1000 * 2^54 - 1 and about 98 percent
  // of draws pass. The builtin is undefined for zero, so n must be positive.
  const std::uint64_t zone = (n << __builtin_clzll(n)) - 1;
  std::uint64_t expected = 0;
  for (;;) {
    // One factor is widened to 128 bits first, or the high half would be lost. That half is draw *
    // n / 2^64 rounded down, here 0 to 999.
    const unsigned __int128 m = static_cast<unsigned __int128>(peek.next64()) * n;
    if (static_cast<std::uint64_t>(m) <= zone) {
      expected = static_cast<std::uint64_t>(m >> 64);
      break;
    }
  }
  EXPECT_EQ(rng.uniform_index64(n), expected);
}

TEST(ConstructionRng, Shuffle) {
  // Two elements: one 32-bit draw with n = 2 swaps them exactly when it gives 0.
  for (std::uint64_t i = 0; i < 16; ++i) {
    const std::uint64_t s = stream_seed(9, kStreamLocal, i);
    ConstructionRng peek(s), rng(s);
    const std::uint32_t k = peek.uniform_index32(2);
    std::uint32_t list[2] = {10, 20};
    rng.shuffle(list);
    EXPECT_EQ(list[0], k == 0 ? 20u : 10u);
    // Equal positions show that the shuffle of two elements made one bounded draw, rejected words
    // included, and nothing more.
    EXPECT_EQ(rng.read_index(), peek.read_index());
  }
  // Fewer than two elements consume nothing; longer lists stay permutations
  // and repeat for the same stream.
  ConstructionRng idle(1);
  std::uint32_t one[1] = {4};
  idle.shuffle(one);
  idle.shuffle(std::span<std::uint32_t>());
  // Still 64, the index of a generator that has not drawn anything.
  EXPECT_EQ(idle.read_index(), 64u);
  std::vector<std::uint32_t> a(100), b(100);
  std::iota(a.begin(), a.end(), 0u);
  std::iota(b.begin(), b.end(), 0u);
  ConstructionRng ra(77), rb(77);
  ra.shuffle(a);
  rb.shuffle(b);
  EXPECT_EQ(a, b);
  std::vector<std::uint32_t> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> identity(100);
  std::iota(identity.begin(), identity.end(), 0u);
  // Sorting back to 0..99 proves that no element was lost or doubled. The next check rules out a
  // shuffle that leaves the list alone.
  EXPECT_EQ(sorted, identity);
  EXPECT_NE(a, identity);
}

}  // namespace
}  // namespace orvanta::ann
