// Fused page seal against the OpenSSL seal: for random keys, page ids, bodies
// and ivs (counters carrying between the 64-bit halves and wrapping around)
// the slot is byte for byte encrypt_page's for the same iv, and it opens, on
// the fused path and on OpenSSL's, to the body sealed. (PageCipher's own
// encrypt and encrypt_batch take this path where it runs; page_tamper_test
// opens what they write.)
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/fused_page_open.h"
#include "crypto/fused_page_seal.h"
#include "crypto/page_cipher.h"
#include "crypto/page_slot_reference.h"
#include "crypto/test_vectors.h"

namespace orvanta {
namespace {

using test::PageBody;
using test::PageIv;
using test::PageSlot;
using test::RawPageKeys;

class FusedPageSeal : public test::FusedCipherTest {};

TEST_F(FusedPageSeal, WritesEncryptPagesSlotAndOpensBothWays) {
  std::mt19937_64 rng(20261215);
  for (const PageIv& iv : test::counter_edge_ivs(rng, 40)) {
    const RawPageKeys keys = test::random_page_keys(rng);
    const PageId page = static_cast<PageId>(rng());
    PageBody body;
    test::fill_from(rng, body);
    const FusedPageKeys fused = derive_fused_page_keys(keys.dek, keys.mac_key, keys.mac_context);
    const std::string what = "iv " + test::to_hex(iv);

    // Sealed inside guard bytes, which must stay as they were.
    constexpr std::size_t kGuard = 64;
    std::vector<std::uint8_t> buffer(kGuard + page_slot::kSize + kGuard, 0xA5);
    const std::span<std::uint8_t, page_slot::kSize> slot(buffer.data() + kGuard, page_slot::kSize);
    fused_page_seal(fused, page, iv, body, slot);
    const PageSlot expected = test::reference_seal(keys, page, iv, body);
    ASSERT_TRUE(std::equal(slot.begin(), slot.end(), expected.begin())) << what;
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + kGuard,
                            [](std::uint8_t b) { return b == 0xA5; })) << what;
    EXPECT_TRUE(std::all_of(buffer.end() - kGuard, buffer.end(),
                            [](std::uint8_t b) { return b == 0xA5; })) << what;

    PageBody by_fused;
    ASSERT_TRUE(fused_page_open(fused, page, expected, by_fused)) << what;
    EXPECT_EQ(by_fused, body) << what;
    PageBody by_openssl;
    ASSERT_TRUE(decrypt_page(keys.dek, hmac_state_with_u32(keys.mac_key, keys.mac_context), page,
                             expected, by_openssl)
                    .has_value())
        << what;
    EXPECT_EQ(by_openssl, body) << what;

    // encrypt_page's own slot, under the iv it drew, sealed again.
    PageSlot by_encrypt_page;
    encrypt_page_with_keys(keys.dek, keys.mac_key, page, keys.mac_context, body, by_encrypt_page);
    PageSlot resealed;
    fused_page_seal(fused, page, std::span(by_encrypt_page).first<page_slot::kIvSize>(), body,
                    resealed);
    EXPECT_EQ(resealed, by_encrypt_page) << what;
  }
}

}  // namespace
}  // namespace orvanta
