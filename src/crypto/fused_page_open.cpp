#include "crypto/fused_page_open.h"

#include "common/internal_error.h"
#include "crypto/fused_page_kernels.h"

namespace orvanta {

#if defined(__x86_64__)

[[gnu::target("sse4.1,aes,sha")]] bool fused_page_open(
    const FusedPageKeys& keys, PageId page, std::span<const std::uint8_t, 8208> slot,
    std::span<std::uint8_t, kPageBodySize> body) noexcept {
  using namespace fused_page;
  // Each slot byte is loaded once, and the MAC's words are assembled from
  // chunks already loaded: the bytes authenticated are the bytes decrypted
  // even when the slot lies in a mapping that changes underneath.
  const std::uint8_t* s = slot.data();
  std::uint8_t* out = body.data();
  const __m128i iv = chunk(s, 0);
  CtrStream ctr = ctr_stream(keys, iv);

  // Keystream blocks 4k .. 4k + 3 decrypt chunks 4k + 1 .. 4k + 4 among the
  // rounds of MAC block k.
  ShaState inner = load_state(keys.inner_chain);
  __m128i before = mac_prefix(keys.mac_context, page);
  __m128i current = iv;
  for (std::size_t k = 0; k < kFullBlocks; ++k) {
    const __m128i c[4] = {chunk(s, 4 * k + 1), chunk(s, 4 * k + 2), chunk(s, 4 * k + 3),
                          chunk(s, 4 * k + 4)};
    __m128i plain[4];
    compress_and_ctr_xor(inner, mac_block(before, current, c), ctr, c, plain);
    store_chunks(out + 64 * k, plain);
    before = c[2];
    current = c[3];
  }
  // Chunks 509 and 510 end the ciphertext and the MAC input.
  const __m128i last[2] = {chunk(s, 509), chunk(s, 510)};
  __m128i last_plain[2];
  ctr_xor(ctr, last, last_plain);
  store_chunks(out + 16 * 508, last_plain);
  finish_inner(inner, before, current, last[0], last[1]);
  const ShaWords tag = hmac_tag(inner, keys.outer_chain);

  // Constant time: every word is compared and the differences ORed together.
  const __m128i diff =
      _mm_or_si128(_mm_xor_si128(load_be_words(s + kTagOffset), tag.first),
                   _mm_xor_si128(load_be_words(s + kTagOffset + 16), tag.second));
  const bool match = _mm_testz_si128(diff, diff) != 0;
  if (!match) secure_zero(out, kPageBodySize);
  return match;
}

#else  // not x86-64: PageCipher always takes the OpenSSL path

bool fused_page_open(const FusedPageKeys&, PageId, std::span<const std::uint8_t, 8208>,
                     std::span<std::uint8_t, kPageBodySize>) noexcept {
  unreachable("fused page open is x86-64 only");
}

#endif

}  // namespace orvanta
