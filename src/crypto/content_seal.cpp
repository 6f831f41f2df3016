/*
 * Encrypts a byte string with AES-256-CTR, then authenticates the result with HMAC; opening
 * verifies that tag before it decrypts. Both directions compute the tag through the same helper,
 * so the bytes they pass to it must stay identical. The binding is authenticated but not stored in
 * the blob, so opening under a different value fails just as a changed byte does.
 */
#include "crypto/content_seal.h"

#include <cstring>

#include "crypto/aes_ctr.h"
#include "crypto/keyed_mac.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

constexpr std::size_t kIvSize = kAesCtrIvSize;
constexpr std::size_t kTagSize = 32;
static_assert(kSealOverhead == kIvSize + kTagSize);

// Tag over binding || iv || ciphertext; `sealed` is iv || ciphertext.
MacTag content_tag(KeyView mac_key, std::uint64_t binding,
                   std::span<const std::uint8_t> sealed) noexcept {
  HmacState state(mac_key);
  state.update_u64_le(binding);
  state.update(sealed);
  return state.finish();
}

}  // namespace

std::vector<std::uint8_t> seal_content(const KeyMaterial64& keys, std::uint64_t binding,
                                       std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> blob(plaintext.size() + kSealOverhead);
  std::span<std::uint8_t> out(blob);
  auto iv = out.first<kIvSize>();
  fill_random(iv);
  aes256_ctr_xor(keys.encryption_key.span(), iv, plaintext,
                 out.subspan(kIvSize, plaintext.size()));
  // The tag covers ciphertext, so encryption has to come first. For 100 plaintext bytes the
  // ciphertext fills 16..115 and the tag 116..147.
  const MacTag tag =
      content_tag(keys.mac_key.span(), binding, out.first(kIvSize + plaintext.size()));
  std::memcpy(blob.data() + kIvSize + plaintext.size(), tag.data(), kTagSize);
  return blob;
}

Result<SecretBuffer, StorageError> open_content(const KeyMaterial64& keys, std::uint64_t binding,
                                                std::span<const std::uint8_t> blob) {
  if (blob.size() < kSealOverhead) return std::unexpected(StorageError::RegionSealTampered{});
  // The size check above keeps this subtraction from wrapping; a 48-byte blob gives n = 0.
  const std::size_t n = blob.size() - kSealOverhead;
  const MacTag tag = content_tag(keys.mac_key.span(), binding, blob.first(kIvSize + n));
  if (!constant_time_eq32(tag, blob.subspan(kIvSize + n).first<kTagSize>())) {
    return std::unexpected(StorageError::RegionSealTampered{});
  }
  SecretBuffer plaintext(n);
  aes256_ctr_xor(keys.encryption_key.span(), blob.first<kIvSize>(), blob.subspan(kIvSize, n),
                 plaintext.span());
  return plaintext;
}

}  // namespace orvanta
