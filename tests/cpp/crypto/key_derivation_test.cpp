// Labelled HKDF-SHA256 derivation: published vectors, equality with a
// standard HKDF of empty salt, and separation between the derived keys.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "crypto/key_derivation.h"
#include "crypto/test_vectors.h"

namespace orvanta {
namespace {

using test::from_hex;
using test::to_hex;

// The copy length is fixed at 32 and `v.size()` is not consulted, so `v` must hold at least 32
// bytes; bytes after the 32nd are dropped.
std::array<std::uint8_t, 32> array32(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, 32> a{};
  std::memcpy(a.data(), v.data(), 32);
  return a;
}

// Byte i is seed * 3 + i, reduced modulo 256 by the cast. Seed 4 gives 12, 13, ... 43. The result
// is the same on each run, so a failure can be reproduced.
std::array<std::uint8_t, 32> pattern_ikm(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return k;
}

// HKDF-SHA256 as OpenSSL's own KDF computes it, with no salt (RFC 5869 then
// uses 32 zero bytes).
std::array<std::uint8_t, 32> reference_hkdf(KeyView ikm, std::string label) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // A writable array, because the OpenSSL constructor takes a non-const `char*`. The length 0
  // passed with it below tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  // These entries only point at `digest`, the key and `label`, so all three must stay alive until
  // the derive call returns. Taking `label` by value gives a writable buffer that does. The end
  // marker is required, since OpenSSL walks the array until it meets it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(ikm.data()), 32),
      OSSL_PARAM_construct_octet_string("info", label.data(), label.size()),
      OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 32> out{};
  // ASSERT_EQ cannot be used in a function that returns a value. After a failed derive the test
  // goes on with whatever `out` holds, and this failure is already recorded.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(KeyDerivation, MatchesSharedHkdfVectors) {
  const auto doc = test::load_vectors("crypto.json");
  const auto& cases = doc["hkdf_sha256"].items;
  // With an empty list the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto salt = array32(from_hex(c["salt"].text));
    const auto ikm = array32(from_hex(c["ikm"].text));
    const auto info = from_hex(c["info"].text);
    const HkdfPrk prk = hkdf_extract(KeyView(salt), KeyView(ikm));
    // The expand step takes the keyed HMAC state from the extract, not the raw PRK bytes. The
    // whole hex string is compared, so each vector's `okm` must be exactly 32 bytes.
    EXPECT_EQ(to_hex(hkdf_expand32(prk.state, info)), c["okm"].text) << "info " << info.size();
  }
}

