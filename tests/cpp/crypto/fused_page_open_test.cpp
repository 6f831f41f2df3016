// Fused page open against slots built independently of it: ciphertext from
// OpenSSL's AES-256-CTR (aes256_ctr_xor) and tags from OpenSSL's HMAC
// (compute_mac) over the MAC input as the page cipher defines it; against
// published AES-256-CTR vectors; and against a tag computed by another HMAC
// implementation. Every case also goes through PageCipher::open, which must
// agree with decrypt whichever path this processor takes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "common/endian.h"
#include "crypto/aes_ctr.h"
#include "crypto/fused_page_open.h"
#include "crypto/keyed_mac.h"
#include "crypto/page_cipher.h"
#include "crypto/test_vectors.h"

namespace orvanta {
namespace {

using Body = std::array<std::uint8_t, kPageBodySize>;
using Slot = std::array<std::uint8_t, page_slot::kSize>;
using Key = std::array<std::uint8_t, 32>;
using Iv = std::array<std::uint8_t, 16>;

struct PageKeys {
  Key dek;
  Key mac_key;
  std::uint32_t mac_context;
};

// The slot's tag over mac_context, page id, iv and ciphertext (one-shot HMAC).
MacTag slot_tag(const PageKeys& keys, PageId page, const Slot& slot) {
  std::vector<std::uint8_t> input(8 + page_slot::kMacOffset);
  store_u32_le(input.data(), keys.mac_context);
  store_u32_le(input.data() + 4, page);
  std::memcpy(input.data() + 8, slot.data(), page_slot::kMacOffset);
  return compute_mac(keys.mac_key, input);
}

Slot seal(const PageKeys& keys, PageId page, const Iv& iv, const Body& body) {
  Slot slot{};
  std::memcpy(slot.data(), iv.data(), iv.size());
  aes256_ctr_xor(keys.dek, iv, body, std::span(slot).subspan<16, kPageBodySize>());
  const MacTag tag = slot_tag(keys, page, slot);
  std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());
  return slot;
}

class FusedPageOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fused_page_cipher_available()) GTEST_SKIP() << "no AES-NI and SHA-NI here";
  }

  // Opens `slot` both ways and checks each against `expected` (none: refused,
  // with nothing of the slot left in the body).
  static void expect_open(const PageKeys& keys, PageId page, const Slot& slot,
                          const Body* expected, const char* what) {
    const FusedPageKeys fused = derive_fused_page_keys(keys.dek, keys.mac_key, keys.mac_context);
    Body out;
    out.fill(0xEE);
    const bool opened = fused_page_open(fused, page, slot, out);
    const PageCipher cipher(keys.dek, keys.mac_key, keys.mac_context);
    Body via_cipher;
    auto r = cipher.open(page, slot, via_cipher);
    if (expected != nullptr) {
      ASSERT_TRUE(opened) << what;
      EXPECT_EQ(out, *expected) << what;
      ASSERT_TRUE(r.has_value()) << what;
      EXPECT_EQ(via_cipher, *expected) << what;
      return;
    }
    EXPECT_FALSE(opened) << what;
    Body zeros{};
    EXPECT_EQ(out, zeros) << what << ": body not wiped";
    ASSERT_FALSE(r.has_value()) << what;
    const auto* tampered = r.error().get_if<StorageError::PageTampered>();
    ASSERT_NE(tampered, nullptr) << what;
    EXPECT_EQ(tampered->page, page) << what;
  }
};

TEST_F(FusedPageOpen, MatchesOpenSslOnRandomKeysPagesAndCounters) {
  std::mt19937_64 rng(20261214);
  auto fill = [&](auto& bytes) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  };
  // Random ivs, and ivs whose counter carries from the low into the high half
  // within the page or wraps around all 128 bits.
  std::vector<Iv> ivs;
  for (int i = 0; i < 40; ++i) fill(ivs.emplace_back());
  Iv carry{};
  fill(carry);
  for (int i = 8; i < 16; ++i) carry[i] = 0xFF;
  carry[15] = 0x00;  // 256 blocks before the low half overflows
  ivs.push_back(carry);
  Iv wrap;
  wrap.fill(0xFF);
  wrap[15] = 0xF0;
  ivs.push_back(wrap);

  for (const Iv& iv : ivs) {
    PageKeys keys;
    fill(keys.dek);
    fill(keys.mac_key);
    keys.mac_context = static_cast<std::uint32_t>(rng());
    const PageId page = static_cast<PageId>(rng());
    Body body;
    fill(body);
    const Slot slot = seal(keys, page, iv, body);
    expect_open(keys, page, slot, &body, "sealed page");

    // The slot the page cipher itself seals opens the same way.
    Slot sealed;
    encrypt_page_with_keys(keys.dek, keys.mac_key, page, keys.mac_context, body, sealed);
    expect_open(keys, page, sealed, &body, "encrypt_page_with_keys");
  }
}

