#include "crypto/fused_page_seal.h"

#include "common/internal_error.h"
#include "crypto/fused_page_kernels.h"

namespace orvanta {

#if defined(__x86_64__)

[[gnu::target("sse4.1,aes,sha")]] void fused_page_seal(
    const FusedPageKeys& keys, PageId page, std::span<const std::uint8_t, 16> iv_bytes,
    std::span<const std::uint8_t, kPageBodySize> body, std::span<std::uint8_t, 8208> slot) noexcept {
  using namespace fused_page;
  // The MAC words are assembled from the chunks as computed, in registers;
  // the slot is only stored to.
  const std::uint8_t* in = body.data();
  std::uint8_t* s = slot.data();
  const __m128i iv = chunk(iv_bytes.data(), 0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), iv);
  CtrStream ctr = ctr_stream(keys, iv);

  // Body chunk j becomes slot chunk j + 1. The first MAC block's ciphertext
  // (chunks 1 .. 4) has nothing to hide behind; from then on keystream
  // blocks 4k + 4 .. 4k + 7 (chunks 4k + 5 .. 4k + 8) run among the rounds of
  // MAC block k, which needs chunks up to 4k + 3.
  __m128i c[4];
  {
    const __m128i plain[4] = {chunk(in, 0), chunk(in, 1), chunk(in, 2), chunk(in, 3)};
    ctr_xor(ctr, plain, c);
    store_chunks(s + 16, c);
  }
  ShaState inner = load_state(keys.inner_chain);
  __m128i before = mac_prefix(keys.mac_context, page);
  __m128i current = iv;
  for (std::size_t k = 0; k + 1 < kFullBlocks; ++k) {
    const __m128i plain[4] = {chunk(in, 4 * k + 4), chunk(in, 4 * k + 5), chunk(in, 4 * k + 6),
                              chunk(in, 4 * k + 7)};
    __m128i next[4];
    compress_and_ctr_xor(inner, mac_block(before, current, c), ctr, plain, next);
    store_chunks(s + 16 * (4 * k + 5), next);
    before = c[2];
    current = c[3];
    c[0] = next[0];
    c[1] = next[1];
    c[2] = next[2];
    c[3] = next[3];
  }
  // The last full block (126) hides the last two keystream blocks: body
  // chunks 508 and 509, slot chunks 509 and 510.
  const __m128i plain[2] = {chunk(in, 508), chunk(in, 509)};
  __m128i last[2];
  compress_and_ctr_xor(inner, mac_block(before, current, c), ctr, plain, last);
  store_chunks(s + 16 * 509, last);
  finish_inner(inner, c[2], c[3], last[0], last[1]);

  const ShaWords tag = hmac_tag(inner, keys.outer_chain);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + kTagOffset), be_words(tag.first));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + kTagOffset + 16), be_words(tag.second));
}

#else  // not x86-64: PageCipher always takes the OpenSSL path

void fused_page_seal(const FusedPageKeys&, PageId, std::span<const std::uint8_t, 16>,
                     std::span<const std::uint8_t, kPageBodySize>,
                     std::span<std::uint8_t, 8208>) noexcept {
  unreachable("fused page seal is x86-64 only");
}

#endif

}  // namespace orvanta
