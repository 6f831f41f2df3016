#include "crypto/key_derivation.h"

namespace orvanta {
namespace {

// Every label has a fixed length, part of the file formats.
static_assert(key_label::kPageDek.size() == 14);
static_assert(key_label::kPageMac.size() == 18);
static_assert(key_label::kAuditChain.size() == 20);
static_assert(key_label::kRegionStoreWrap.size() == 22);
static_assert(key_label::kRegionStoreMac.size() == 27);
static_assert(key_label::kKeyFileDataMac.size() == 27);
static_assert(key_label::kLegacyKeyFileMac.size() == 19);
static_assert(key_label::kBackupMac.size() == 18);
static_assert(key_label::kContentEncryption.size() == 18);
static_assert(key_label::kContentMac.size() == 18);
static_assert(key_label::kAtomWrap.size() == 20);
static_assert(key_label::kIdentityMac.size() == 23);

constexpr std::uint8_t kZeroSalt[32] = {};

std::span<const std::uint8_t> label_bytes(std::string_view label) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace

HkdfPrk hkdf_extract(KeyView ikm) noexcept { return hkdf_extract(KeyView(kZeroSalt), ikm); }

HkdfPrk hkdf_extract(KeyView salt, KeyView ikm) noexcept {
  MacTag prk = compute_mac(salt, ikm);
  HkdfPrk out{SecretKey32(KeyView(prk)), HmacState(KeyView(prk))};
  secure_zero(prk.data(), prk.size());
  return out;
}

SecretKey32 hkdf_expand32(const HmacState& state, std::span<const std::uint8_t> info) noexcept {
  HmacState running = state;
  running.update(info);
  const std::uint8_t counter = 0x01;
  running.update({&counter, 1});
  MacTag okm = running.finish();
  SecretKey32 key{KeyView(okm)};
  secure_zero(okm.data(), okm.size());
  return key;
}

SecretKey32 derive_labelled_key(KeyView ikm, std::string_view label) noexcept {
  return hkdf_expand32(hkdf_extract(ikm).state, label_bytes(label));
}

DatabaseKeys derive_database_keys(KeyView master) noexcept {
  return DatabaseKeys{derive_labelled_key(master, key_label::kPageDek),
                      derive_labelled_key(master, key_label::kPageMac),
                      derive_labelled_key(master, key_label::kAuditChain)};
}

SecretKey32 derive_keyfile_mac_key(KeyView mac_key) noexcept {
  return derive_labelled_key(mac_key, key_label::kKeyFileDataMac);
}

SecretKey32 derive_legacy_keyfile_mac_key(KeyView kek) noexcept {
  return derive_labelled_key(kek, key_label::kLegacyKeyFileMac);
}

SecretKey32 derive_backup_mac_key(KeyView backup_kek) noexcept {
  return derive_labelled_key(backup_kek, key_label::kBackupMac);
}

KeyMaterial64 derive_region_store_keys(KeyView master) noexcept {
  return KeyMaterial64{derive_labelled_key(master, key_label::kRegionStoreWrap),
                       derive_labelled_key(master, key_label::kRegionStoreMac)};
}

KeyMaterial64 region_content_keys(KeyView content_key) noexcept {
  return KeyMaterial64{derive_labelled_key(content_key, key_label::kContentEncryption),
                       derive_labelled_key(content_key, key_label::kContentMac)};
}

SecretKey32 derive_atom_wrap_key(KeyView region_key) noexcept {
  return derive_labelled_key(region_key, key_label::kAtomWrap);
}

SecretKey32 derive_identity_mac_key(KeyView region_key) noexcept {
  return derive_labelled_key(region_key, key_label::kIdentityMac);
}

}  // namespace orvanta
