// Building blocks of the fused page open and seal (x86-64 with AES-NI, SHA-NI
// and SSE4.1): SHA-256 compressions in round groups, AES-256-CTR keystream in
// steps that run beside those groups, and the page MAC's block layout.
// Internal to crypto/fused_page_*.cpp; every function here is inlined into
// callers compiled for those instruction sets.
//
// Layer: crypto.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/page_id.h"
#include "crypto/fused_page_keys.h"
#include "page/page_format.h"

namespace orvanta::fused_page {

// MAC input of a page (crypto/page_cipher.h): mac_context (4), page id (4),
// then slot bytes 0..8175. 127 full 64-byte blocks, then 56 bytes and padding.
//
// Seen as 16-byte slot chunks (chunk 0 the iv, chunks 1..510 the ciphertext,
// chunk j enciphered by keystream block j - 1), MAC block k is the upper half
// of chunk 4k - 1 (for k = 0 the prefix), chunks 4k .. 4k + 2 and the lower
// half of chunk 4k + 3.
inline constexpr std::size_t kMacPrefix = 8;
inline constexpr std::size_t kMacInput = kMacPrefix + 8176;              // 8184
inline constexpr std::size_t kFullBlocks = kMacInput / 64;               // 127
inline constexpr std::size_t kTailBytes = kMacInput - kFullBlocks * 64;  // 56
inline constexpr std::uint64_t kInnerBits = (64 + kMacInput) * 8;        // key block included
inline constexpr std::uint64_t kOuterBits = (64 + 32) * 8;
inline constexpr std::size_t kCtrBlocks = kPageBodySize / 16;  // 510
inline constexpr std::size_t kTagOffset = 8176;                // slot offset of the tag
static_assert(kTailBytes == 56 && kCtrBlocks == 4 * kFullBlocks + 2);

inline constexpr std::uint32_t kShaInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                                 0xa54ff53a, 0x510e527f, 0x9b05688c,
                                                 0x1f83d9ab, 0x5be0cd19};

alignas(16) inline constexpr std::uint32_t kShaRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// SHA-NI keeps the eight state words as two vectors, ABEF and CDGH (A in the
// highest lane of the first).
struct ShaState {
  __m128i abef;
  __m128i cdgh;
};

// Four message words per vector, in round order: the block's big-endian words.
struct ShaBlock {
  __m128i w[4];
};

// AES-256 in counter mode: the round keys and the next counter as two
// big-endian halves (hi: bytes 0..7 of the counter block, lo: bytes 8..15),
// the carry running through all 128 bits.
struct CtrStream {
  const __m128i* round_keys;  // 15 keys
  std::uint64_t hi;
  std::uint64_t lo;
};

[[gnu::target("sse4.1,sha")]] inline ShaState load_state(const std::uint32_t h[8]) {
  const __m128i abcd =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  const __m128i hgfe =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  return ShaState{_mm_alignr_epi8(abcd, hgfe, 8), _mm_blend_epi16(hgfe, abcd, 0xF0)};
}

// The state as words h0..h3 (first) and h4..h7 (second), lane i holding word i.
struct ShaWords {
  __m128i first;
  __m128i second;
};

[[gnu::target("sse4.1,sha")]] inline ShaWords state_words(const ShaState& s) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  return ShaWords{_mm_blend_epi16(feba, dchg, 0xF0), _mm_alignr_epi8(dchg, feba, 8)};
}

[[gnu::target("sse4.1,sha")]] inline void store_state(const ShaState& s, std::uint32_t h[8]) {
  const ShaWords words = state_words(s);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), words.first);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), words.second);
}

// 16 bytes as four big-endian 32-bit words, and back (the swap is its own inverse).
[[gnu::target("sse4.1")]] inline __m128i be_words(__m128i bytes) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  return _mm_shuffle_epi8(bytes, swap);
}

[[gnu::target("sse4.1")]] inline __m128i load_be_words(const std::uint8_t* bytes) {
  return be_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// Bytes 16j .. 16j + 15 of `bytes`.
[[gnu::target("sse4.1")]] inline __m128i chunk(const std::uint8_t* bytes, std::size_t j) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * j));
}