// RFC 5869 test cases 1 to 3: the extract step (HMAC keyed with the salt) gives
// the published PRK, and hkdf_expand32 from it the first 32 bytes of the OKM.
// Their salts and input keys are not 32 bytes long, so the extract runs on the
// HMAC state that hkdf_extract is built from.
TEST(KeyDerivation, MatchesRfc5869Vectors) {
  // The RFC asks for 42, 82 and 42 bytes of output. The first HMAC block of the expand step does
  // not depend on the requested length, so its 32 bytes can be compared alone.
  struct Case {
    std::vector<std::uint8_t> salt, ikm, info;
    const char* prk;
    const char* okm_first_block;
  };
  // Half-open range: `to` itself is left out, so range(0x00, 0x0d) gives 13 bytes. The bounds are
  // `int` because 0x100 does not fit in a byte; range(0xb0, 0x100) gives the 80 bytes 0xb0 to
  // 0xff.
  auto range = [](int from, int to) {
    std::vector<std::uint8_t> out;
    for (int b = from; b < to; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
  };
  const std::vector<std::uint8_t> ikm22(22, 0x0b);
  // The third RFC case has an empty salt, written here as 32 zero bytes. HMAC pads a short key
  // with zeros to its 64-byte block, so both give the same PRK.
  const Case cases[] = {
      {range(0x00, 0x0d), ikm22, range(0xf0, 0xfa),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {range(0x60, 0xb0), range(0x00, 0x50), range(0xb0, 0x100),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {std::vector<std::uint8_t>(32, 0), ikm22, {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const Case& c : cases) {
    HmacState extract(c.salt);
    extract.update(c.ikm);
    const MacTag prk = extract.finish();
    EXPECT_EQ(to_hex(prk), c.prk);
    EXPECT_EQ(to_hex(hkdf_expand32(HmacState(prk), c.info)), c.okm_first_block);
  }
}

TEST(KeyDerivation, ExtractWithoutSaltUsesThirtyTwoZeroBytes) {
  const auto ikm = pattern_ikm(4);
  const std::array<std::uint8_t, 32> zero{};
  const HkdfPrk unsalted = hkdf_extract(KeyView(ikm));
  const HkdfPrk salted = hkdf_extract(KeyView(zero), KeyView(ikm));
  EXPECT_EQ(to_hex(unsalted.prk), to_hex(salted.prk));
  // The extract step is plain HMAC with the salt as key and the input key as message. This ties
  // both overloads to `compute_mac`, so they cannot agree on a wrong value.
  EXPECT_EQ(to_hex(unsalted.prk), to_hex(compute_mac(KeyView(zero), ikm)));
}

TEST(KeyDerivation, LabelledKeyEqualsStandardHkdfWithEmptySalt) {
  const auto ikm = pattern_ikm(8);
  for (std::string_view label : {key_label::kPageDek, key_label::kPageMac,
                                 key_label::kKeyFileDataMac, key_label::kIdentityMac}) {
    EXPECT_EQ(to_hex(derive_labelled_key(KeyView(ikm), label)),
              to_hex(reference_hkdf(KeyView(ikm), std::string(label))))
        << label;
  }
}

TEST(KeyDerivation, NamedDerivationsUseTheirOwnLabels) {
  const auto k = pattern_ikm(21);
  const KeyView ikm(k);
  struct Case {
    SecretKey32 derived;
    std::string_view label;
  };
  const DatabaseKeys db = derive_database_keys(ikm);
  const KeyMaterial64 store = derive_region_store_keys(ikm);
  const KeyMaterial64 content = region_content_keys(ikm);
  // Each row pairs a named derivation with the label it must use. Two swapped labels would still
  // give distinct keys, so only the row-by-row comparison below catches a swap.
  const Case cases[] = {
      {db.dek, key_label::kPageDek},
      {db.mac_key, key_label::kPageMac},
      {db.audit_key, key_label::kAuditChain},
      {store.encryption_key, key_label::kRegionStoreWrap},
      {store.mac_key, key_label::kRegionStoreMac},
      {derive_keyfile_mac_key(ikm), key_label::kKeyFileDataMac},
      {derive_legacy_keyfile_mac_key(ikm), key_label::kLegacyKeyFileMac},
      {derive_backup_mac_key(ikm), key_label::kBackupMac},
      {content.encryption_key, key_label::kContentEncryption},
      {content.mac_key, key_label::kContentMac},
      {derive_atom_wrap_key(ikm), key_label::kAtomWrap},
      {derive_identity_mac_key(ikm), key_label::kIdentityMac},
  };
  std::set<std::string> labels;
  std::set<std::string> keys;
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(c.derived), to_hex(derive_labelled_key(ikm, c.label))) << c.label;
    labels.insert(std::string(c.label));
    keys.insert(to_hex(c.derived));
  }
  // Twelve distinct labels give twelve distinct keys from the same parent.
  EXPECT_EQ(labels.size(), std::size(cases));
  EXPECT_EQ(keys.size(), std::size(cases));
}

TEST(KeyDerivation, DifferentParentsGiveDifferentKeys) {
  const auto a = pattern_ikm(1);
  auto b = a;
  // Changes a single bit in the last byte, from 34 (1 * 3 + 31) to 35, so a derivation that
  // ignored the end of the parent key would fail here.
  b[31] ^= 1;
  EXPECT_NE(to_hex(derive_database_keys(KeyView(a)).dek),
            to_hex(derive_database_keys(KeyView(b)).dek));
}

}  // namespace
}  // namespace orvanta
