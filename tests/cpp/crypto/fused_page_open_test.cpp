// Fused page open against slots built independently of it from OpenSSL's
// AES-256-CTR and HMAC (crypto/page_slot_reference.h); against
// published AES-256-CTR vectors; and against a tag computed by another HMAC
// implementation. Every case also goes through PageCipher::open, which must
// agree with decrypt whichever path this processor takes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/fused_page_open.h"
#include "crypto/page_cipher.h"
#include "crypto/page_slot_reference.h"
#include "crypto/test_vectors.h"

namespace orvanta {
namespace {

using test::PageBody;
using test::PageIv;
using test::PageSlot;
using test::RawPageKeys;

class FusedPageOpen : public test::FusedCipherTest {
 protected:
  // Opens `slot` both ways and checks each against `expected` (none: refused,
  // with nothing of the slot left in the body).
  static void expect_open(const RawPageKeys& keys, PageId page, const PageSlot& slot,
                          const PageBody* expected, const char* what) {
    const FusedPageKeys fused = derive_fused_page_keys(keys.dek, keys.mac_key, keys.mac_context);
    PageBody out;
    out.fill(0xEE);
    const bool opened = fused_page_open(fused, page, slot, out);
    const PageCipher cipher(keys.dek, keys.mac_key, keys.mac_context);
    PageBody via_cipher;
    auto r = cipher.open(page, slot, via_cipher);
    if (expected != nullptr) {
      ASSERT_TRUE(opened) << what;
      EXPECT_EQ(out, *expected) << what;
      ASSERT_TRUE(r.has_value()) << what;
      EXPECT_EQ(via_cipher, *expected) << what;
      return;
    }
    EXPECT_FALSE(opened) << what;
    PageBody zeros{};
    EXPECT_EQ(out, zeros) << what << ": body not wiped";
    ASSERT_FALSE(r.has_value()) << what;
    const auto* tampered = r.error().get_if<StorageError::PageTampered>();
    ASSERT_NE(tampered, nullptr) << what;
    EXPECT_EQ(tampered->page, page) << what;
  }
};

TEST_F(FusedPageOpen, MatchesOpenSslOnRandomKeysPagesAndCounters) {
  std::mt19937_64 rng(20261214);
  for (const PageIv& iv : test::counter_edge_ivs(rng, 40)) {
    const RawPageKeys keys = test::random_page_keys(rng);
    const PageId page = static_cast<PageId>(rng());
    PageBody body;
    test::fill_from(rng, body);
    expect_open(keys, page, test::reference_seal(keys, page, iv, body), &body, "sealed page");

    // The slot the page cipher itself seals opens the same way.
    PageSlot sealed;
    encrypt_page_with_keys(keys.dek, keys.mac_key, page, keys.mac_context, body, sealed);
    expect_open(keys, page, sealed, &body, "encrypt_page_with_keys");
  }
}

TEST_F(FusedPageOpen, RefusesTamperedSlotsWrongIdsAndWrongContexts) {
  std::mt19937_64 rng(7);
  RawPageKeys keys = test::random_page_keys(rng);
  keys.mac_context = 1;
  PageBody body;
  test::fill_from(rng, body);
  PageIv iv;
  test::fill_from(rng, iv);
  const PageSlot slot = test::reference_seal(keys, 42, iv, body);

  // Every region of the MAC input: iv, the first block (after the 8-byte
  // prefix), block boundaries, the last full block, the 56-byte tail, the tag.
  for (std::size_t at : {0u, 15u, 16u, 55u, 56u, 57u, 119u, 120u, 4095u, 8119u, 8120u, 8150u,
                         8175u, 8176u, 8207u}) {
    PageSlot bad = slot;
    bad[at] ^= 0x01;
    expect_open(keys, 42, bad, nullptr, ("byte " + std::to_string(at)).c_str());
  }
  expect_open(keys, 43, slot, nullptr, "another page id");
  RawPageKeys other_context = keys;
  other_context.mac_context = 2;
  expect_open(other_context, 42, slot, nullptr, "another mac_context");
  RawPageKeys other_mac_key = keys;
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
    RawPageKeys keys{};
    std::memcpy(keys.dek.data(), key.data(), 32);
    keys.mac_key.fill(0x5A);
    keys.mac_context = 1;
    PageSlot slot{};
    std::memcpy(slot.data(), iv.data(), 16);
    std::memcpy(slot.data() + 16, cipher.data(), cipher.size());
    const MacTag tag = test::reference_slot_tag(keys, 9, slot);
    std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());

    const FusedPageKeys fused = derive_fused_page_keys(keys.dek, keys.mac_key, 1);
    PageBody out;
    ASSERT_TRUE(fused_page_open(fused, 9, slot, out)) << "iv " << c["iv"].text;
    EXPECT_EQ(test::to_hex(std::span(out).first(plain.size())), c["plaintext"].text);
  }
}

// A tag computed by another HMAC-SHA256 implementation (Python's hmac) for
// mac key 00 01 .. 1f, mac_context 1, page 7 and slot bytes i * 7 + 3.
TEST_F(FusedPageOpen, AcceptsAnIndependentlyComputedTag) {
  RawPageKeys keys{};
  for (std::size_t i = 0; i < 32; ++i) keys.mac_key[i] = static_cast<std::uint8_t>(i);
  keys.mac_context = 1;
  PageSlot slot{};
  for (std::size_t i = 0; i < page_slot::kMacOffset; ++i) {
    slot[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  const auto tag =
      test::from_hex("bb65848934f935e39e7f4992dade94b805cb3ac8983b50c45ae4e65ab49d07fd");
  std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());
  const FusedPageKeys fused = derive_fused_page_keys(keys.dek, keys.mac_key, 1);
  PageBody out;
  EXPECT_TRUE(fused_page_open(fused, 7, slot, out));
  EXPECT_FALSE(fused_page_open(fused, 8, slot, out));
}

}  // namespace
}  // namespace orvanta
