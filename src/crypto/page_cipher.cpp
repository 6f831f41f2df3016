/*
 * Seals page bodies into slots and opens them again, encrypting first and then computing the MAC
 * over the iv and ciphertext. Two routes lead to the same slot format: the separate AES-CTR and
 * HMAC steps in this code, and the fused routines that do both in one pass. The PageCipher
 * constructor picks the route once by filling fused_keys_ or leaving it empty, and encrypt,
 * encrypt_batch_with_ivs and open branch on that. The keyed MAC state is shared by all pages and
 * is never advanced itself; page_tag continues a copy. When sealing, the iv must be in the slot
 * before the tag is computed, and when opening, the tag is checked before decryption.
 */
#include "crypto/page_cipher.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/internal_error.h"
#include "crypto/aes_ctr.h"
#include "crypto/fused_page_open.h"
#include "crypto/fused_page_seal.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

// Tag over page id, iv and ciphertext, continuing a state that has absorbed
// mac_context. `covered` is slot bytes 0..8175 (iv and ciphertext).
MacTag page_tag(const HmacState& page_mac_state, PageId page,
                std::span<const std::uint8_t, page_slot::kMacOffset> covered) noexcept {
  // finish() spends the state it runs on, so each page works on its own copy and the shared one
  // stays ready for the next page.
  HmacState state = page_mac_state;
  state.update_u32_le(page);
  state.update(covered);
  return state.finish();
}

}  // namespace

void encrypt_page(KeyView page_dek, const HmacState& page_mac_state, PageId page,
                  PageBodyView body, PageSlotOut slot) {
  auto iv = slot.subspan<page_slot::kIvOffset, page_slot::kIvSize>();
  auto ciphertext = slot.subspan<page_slot::kCiphertextOffset, kPageBodySize>();
  // The iv is drawn straight into the slot, where both the cipher and the tag below read it. The
  // tag comes last because it covers the finished ciphertext.
  fill_random(iv);
  aes256_ctr_xor(page_dek, iv, body, ciphertext);
  const MacTag tag = page_tag(page_mac_state, page, slot.first<page_slot::kMacOffset>());
  std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());
}

void encrypt_page_with_keys(KeyView dek, KeyView mac_key, PageId page, std::uint32_t mac_context,
                            PageBodyView body, PageSlotOut slot) {
  // The temporary state lives until encrypt_page returns, and its destructor then wipes it.
  encrypt_page(dek, hmac_state_with_u32(mac_key, mac_context), page, body, slot);
}

void PageCipher::encrypt(PageId page, PageBodyView body, PageSlotOut slot) const {
  if (!fused_keys_) {
    encrypt_page(page_dek_.span(), page_mac_state_, page, body, slot);
    return;
  }
  std::array<std::uint8_t, page_slot::kIvSize> iv;
  fill_random(iv);
  fused_page_seal(*fused_keys_, page, iv, body, slot);
}

void PageCipher::encrypt_batch(std::span<const PageId> ids, std::span<const PageBodyView> bodies,
                               std::span<std::uint8_t> slots) const {
  // The loop below cuts both spans by offsets computed from ids.size(), so a mismatch has to stop
  // here, before any subspan runs out of range. An empty batch passes and writes nothing.
  if (bodies.size() != ids.size() || slots.size() != ids.size() * page_slot::kSize) {
    unreachable("PageCipher::encrypt_batch: sizes differ");
  }
  // One request fills the ivs of up to kMaxIvs pages (the same generator as
  // one request per page, without its per-call cost). Counter ranges of
  // distinct random ivs overlap with probability about (pages * 510)^2 / 2^128,
  // as before.
  constexpr std::size_t kMaxIvs = 256;
  std::uint8_t ivs[kMaxIvs * page_slot::kIvSize];
  // For 600 pages the rounds cover 256, 256 and 88 pages; the last draws 88 * 16 = 1408 bytes, and
  // its slots start at byte 512 * 8208.
  for (std::size_t from = 0; from < ids.size(); from += kMaxIvs) {
    const std::size_t count = std::min(kMaxIvs, ids.size() - from);
    const std::span<std::uint8_t> drawn(ivs, count * page_slot::kIvSize);
    fill_random(drawn);
    encrypt_batch_with_ivs(ids.subspan(from, count), bodies.subspan(from, count), drawn,
                           slots.subspan(from * page_slot::kSize, count * page_slot::kSize));
  }
}

