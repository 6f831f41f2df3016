#include "crypto/page_cipher.h"

#include <cstring>

#include "crypto/aes_ctr.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

// Tag over page id, iv and ciphertext, continuing a state that has absorbed
// mac_context. `covered` is slot bytes 0..8175 (iv and ciphertext).
MacTag page_tag(const HmacState& page_mac_state, PageId page,
                std::span<const std::uint8_t, page_slot::kMacOffset> covered) noexcept {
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
  fill_random(iv);
  aes256_ctr_xor(page_dek, iv, body, ciphertext);
  const MacTag tag = page_tag(page_mac_state, page, slot.first<page_slot::kMacOffset>());
  std::memcpy(slot.data() + page_slot::kMacOffset, tag.data(), tag.size());
}

void encrypt_page_with_keys(KeyView dek, KeyView mac_key, PageId page, std::uint32_t mac_context,
                            PageBodyView body, PageSlotOut slot) {
  encrypt_page(dek, hmac_state_with_u32(mac_key, mac_context), page, body, slot);
}

Result<void, StorageError> decrypt_page(KeyView page_dek, const HmacState& page_mac_state,
                                        PageId page, PageSlotView slot, PageBodyOut body) {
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
      mac_context_(mac_context) {}

}  // namespace orvanta
