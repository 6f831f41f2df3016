// Labelled derivation of 32-byte subkeys: HKDF-SHA256 (RFC 5869) with a salt
// of 32 zero bytes, the parent key as input key material, one fixed ASCII label
// per derived key as the info string, and exactly one 32-byte output block.
//
// The label bytes determine every key file, key backup, page MAC and sealed
// record ever written: they never change, and no two are equal.
//
// Layer: crypto. Built on keyed_mac.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/keyed_mac.h"
#include "crypto/secret_key.h"

namespace orvanta {

namespace key_label {
// From the master key.
inline constexpr std::string_view kPageDek = "orvanta.pg.dek";
inline constexpr std::string_view kPageMac = "orvanta.pg.mac.key";
inline constexpr std::string_view kAuditChain = "orvanta.audit.key.v1";
inline constexpr std::string_view kRegionStoreWrap = "orvanta.region.wrap.v1";
inline constexpr std::string_view kRegionStoreMac = "orvanta.region.store.mac.v1";
// From DatabaseKeys::mac_key.
inline constexpr std::string_view kKeyFileDataMac = "orvanta.keyfile.data.mac.v1";
// From a key-encryption key derived from a passphrase.
inline constexpr std::string_view kLegacyKeyFileMac = "orvanta.keyfile.mac";
inline constexpr std::string_view kBackupMac = "orvanta.backup.mac";
// From the content key of a region or an atom.
inline constexpr std::string_view kContentEncryption = "orvanta.cnt.enc.v1";
inline constexpr std::string_view kContentMac = "orvanta.cnt.mac.v1";
// From a region's key.
inline constexpr std::string_view kAtomWrap = "orvanta.atom.wrap.v1";
inline constexpr std::string_view kIdentityMac = "orvanta.identity.mac.v1";
}  // namespace key_label

// Result of the extract step: the pseudorandom key and an HMAC state keyed
// with it, ready for the expand step.
struct HkdfPrk {
  SecretKey32 prk;
  HmacState state;
};

// prk = HMAC-SHA256(salt, ikm), with the salt taken as 32 zero bytes.
HkdfPrk hkdf_extract(KeyView ikm) noexcept;
// prk = HMAC-SHA256(salt, ikm).
HkdfPrk hkdf_extract(KeyView salt, KeyView ikm) noexcept;
// The first 32-byte output block: HMAC(prk; info || 0x01). Continues a copy
// of `state`. Labels are at most 63 bytes, so this compresses one inner block.
SecretKey32 hkdf_expand32(const HmacState& state, std::span<const std::uint8_t> info) noexcept;
// hkdf_expand32(hkdf_extract(ikm).state, label).
SecretKey32 derive_labelled_key(KeyView ikm, std::string_view label) noexcept;

// dek, mac_key and audit_key, three labels expanded from one extract.
DatabaseKeys derive_database_keys(KeyView master) noexcept;
// The key-file data MAC key, from DatabaseKeys::mac_key.
SecretKey32 derive_keyfile_mac_key(KeyView mac_key) noexcept;
// The MAC key of a key file whose flag bit 0 is clear, from the KEK.
SecretKey32 derive_legacy_keyfile_mac_key(KeyView kek) noexcept;
// The MAC key of a key backup, from the backup KEK.
SecretKey32 derive_backup_mac_key(KeyView backup_kek) noexcept;
// (region-store wrap key, region-store MAC key) from the master key.
KeyMaterial64 derive_region_store_keys(KeyView master) noexcept;
// (content encryption key, content MAC key) for seal_content / open_content.
KeyMaterial64 region_content_keys(KeyView content_key) noexcept;
SecretKey32 derive_atom_wrap_key(KeyView region_key) noexcept;
SecretKey32 derive_identity_mac_key(KeyView region_key) noexcept;

}  // namespace orvanta
