// AES-256 key wrap: published vectors, round trip, and rejection of a wrong
// KEK or damaged bytes without releasing key bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/key_wrap.h"
#include "crypto/random.h"
#include "crypto/test_vectors.h"

namespace orvanta {
namespace {

using test::from_hex;
using test::to_hex;

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::string& hex) {
  const auto v = from_hex(hex);
  EXPECT_EQ(v.size(), N);
  std::array<std::uint8_t, N> a{};
  std::memcpy(a.data(), v.data(), N);
  return a;
}

TEST(KeyWrap, MatchesSharedVectorsBothWays) {
  const auto doc = test::load_vectors("crypto.json");
  const auto& cases = doc["aes256_key_wrap"].items;
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto kek = array_of<32>(c["kek"].text);
    const auto key = array_of<32>(c["key"].text);
    const auto wrapped = array_of<40>(c["wrapped"].text);
    EXPECT_EQ(to_hex(wrap_key(KeyView(kek), KeyView(key))), c["wrapped"].text);
    auto unwrapped = unwrap_key(KeyView(kek), wrapped);
    ASSERT_TRUE(unwrapped.has_value());
    EXPECT_EQ(to_hex(*unwrapped), c["key"].text);
  }
}

// RFC 3394 section 4.6: 256 bits of key data wrapped with a 256-bit KEK.
TEST(KeyWrap, MatchesRfc3394Vector) {
  std::array<std::uint8_t, 32> kek;
  for (std::size_t i = 0; i < kek.size(); ++i) kek[i] = static_cast<std::uint8_t>(i);
  const auto key =
      array_of<32>("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
  const char* wrapped =
      "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21";
  EXPECT_EQ(to_hex(wrap_key(KeyView(kek), KeyView(key))), wrapped);
  auto unwrapped = unwrap_key(KeyView(kek), array_of<40>(wrapped));
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(to_hex(*unwrapped), to_hex(key));
}

TEST(KeyWrap, RoundTripsRandomKeys) {
  for (int i = 0; i < 8; ++i) {
    const SecretKey32 kek = random_key();
    const SecretKey32 key = random_key();
    const WrappedKey wrapped = wrap_key(kek.span(), key.span());
    auto back = unwrap_key(kek.span(), wrapped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(to_hex(*back), to_hex(key));
  }
}

TEST(KeyWrap, WrongKekOrDamagedBytesFailToUnwrap) {
  const SecretKey32 kek = random_key();
  const SecretKey32 key = random_key();
  const WrappedKey wrapped = wrap_key(kek.span(), key.span());

  SecretKey32 other = kek;
  other[0] ^= 1;
  auto wrong = unwrap_key(other.span(), wrapped);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is<StorageError::KeyUnwrapFailed>());

  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    WrappedKey damaged = wrapped;
    damaged[i] ^= 0x40;
    auto r = unwrap_key(kek.span(), damaged);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_TRUE(r.error().is<StorageError::KeyUnwrapFailed>());
  }
}

// An unwrapper keyed once gives what unwrap_key gives, key after key: the
// RFC 3394 vector, random keys, and the integrity check on a wrong KEK or
// damaged bytes, with later unwraps unaffected by a failed one.
TEST(KeyWrap, UnwrapperKeyedOnceMatchesOneShotUnwrap) {
  std::array<std::uint8_t, 32> rfc_kek;
  for (std::size_t i = 0; i < rfc_kek.size(); ++i) rfc_kek[i] = static_cast<std::uint8_t>(i);
  KeyUnwrapper rfc{KeyView(rfc_kek)};
  auto vector_key = rfc.unwrap(array_of<40>(
      "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"));
  ASSERT_TRUE(vector_key.has_value());
  EXPECT_EQ(to_hex(*vector_key), "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");

  const SecretKey32 kek = random_key();
  SecretKey32 other = kek;
  other[31] ^= 1;
  KeyUnwrapper unwrapper(kek.span());
  KeyUnwrapper wrong(other.span());
  for (int i = 0; i < 8; ++i) {
    const SecretKey32 key = random_key();
    const WrappedKey wrapped = wrap_key(kek.span(), key.span());
    auto refused = wrong.unwrap(wrapped);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<StorageError::KeyUnwrapFailed>());
    WrappedKey damaged = wrapped;
    damaged[static_cast<std::size_t>(i) * 5] ^= 0x01;
    auto broken = unwrapper.unwrap(damaged);
    ASSERT_FALSE(broken.has_value()) << "byte " << i * 5;
    EXPECT_TRUE(broken.error().is<StorageError::KeyUnwrapFailed>());
    auto back = unwrapper.unwrap(wrapped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(to_hex(*back), to_hex(key));
  }
}

// Each thread re-keys one cipher context per call: a failed unwrap, a wrap
// and an unwrap under other keys in between, and other threads doing the same
// at once must leave every result as a lone call gives it.
TEST(KeyWrap, ReusedThreadContextGivesTheSameBytesAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<SecretKey32> keks(kThreads), keys(kThreads);
  std::vector<WrappedKey> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    keks[t] = random_key();
    keys[t] = random_key();
    expected[t] = wrap_key(keks[t].span(), keys[t].span());
  }
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int other = (t + 1) % kThreads;
      for (int round = 0; round < kRounds; ++round) {
        if (wrap_key(keks[t].span(), keys[t].span()) != expected[t]) failures[t] = "wrap";
        if (unwrap_key(keks[other].span(), expected[t]).has_value()) failures[t] = "wrong kek";
        auto back = unwrap_key(keks[t].span(), expected[t]);
        if (!back || to_hex(*back) != to_hex(keys[t])) failures[t] = "unwrap";
        auto theirs = unwrap_key(keks[other].span(), expected[other]);
        if (!theirs || to_hex(*theirs) != to_hex(keys[other])) failures[t] = "other unwrap";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace orvanta
