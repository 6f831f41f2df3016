// Shared set-up of the key file and key backup tests: cheap Argon2id
// parameters, passphrases, and key comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/key_derivation.h"
#include "crypto/key_file.h"
#include "crypto/key_wrap.h"
#include "crypto/passphrase_kdf.h"
#include "crypto/random.h"

namespace orvanta::test {

// 8 KiB, one pass, one lane: the smallest Argon2id the bounds allow.
inline constexpr KdfParams kCheapArgon2{8, 1, 1};
inline constexpr std::uint64_t kFileId = 0x1122334455667788ull;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline const std::span<const std::uint8_t> kPassphrase = bytes_of("correct horse battery staple");
inline const std::span<const std::uint8_t> kWrongPassphrase =
    bytes_of("correct horse battery stapler");
inline const std::span<const std::uint8_t> kBackupPassphrase = bytes_of("escrow passphrase");

inline bool same_key(const SecretKey32& a, const SecretKey32& b) {
  return std::equal(a.data(), a.data() + 32, b.data());
}

inline void expect_same_keys(const DatabaseKeys& a, const DatabaseKeys& b) {
  EXPECT_TRUE(same_key(a.dek, b.dek));
  EXPECT_TRUE(same_key(a.mac_key, b.mac_key));
  EXPECT_TRUE(same_key(a.audit_key, b.audit_key));
}

inline KeyFile generate_cheap_key_file() {
  auto generated = KeyFile::generate(kPassphrase, kFileId, KdfId::Argon2id, kCheapArgon2);
  if (!generated) ADD_FAILURE() << generated.error().message();
  return generated->key_file;
}

// A legacy key file (flags 0: MAC keyed from the KEK) around `master`.
inline KeyFile make_legacy_key_file(const MasterKey& master) {
  const KdfSalt salt = generate_salt();
  auto kek = derive_kek(0, kPassphrase, salt, kCheapArgon2);
  const DatabaseKeys keys = derive_database_keys(master.span());
  auto kf = KeyFile::create(kFileId, salt, 0, kCheapArgon2, 0, wrap_key(kek->span(), master.span()),
                            kKeyFileMacContext, kek->span(), keys.mac_key.span());
  if (!kf) ADD_FAILURE() << kf.error().message();
  return *kf;
}

}  // namespace orvanta::test
