// Fused page open: verifies a page slot's HMAC-SHA256 tag and decrypts its
// AES-256-CTR ciphertext in one pass over the slot, on x86-64 processors with
// AES-NI, SHA-NI and SSE4.1. The slot format and MAC input are those of
// crypto/page_cipher.h; the results are byte for byte those of decrypt_page.
//
// Why one pass: SHA-256 on SHA-NI is bound by the latency of its round
// instructions, which leaves the AES units idle; running the keystream of each
// 64-byte MAC block beside that block's rounds makes decryption almost free.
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

// Verifies the tag of the 8208-byte `slot` for `page` (compared in constant
// time) while decrypting its ciphertext into the 8160-byte `body`. True when
// the tag matches; otherwise `body` is zeroed, so nothing of an
// unauthenticated slot is left behind. Requires fused_page_cipher_available().
bool fused_page_open(const FusedPageKeys& keys, PageId page,
                     std::span<const std::uint8_t, 8208> slot,
                     std::span<std::uint8_t, kPageBodySize> body) noexcept;

}  // namespace orvanta