template <int N>
[[gnu::target("sse4.1"), gnu::always_inline]] inline void store_chunks(std::uint8_t* out,
                                                                       const __m128i (&c)[N]) {
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), c[i]);
}

// The words of the upper half of `lower` followed by the lower half of `upper`:
// MAC input is slot bytes shifted by the 8-byte prefix.
[[gnu::target("sse4.1")]] inline __m128i straddle(__m128i lower, __m128i upper) {
  return be_words(_mm_alignr_epi8(upper, lower, 8));
}

// The prefix as the chunk "before" the iv: mac_context and page id in its upper half.
[[gnu::target("sse4.1")]] inline __m128i mac_prefix(std::uint32_t mac_context, PageId page) {
  return _mm_set_epi32(static_cast<int>(page), static_cast<int>(mac_context), 0, 0);
}

// MAC block k of a page from the chunks it overlaps: chunk 4k - 1, chunk 4k,
// and c = chunks 4k + 1 .. 4k + 3.
[[gnu::target("sse4.1")]] inline ShaBlock mac_block(__m128i before, __m128i current,
                                                    const __m128i (&c)[4]) {
  return ShaBlock{{straddle(before, current), straddle(current, c[0]), straddle(c[0], c[1]),
                   straddle(c[1], c[2])}};
}

[[gnu::target("sse4.1")]] inline ShaBlock load_block(const std::uint8_t* bytes) {
  return ShaBlock{{load_be_words(bytes), load_be_words(bytes + 16), load_be_words(bytes + 32),
                   load_be_words(bytes + 48)}};
}

// The counter stream starting at `iv` (the slot's chunk 0).
[[gnu::target("sse4.1")]] inline CtrStream ctr_stream(const FusedPageKeys& keys, __m128i iv) {
  return CtrStream{reinterpret_cast<const __m128i*>(keys.aes_round_keys),
                   __builtin_bswap64(static_cast<std::uint64_t>(_mm_cvtsi128_si64(iv))),
                   __builtin_bswap64(static_cast<std::uint64_t>(_mm_extract_epi64(iv, 1)))};
}

[[gnu::target("sse4.1")]] inline __m128i next_counter(CtrStream& ctr) {
  const __m128i block = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(ctr.lo)),
                                       static_cast<long long>(__builtin_bswap64(ctr.hi)));
  ctr.lo += 1;
  ctr.hi += ctr.lo == 0 ? 1 : 0;
  return block;
}

// Round group G (rounds 4G .. 4G + 3) of a SHA-256 compression; from G = 4 on
// it first extends the message schedule in place: w[t] = s1(w[t-2]) + w[t-7]
// + s0(w[t-15]) + w[t-16], four words at a time.
template <int G>
[[gnu::target("sse4.1,sha"), gnu::always_inline]] inline void round_group(ShaState& s,
                                                                         ShaBlock& m) {
  __m128i& w = m.w[G % 4];
  if constexpr (G >= 4) {
    w = _mm_sha256msg1_epu32(w, m.w[(G + 1) % 4]);
    w = _mm_add_epi32(w, _mm_alignr_epi8(m.w[(G + 3) % 4], m.w[(G + 2) % 4], 4));
    w = _mm_sha256msg2_epu32(w, m.w[(G + 3) % 4]);
  }
  const __m128i wk = _mm_add_epi32(
      w, _mm_load_si128(reinterpret_cast<const __m128i*>(kShaRoundConstants + 4 * G)));
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// N counter blocks, whitened with round key 0: the lanes a keystream run starts from.
template <int N>
[[gnu::target("sse4.1,aes"), gnu::always_inline]] inline void start_ctr(CtrStream& ctr,
                                                                        __m128i (&x)[N]) {
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) x[i] = _mm_xor_si128(next_counter(ctr), ctr.round_keys[0]);
}

// AES step G of N keystream lanes, run beside round group G: rounds 1..13 in
// steps 0..12; in step 13 the last round and the XOR onto `in`, after which
// x holds in ^ keystream. Steps 14 and 15 are empty.
template <int G, int N>
[[gnu::target("sse4.1,aes"), gnu::always_inline]] inline void ctr_step(__m128i (&x)[N],
                                                                       const __m128i* rk,
                                                                       const __m128i (&in)[N]) {
  if constexpr (G < 13) {
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) x[i] = _mm_aesenc_si128(x[i], rk[G + 1]);
  } else if constexpr (G == 13) {
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) x[i] = _mm_xor_si128(in[i], _mm_aesenclast_si128(x[i], rk[14]));
  }
}

