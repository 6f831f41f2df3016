// Content sealing: round trips of all sizes, the 48-byte minimum, and
// rejection of a wrong binding, wrong keys or any damaged byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

// The keys come from a new random key for each test, so the tests check properties of the seal and
// never fixed bytes.
class ContentSealFixture : public ::testing::Test {
 protected:
  ContentSealFixture() : keys_(region_content_keys(random_key().span())) {}

  static std::vector<std::uint8_t> plaintext(std::size_t n) {
    std::vector<std::uint8_t> p(n);
    // The pattern repeats only after 256 bytes, since 13 is odd, so neighbouring 16-byte blocks
    // differ and a swapped block would show.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return p;
  }
  // ASSERT leaves only this helper, so a caller's loop still goes on to its next case; `what`
  // tells the failures apart.
  static void expect_tampered(const Result<SecretBuffer, StorageError>& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_TRUE(r.error().is<StorageError::RegionSealTampered>()) << what;
  }

  KeyMaterial64 keys_;
};

TEST_F(ContentSealFixture, RoundTripsEveryLengthAroundTheBlockSize) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const auto p = plaintext(n);
    const auto blob = seal_content(keys_, 77, p);
    ASSERT_EQ(blob.size(), n + kSealOverhead);
    auto opened = open_content(keys_, 77, blob);
    ASSERT_TRUE(opened.has_value()) << n;
    ASSERT_EQ(opened->size(), n);
    // An empty buffer's data pointer may be null, so memcmp is skipped for n = 0.
    EXPECT_EQ(0, n == 0 ? 0 : std::memcmp(opened->data(), p.data(), n)) << n;
  }
}

TEST_F(ContentSealFixture, ShortBlobsAndWrongBindingOrKeysAreTampered) {
  // An empty plaintext gives the smallest blob, which makes 47 bytes exactly one too few.
  const auto blob = seal_content(keys_, 1, plaintext(0));
  ASSERT_EQ(blob.size(), 48u);
  expect_tampered(open_content(keys_, 1, std::span(blob).first(47)), "47-byte blob");
  expect_tampered(open_content(keys_, 1, {}), "empty blob");
  expect_tampered(open_content(keys_, 2, blob), "other binding");
  // The shift binds first, giving 4294967297, whose low 32 bits equal 1. A binding cut to 32 bits
  // would wrongly open this blob.
  expect_tampered(open_content(keys_, 1ull << 32 | 1, blob), "binding differing high");
  const KeyMaterial64 other = region_content_keys(random_key().span());
  expect_tampered(open_content(other, 1, blob), "other keys");
}

TEST_F(ContentSealFixture, EveryFlippedByteIsTampered) {
  const auto blob = seal_content(keys_, 9, plaintext(40));
  // Visits all 40 + 48 = 88 positions. Each round damages a fresh copy, so exactly one byte is
  // wrong at a time.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto damaged = blob;
    damaged[i] ^= 0x80;
    expect_tampered(open_content(keys_, 9, damaged), "flipped byte");
  }
}

TEST_F(ContentSealFixture, SealsDifferEvenForTheSamePlaintext) {
  const auto p = plaintext(32);
  // Both calls have the same keys, binding and plaintext, so a seal that depended on nothing else
  // would fail here.
  EXPECT_NE(seal_content(keys_, 3, p), seal_content(keys_, 3, p));
}

}  // namespace
}  // namespace orvanta