void PageCipher::encrypt_batch_with_ivs(std::span<const PageId> ids,
                                        std::span<const PageBodyView> bodies,
                                        std::span<const std::uint8_t> ivs,
                                        std::span<std::uint8_t> slots) const {
  if (bodies.size() != ids.size() || ivs.size() != ids.size() * page_slot::kIvSize ||
      slots.size() != ids.size() * page_slot::kSize) {
    unreachable("PageCipher::encrypt_batch_with_ivs: sizes differ");
  }
  // The session is created exactly when the fused keys are absent, which is also the only case in
  // which the loop reaches aes->xor_stream. Its key setup then serves the whole batch.
  std::optional<AesCtrSession> aes;
  if (!fused_keys_) aes.emplace(page_dek_.span());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Building a fixed-size span from a pointer checks nothing, so this relies on the size check
    // above. Slot 2, for example, starts at byte 16416.
    const PageSlotOut slot(slots.data() + i * page_slot::kSize, page_slot::kSize);
    const std::span<const std::uint8_t, page_slot::kIvSize> iv(ivs.data() + i * page_slot::kIvSize,
                                                                page_slot::kIvSize);
    if (fused_keys_) {
      fused_page_seal(*fused_keys_, ids[i], iv, bodies[i], slot);
      continue;
    }
    // The tag below reads the iv from the slot, so it must be copied there first; the fused call
    // above receives it as an argument instead.
    std::memcpy(slot.data() + page_slot::kIvOffset, iv.data(), iv.size());
    aes->xor_stream(iv, bodies[i], slot.subspan<page_slot::kCiphertextOffset, kPageBodySize>());
    const MacTag tag = page_tag(page_mac_state_, ids[i], slot.first<page_slot::kMacOffset>());
    std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());
  }
}

Result<void, StorageError> decrypt_page(KeyView page_dek, const HmacState& page_mac_state,
                                        PageId page, PageSlotView slot, PageBodyOut body) {
  // The tag is recomputed with the page id the caller passed, so an intact slot of page 7
  // presented as page 8 fails the comparison.
  const MacTag tag = page_tag(page_mac_state, page, slot.first<page_slot::kMacOffset>());
  if (!constant_time_eq32(tag, slot.subspan<page_slot::kMacOffset, page_slot::kMacSize>())) {
    return std::unexpected(StorageError::PageTampered{page});
  }
  aes256_ctr_xor(page_dek, slot.subspan<page_slot::kIvOffset, page_slot::kIvSize>(),
                 slot.subspan<page_slot::kCiphertextOffset, kPageBodySize>(), body);
  return {};
}

PageCipher::PageCipher(KeyView page_dek, KeyView page_mac_key, std::uint32_t mac_context) noexcept
    : page_dek_(page_dek),
      page_mac_key_(page_mac_key),
      page_mac_state_(hmac_state_with_u32(page_mac_key, mac_context)),
      mac_context_(mac_context) {
  // fused_keys_ is set only here and no method changes it, so concurrent callers can test it
  // without locking.
  if (fused_page_cipher_available()) {
    fused_keys_.emplace(derive_fused_page_keys(page_dek, page_mac_key, mac_context));
  }
}

Result<void, StorageError> PageCipher::open(PageId page, PageSlotView slot,
                                            PageBodyOut body) const {
  if (!fused_keys_) {
    // This path reads the slot twice (tag, then decryption): from a copy.
    std::array<std::uint8_t, page_slot::kSize> copy;
    // The slot may be live file contents that change between two reads. With the copy, the bytes
    // decrypted are the same bytes whose tag was checked.
    std::memcpy(copy.data(), slot.data(), copy.size());
    return decrypt(page, copy, body);
  }
  if (!fused_page_open(*fused_keys_, page, slot, body)) {
    return std::unexpected(StorageError::PageTampered{page});
  }
  return {};
}

}  // namespace orvanta