template <int... G>
[[gnu::target("sse4.1,sha"), gnu::always_inline]] inline void all_rounds(
    ShaState& s, ShaBlock& m, std::integer_sequence<int, G...>) {
  (round_group<G>(s, m), ...);
}

template <int N, int... G>
[[gnu::target("sse4.1,aes"), gnu::always_inline]] inline void all_ctr_steps(
    __m128i (&x)[N], const __m128i* rk, const __m128i (&in)[N], std::integer_sequence<int, G...>) {
  (ctr_step<G, N>(x, rk, in), ...);
}

template <int N, int... G>
[[gnu::target("sse4.1,aes,sha"), gnu::always_inline]] inline void all_rounds_and_ctr_steps(
    ShaState& s, ShaBlock& m, __m128i (&x)[N], const __m128i* rk, const __m128i (&in)[N],
    std::integer_sequence<int, G...>) {
  ((round_group<G>(s, m), ctr_step<G, N>(x, rk, in)), ...);
}

// One SHA-256 compression of `m` into `s`.
[[gnu::target("sse4.1,sha"), gnu::always_inline]] inline void compress(ShaState& s, ShaBlock m) {
  const ShaState start = s;
  all_rounds(s, m, std::make_integer_sequence<int, 16>{});
  s.abef = _mm_add_epi32(s.abef, start.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, start.cdgh);
}

// out = in ^ the next N keystream blocks, without a compression to hide them in.
template <int N>
[[gnu::target("sse4.1,aes"), gnu::always_inline]] inline void ctr_xor(CtrStream& ctr,
                                                                      const __m128i (&in)[N],
                                                                      __m128i (&out)[N]) {
  start_ctr(ctr, out);
  all_ctr_steps(out, ctr.round_keys, in, std::make_integer_sequence<int, 14>{});
}

// One compression of `m` into `s` with out = in ^ the next N keystream blocks
// computed among its rounds, where the latency-bound SHA unit leaves the AES
// units idle.
template <int N>
[[gnu::target("sse4.1,aes,sha"), gnu::always_inline]] inline void compress_and_ctr_xor(
    ShaState& s, ShaBlock m, CtrStream& ctr, const __m128i (&in)[N], __m128i (&out)[N]) {
  const ShaState start = s;
  start_ctr(ctr, out);
  all_rounds_and_ctr_steps(s, m, out, ctr.round_keys, in, std::make_integer_sequence<int, 16>{});
  s.abef = _mm_add_epi32(s.abef, start.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, start.cdgh);
}

// The inner hash's last two blocks: MAC block 127 (chunks 507 .. 510, then the
// 0x80 marker) and the bit length, which fills a block of its own.
[[gnu::target("sse4.1,sha"), gnu::always_inline]] inline void finish_inner(
    ShaState& inner, __m128i c507, __m128i c508, __m128i c509, __m128i c510) {
  compress(inner, ShaBlock{{straddle(c507, c508), straddle(c508, c509), straddle(c509, c510),
                            straddle(c510, _mm_cvtsi32_si128(0x80))}});
  compress(inner, ShaBlock{{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                            _mm_setr_epi32(0, 0, static_cast<int>(kInnerBits >> 32),
                                           static_cast<int>(kInnerBits & 0xFFFFFFFFu))}});
}

// The HMAC tag from the finished inner hash: the outer hash over the inner
// digest, whose words are the message words as they are.
[[gnu::target("sse4.1,sha"), gnu::always_inline]] inline ShaWords hmac_tag(
    const ShaState& inner, const std::uint32_t outer_chain[8]) {
  const ShaWords digest = state_words(inner);
  ShaState outer = load_state(outer_chain);
  compress(outer, ShaBlock{{digest.first, digest.second,
                            _mm_setr_epi32(static_cast<int>(0x80000000u), 0, 0, 0),
                            _mm_setr_epi32(0, 0, 0, static_cast<int>(kOuterBits))}});
  return state_words(outer);
}

}  // namespace orvanta::fused_page

#endif  // __x86_64__
