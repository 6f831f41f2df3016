// Page cipher: turns an 8160-byte page body into an authenticated 8208-byte
// page slot and back. Slot of page n lies at file offset 512 + n * 8208.
//
//   OFFSET  SIZE  DESCRIPTION
//        0    16  iv: initial counter block, fresh random bytes per write
//       16  8160  ciphertext: the page body XOR AES-256-CTR(dek, iv) keystream
//     8176    32  mac: HMAC-SHA256(mac_key) over the 8184-byte MAC input
//
// MAC input, in this order:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  mac_context, u32 little-endian (from the key file; 1 when new)
//        4     4  page id, u32 little-endian: the id the caller asks for, never
//                 a value read from the slot, so a slot moved elsewhere fails
//        8    16  iv
//       24  8160  ciphertext
//
// A slot is authenticated before anything is decrypted: a tag mismatch is
// PageTampered and the output body is left untouched. Checking the body's
// checksum and layout is the caller's next step.
//
// Layer: crypto. Calls keyed_mac, aes_ctr and random, or fused_page_open and
// fused_page_seal where the processor runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "crypto/fused_page_keys.h"
#include "crypto/keyed_mac.h"
#include "crypto/secret_key.h"
#include "page/page_format.h"

namespace orvanta {

namespace page_slot {
inline constexpr std::size_t kIvOffset = 0;
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kCiphertextOffset = 16;
inline constexpr std::size_t kMacOffset = kCiphertextOffset + kPageBodySize;  // 8176
inline constexpr std::size_t kMacSize = 32;
inline constexpr std::size_t kSize = kMacOffset + kMacSize;                   // 8208
}  // namespace page_slot

static_assert(page_slot::kSize == 8208);

using PageBodyView = std::span<const std::uint8_t, kPageBodySize>;
using PageBodyOut = std::span<std::uint8_t, kPageBodySize>;
using PageSlotView = std::span<const std::uint8_t, page_slot::kSize>;
using PageSlotOut = std::span<std::uint8_t, page_slot::kSize>;

// Encrypts `body` into `slot` under a fresh random iv; the tag continues a
// copy of `page_mac_state` (keyed with the page MAC key, mac_context already
// absorbed). Cannot fail; allocates nothing.
void encrypt_page(KeyView page_dek, const HmacState& page_mac_state, PageId page,
                  PageBodyView body, PageSlotOut slot);
// The same without a prepared state (pages written outside the commit path:
// the first page of a new file, pages of a compaction into a new file).
void encrypt_page_with_keys(KeyView dek, KeyView mac_key, PageId page, std::uint32_t mac_context,
                            PageBodyView body, PageSlotOut slot);
// Verifies the tag of `slot` for `page`, then decrypts into `body`.
// PageTampered { page } when the tag does not match; `body` is then unchanged.
Result<void, StorageError> decrypt_page(KeyView page_dek, const HmacState& page_mac_state,
                                        PageId page, PageSlotView slot, PageBodyOut body);

// The per-database page encryption state, built at open or create from
// DatabaseKeys and the key file's mac_context and kept for the life of the
// transaction manager. Immutable after construction: any number of threads
// may encrypt and decrypt through one PageCipher at the same time.
class PageCipher {
 public:
  PageCipher(KeyView page_dek, KeyView page_mac_key, std::uint32_t mac_context) noexcept;

  // What encrypt_page writes, in one pass where the processor allows
  // (crypto/fused_page_seal.h).
  void encrypt(PageId page, PageBodyView body, PageSlotOut slot) const;
  // Encrypts bodies[i] of page ids[i] into bytes [i * 8208, (i + 1) * 8208)
  // of `slots`, as encrypt does one page. The batch's ivs come from one
  // request to the random generator; on the OpenSSL path the AES key is
  // expanded once.
  void encrypt_batch(std::span<const PageId> ids, std::span<const PageBodyView> bodies,
                     std::span<std::uint8_t> slots) const;
  // encrypt_batch under ivs the caller drew (16 fresh random bytes per page,
  // crypto/random.h): touches nothing but `slots`, so threads may seal disjoint
  // parts of one batch at the same time.
  void encrypt_batch_with_ivs(std::span<const PageId> ids, std::span<const PageBodyView> bodies,
                              std::span<const std::uint8_t> ivs,
                              std::span<std::uint8_t> slots) const;
  Result<void, StorageError> decrypt(PageId page, PageSlotView slot, PageBodyOut body) const {
    return decrypt_page(page_dek_.span(), page_mac_state_, page, slot, body);
  }
  // The same result as decrypt for the page loads of the buffer pool, in one
  // pass where the processor allows (crypto/fused_page_open.h), except that
  // after PageTampered `body` holds nothing of the slot rather than being
  // unchanged: zeros, or what it held before. Loads each byte of `slot` once,
  // so `slot` may be live file contents (PageIo::read_page_in_place).
  Result<void, StorageError> open(PageId page, PageSlotView slot, PageBodyOut body) const;

  KeyView page_dek() const noexcept { return page_dek_.span(); }
  KeyView page_mac_key() const noexcept { return page_mac_key_.span(); }
  const HmacState& page_mac_state() const noexcept { return page_mac_state_; }
  std::uint32_t mac_context() const noexcept { return mac_context_; }

 private:
  SecretKey32 page_dek_;       // DatabaseKeys::dek
  SecretKey32 page_mac_key_;   // DatabaseKeys::mac_key
  HmacState page_mac_state_;   // keyed with page_mac_key_, mac_context absorbed
  std::uint32_t mac_context_;  // from the key file
  std::optional<FusedPageKeys> fused_keys_;  // set when the processor runs the fused path
};

}  // namespace orvanta
