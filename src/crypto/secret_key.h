// Key types of the crypto layer. Every key is 32 bytes and lives in a
// SecretArray, which overwrites its bytes with zeros when it is released.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/secret_buffer.h"

namespace orvanta {

// The engine's one 32-byte key type: common's Key256 (a SecretArray<32>) under
// the name the crypto layer and its callers use.
using SecretKey32 = Key256;
// The database's master key; only ever stored wrapped (key file, key backup).
using MasterKey = SecretKey32;
// A borrowed 32-byte key, e.g. `key.span()`.
using KeyView = std::span<const std::uint8_t, 32>;
// An HMAC-SHA256 tag. Not secret: tags are stored beside what they protect.
using MacTag = std::array<std::uint8_t, 32>;

// A pair of keys, in this order: an encryption (or wrapping) key, then a MAC
// key. Used for region content keys and the region-store keys.
struct KeyMaterial64 {
  SecretKey32 encryption_key;  // AES-256 key (CTR or key wrap)
  SecretKey32 mac_key;         // HMAC-SHA256 key
};

// The three keys derived from a database's master key.
struct DatabaseKeys {
  SecretKey32 dek;        // page data-encryption key (AES-256-CTR)
  SecretKey32 mac_key;    // page MAC key; also the root of the key-file data MAC key
  SecretKey32 audit_key;  // chain key of the audit log
};

}  // namespace orvanta
