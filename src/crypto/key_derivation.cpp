/*
 * Derives 32-byte subkeys from a parent key with HKDF-SHA256. Extract turns the parent into a PRK
 * and an HMAC state keyed with it; expand then continues a copy of that state with a label.
 * Functions that return several keys extract once and expand per label, while single keys go
 * through derive_labelled_key. The exported wrappers merely pair a parent with its labels, so keys
 * from one parent differ only through the label. The keyed zero-salt state is shared by all
 * unsalted extracts and is only ever copied.
 */
#include "crypto/key_derivation.h"

#include "common/never_destroyed.h"

namespace orvanta {
namespace {

// Every label has a fixed length, part of the file formats.
static_assert(key_label::kPageDek.size() == 14);
// These checks catch a change of length only. Replacing v1 by v2 in a label still compiles, yet
// derives different keys and leaves existing files unreadable.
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

// HMAC keyed with the zero salt: every unsalted extract starts from it, so
// its two key-block compressions run once per process. Not secret.
const HmacState& zero_salt_state() noexcept {
  static const NeverDestroyed<HmacState> state{KeyView(kZeroSalt)};
  return *state;
}

// Taking the state by value is what protects the shared zero-salt state: update and finish run on
// a copy.
HkdfPrk extract_from(HmacState keyed_salt, KeyView ikm) noexcept {
  keyed_salt.update(ikm);
  MacTag prk = keyed_salt.finish();
  HkdfPrk out{SecretKey32(KeyView(prk)), HmacState(KeyView(prk))};
  // Wipe only after both members are built from these bytes.
  secure_zero(prk.data(), prk.size());
  return out;
}

std::span<const std::uint8_t> label_bytes(std::string_view label) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace

HkdfPrk hkdf_extract(KeyView ikm) noexcept { return extract_from(zero_salt_state(), ikm); }

HkdfPrk hkdf_extract(KeyView salt, KeyView ikm) noexcept {
  return extract_from(HmacState(salt), ikm);
}

SecretKey32 hkdf_expand32(const HmacState& state, std::span<const std::uint8_t> info) noexcept {
  // Working on a copy lets the caller expand further labels from the same state.
  HmacState running = state;
  running.update(info);
  // Block number one of the RFC 5869 expand. No previous block exists to feed in, so the message
  // is just info and this byte: a 27-byte label makes 28 bytes.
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

namespace {

// Two labelled keys from one parent share its extract: the PRK depends on
// the parent alone.
KeyMaterial64 derive_key_pair(KeyView ikm, std::string_view first,
                              std::string_view second) noexcept {
  const HkdfPrk prk = hkdf_extract(ikm);
  return KeyMaterial64{hkdf_expand32(prk.state, label_bytes(first)),
                       hkdf_expand32(prk.state, label_bytes(second))};
}

}  // namespace

DatabaseKeys derive_database_keys(KeyView master) noexcept {
  // The initialisers follow the member order dek, mac_key, audit_key; swapping two labels would
  // swap the keys without a compile error.
  const HkdfPrk prk = hkdf_extract(master);
  return DatabaseKeys{hkdf_expand32(prk.state, label_bytes(key_label::kPageDek)),
                      hkdf_expand32(prk.state, label_bytes(key_label::kPageMac)),
                      hkdf_expand32(prk.state, label_bytes(key_label::kAuditChain))};
}

// Because the parent is mac_key and not the master key, a holder of DatabaseKeys can reseal a key
// file without unwrapping anything.
SecretKey32 derive_keyfile_mac_key(KeyView mac_key) noexcept {
  return derive_labelled_key(mac_key, key_label::kKeyFileDataMac);
}

SecretKey32 derive_legacy_keyfile_mac_key(KeyView kek) noexcept {
  return derive_labelled_key(kek, key_label::kLegacyKeyFileMac);
}

// The backup KEK already wraps the master key, so the MAC gets a derived key of its own.
SecretKey32 derive_backup_mac_key(KeyView backup_kek) noexcept {
  return derive_labelled_key(backup_kek, key_label::kBackupMac);
}

KeyMaterial64 derive_region_store_keys(KeyView master) noexcept {
  return derive_key_pair(master, key_label::kRegionStoreWrap, key_label::kRegionStoreMac);
}

KeyMaterial64 region_content_keys(KeyView content_key) noexcept {
  return derive_key_pair(content_key, key_label::kContentEncryption, key_label::kContentMac);
}

SecretKey32 derive_atom_wrap_key(KeyView region_key) noexcept {
  return derive_labelled_key(region_key, key_label::kAtomWrap);
}

SecretKey32 derive_identity_mac_key(KeyView region_key) noexcept {
  return derive_labelled_key(region_key, key_label::kIdentityMac);
}

}  // namespace orvanta
