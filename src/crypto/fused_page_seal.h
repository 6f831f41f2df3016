// Fused page seal: encrypts a page body with AES-256-CTR and computes the
// slot's HMAC-SHA256 tag in one pass, on x86-64 processors with AES-NI, SHA-NI
// and SSE4.1. The slot is byte for byte what encrypt_page
// (crypto/page_cipher.h) writes for the same iv.
//
// Why one pass: as in the fused open (crypto/fused_page_open.h), the AES
// units would sit idle during the latency-bound SHA-NI rounds. The MAC of
// block k covers ciphertext that must already exist, so the keystream runs
// one MAC block ahead: the ciphertext chunks of block k + 1 are computed among
// the rounds of block k.
//
// Layer: crypto. Calls no other layer; PageCipher chooses between this and the
// OpenSSL path (fused_page_cipher_available) once, at construction.
#pragma once

#include <cstdint>
#include <span>

#include "common/page_id.h"
#include "crypto/fused_page_keys.h"
#include "page/page_format.h"

namespace orvanta {

// Writes `iv`, the ciphertext of `body` and the tag for `page` into the
// 8208-byte `slot`, each byte once, reading nothing back from it. `slot` must
// not overlap `body`. Requires fused_page_cipher_available().
void fused_page_seal(const FusedPageKeys& keys, PageId page, std::span<const std::uint8_t, 16> iv,
                     std::span<const std::uint8_t, kPageBodySize> body,
                     std::span<std::uint8_t, 8208> slot) noexcept;

}  // namespace orvanta