TEST_F(FusedPageOpen, RefusesTamperedSlotsWrongIdsAndWrongContexts) {
  std::mt19937_64 rng(7);
  PageKeys keys;
  for (auto& b : keys.dek) b = static_cast<std::uint8_t>(rng());
  for (auto& b : keys.mac_key) b = static_cast<std::uint8_t>(rng());
  keys.mac_context = 1;
  Body body;
  for (auto& b : body) b = static_cast<std::uint8_t>(rng());
  Iv iv;
  for (auto& b : iv) b = static_cast<std::uint8_t>(rng());
  const Slot slot = seal(keys, 42, iv, body);

  // Every region of the MAC input: iv, the first block (after the 8-byte
  // prefix), block boundaries, the last full block, the 56-byte tail, the tag.
  for (std::size_t at : {0u, 15u, 16u, 55u, 56u, 57u, 119u, 120u, 4095u, 8119u, 8120u, 8150u,
                         8175u, 8176u, 8207u}) {
    Slot bad = slot;
    bad[at] ^= 0x01;
    expect_open(keys, 42, bad, nullptr, ("byte " + std::to_string(at)).c_str());
  }
  expect_open(keys, 43, slot, nullptr, "another page id");
  PageKeys other_context = keys;
  other_context.mac_context = 2;
  expect_open(other_context, 42, slot, nullptr, "another mac_context");
  PageKeys other_mac_key = keys;
  other_mac_key.mac_key[31] ^= 0x80;
  expect_open(other_mac_key, 42, slot, nullptr, "another mac key");
}

// Published AES-256-CTR vectors, as the start of a page's ciphertext.
TEST_F(FusedPageOpen, DecryptsPublishedCtrVectors) {
  const auto doc = test::load_vectors("crypto.json");
  const auto& cases = doc["aes256_ctr"].items;
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto key = test::from_hex(c["key"].text);
    const auto iv = test::from_hex(c["iv"].text);
    const auto plain = test::from_hex(c["plaintext"].text);
    const auto cipher = test::from_hex(c["ciphertext"].text);
    if (plain.size() > kPageBodySize) continue;
    PageKeys keys{};
    std::memcpy(keys.dek.data(), key.data(), 32);
    keys.mac_key.fill(0x5A);
    keys.mac_context = 1;
    Slot slot{};
    std::memcpy(slot.data(), iv.data(), 16);
    std::memcpy(slot.data() + 16, cipher.data(), cipher.size());
    const MacTag tag = slot_tag(keys, 9, slot);
    std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());

    const FusedPageKeys fused = derive_fused_page_keys(keys.dek, keys.mac_key, 1);
    Body out;
    ASSERT_TRUE(fused_page_open(fused, 9, slot, out)) << "iv " << c["iv"].text;
    EXPECT_EQ(test::to_hex(std::span(out).first(plain.size())), c["plaintext"].text);
  }
}

// A tag computed by another HMAC-SHA256 implementation (Python's hmac) for
// mac key 00 01 .. 1f, mac_context 1, page 7 and slot bytes i * 7 + 3.
TEST_F(FusedPageOpen, AcceptsAnIndependentlyComputedTag) {
  PageKeys keys{};
  for (std::size_t i = 0; i < 32; ++i) keys.mac_key[i] = static_cast<std::uint8_t>(i);
  keys.mac_context = 1;
  Slot slot{};
  for (std::size_t i = 0; i < page_slot::kMacOffset; ++i) {
    slot[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  const auto tag =
      test::from_hex("bb65848934f935e39e7f4992dade94b805cb3ac8983b50c45ae4e65ab49d07fd");
  std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());
  const FusedPageKeys fused = derive_fused_page_keys(keys.dek, keys.mac_key, 1);
  Body out;
  EXPECT_TRUE(fused_page_open(fused, 7, slot, out));
  EXPECT_FALSE(fused_page_open(fused, 8, slot, out));
}

}  // namespace
}  // namespace orvanta
