#include "crypto/fused_page_open.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/endian.h"
#include "common/internal_error.h"

namespace orvanta {

#if defined(__x86_64__)
namespace {

// MAC input of a page (crypto/page_cipher.h): mac_context (4), page id (4),
// then slot bytes 0..8175. 127 full 64-byte blocks, then 56 bytes and padding.
constexpr std::size_t kMacPrefix = 8;
constexpr std::size_t kMacInput = kMacPrefix + 8176;                // 8184
constexpr std::size_t kFullBlocks = kMacInput / 64;                 // 127
constexpr std::size_t kTailBytes = kMacInput - kFullBlocks * 64;    // 56
constexpr std::uint64_t kInnerBits = (64 + kMacInput) * 8;          // key block included
constexpr std::uint64_t kOuterBits = (64 + 32) * 8;
constexpr std::size_t kCtrBlocks = kPageBodySize / 16;              // 510
static_assert(kTailBytes == 56 && kCtrBlocks == 4 * kFullBlocks + 2);

constexpr std::uint32_t kShaInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr std::uint32_t kShaRoundConstants[64] = {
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
  const __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  const __m128i hgfe =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  return ShaState{_mm_alignr_epi8(abcd, hgfe, 8), _mm_blend_epi16(hgfe, abcd, 0xF0)};
}

[[gnu::target("sse4.1,sha")]] inline void store_state(const ShaState& s, std::uint32_t h[8]) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// 16 bytes as four big-endian 32-bit words.
[[gnu::target("sse4.1")]] inline __m128i be_words(__m128i bytes) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  return _mm_shuffle_epi8(bytes, swap);
}

[[gnu::target("sse4.1")]] inline __m128i load_be_words(const std::uint8_t* bytes) {
  return be_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// Slot bytes 16j .. 16j + 15.
[[gnu::target("sse4.1")]] inline __m128i chunk(const std::uint8_t* slot, std::size_t j) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(slot + 16 * j));
}

// The words of the upper half of `lower` followed by the lower half of `upper`:
// MAC input is slot bytes shifted by the 8-byte prefix.
[[gnu::target("sse4.1")]] inline __m128i straddle(__m128i lower, __m128i upper) {
  return be_words(_mm_alignr_epi8(upper, lower, 8));
}

[[gnu::target("sse4.1")]] inline ShaBlock load_block(const std::uint8_t* bytes) {
  return ShaBlock{{load_be_words(bytes), load_be_words(bytes + 16), load_be_words(bytes + 32),
                   load_be_words(bytes + 48)}};
}

[[gnu::target("sse4.1,aes")]] inline __m128i next_counter(CtrStream& ctr) {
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

// AES step G of four keystream blocks run beside round group G: whitening
// before group 0, rounds 1..13 in groups 0..12, the last round and the XOR
// onto ciphertext `in` into out[0..64) in group 13.
template <int G>
[[gnu::target("sse4.1,aes"), gnu::always_inline]] inline void ctr_step(
    __m128i (&x)[4], const __m128i* rk, const __m128i (&in)[4], std::uint8_t* out) {
  if constexpr (G < 13) {
    x[0] = _mm_aesenc_si128(x[0], rk[G + 1]);
    x[1] = _mm_aesenc_si128(x[1], rk[G + 1]);
    x[2] = _mm_aesenc_si128(x[2], rk[G + 1]);
    x[3] = _mm_aesenc_si128(x[3], rk[G + 1]);
  } else if constexpr (G == 13) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const __m128i key = _mm_aesenclast_si128(x[i], rk[14]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(in[i], key));
    }
  }
}

template <int... G>
[[gnu::target("sse4.1,sha"), gnu::always_inline]] inline void all_rounds(
    ShaState& s, ShaBlock& m, std::integer_sequence<int, G...>) {
  (round_group<G>(s, m), ...);
}

template <int... G>
[[gnu::target("sse4.1,aes,sha"), gnu::always_inline]] inline void all_rounds_and_ctr(
    ShaState& s, ShaBlock& m, __m128i (&x)[4], const __m128i* rk, const __m128i (&in)[4],
    std::uint8_t* out, std::integer_sequence<int, G...>) {
  ((round_group<G>(s, m), ctr_step<G>(x, rk, in, out)), ...);
}

// One SHA-256 compression of `m` into `s`.
[[gnu::target("sse4.1,sha"), gnu::always_inline]] inline void compress(ShaState& s, ShaBlock m) {
  const ShaState start = s;
  all_rounds(s, m, std::make_integer_sequence<int, 16>{});
  s.abef = _mm_add_epi32(s.abef, start.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, start.cdgh);
}

// The same, with the next four keystream blocks computed among the rounds,
// where the latency-bound SHA unit leaves the AES units idle, and XORed onto
// the ciphertext `in` into out[0..64).
[[gnu::target("sse4.1,aes,sha"), gnu::always_inline]] inline void compress_and_decrypt(
    ShaState& s, ShaBlock m, CtrStream& ctr, const __m128i (&in)[4], std::uint8_t* out) {
  const ShaState start = s;
  __m128i x[4];
#pragma GCC unroll 4
  for (__m128i& block : x) block = _mm_xor_si128(next_counter(ctr), ctr.round_keys[0]);
  all_rounds_and_ctr(s, m, x, ctr.round_keys, in, out, std::make_integer_sequence<int, 16>{});
  s.abef = _mm_add_epi32(s.abef, start.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, start.cdgh);
}

[[gnu::target("sse4.1,aes")]] inline void ctr_xor_block(CtrStream& ctr, __m128i in,
                                                        std::uint8_t* out) {
  __m128i x = _mm_xor_si128(next_counter(ctr), ctr.round_keys[0]);
  for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, ctr.round_keys[r]);
  x = _mm_aesenclast_si128(x, ctr.round_keys[14]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(in, x));
}

[[gnu::target("sse4.1")]] inline __m128i shift_xor(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 4));
}

// Round keys 2i + 2 and 2i + 3 of the AES-256 schedule from 2i and 2i + 1.
template <int Rcon>
[[gnu::target("sse4.1,aes")]] inline void expand_pair(__m128i* rk, int i) {
  rk[2 * i + 2] = _mm_xor_si128(shift_xor(rk[2 * i]),
                                _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[2 * i + 1], Rcon), 0xFF));
  if (2 * i + 3 < 15) {
    rk[2 * i + 3] = _mm_xor_si128(shift_xor(rk[2 * i + 1]),
                                  _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[2 * i + 2], 0), 0xAA));
  }
}

[[gnu::target("sse4.1,aes")]] void expand_aes256(KeyView key, std::uint8_t* out) {
  __m128i rk[15];
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  expand_pair<0x01>(rk, 0);
  expand_pair<0x02>(rk, 1);
  expand_pair<0x04>(rk, 2);
  expand_pair<0x08>(rk, 3);
  expand_pair<0x10>(rk, 4);
  expand_pair<0x20>(rk, 5);
  expand_pair<0x40>(rk, 6);
  for (int i = 0; i < 15; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), rk[i]);
  secure_zero(rk, sizeof rk);
}

// The chaining value after one block of `key` (zero-padded to 64 bytes) XOR `pad`.
[[gnu::target("sse4.1,aes,sha")]] void key_block_chain(KeyView key, std::uint8_t pad,
                                                       std::uint32_t out[8]) {
  std::uint8_t block[64];
  std::memset(block, pad, sizeof block);
  for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
  ShaState s = load_state(kShaInitial);
  compress(s, load_block(block));
  store_state(s, out);
  secure_zero(block, sizeof block);
}

bool cpu_runs_fused_open() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool aes = (c & bit_AES) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & bit_SHA) != 0;
  return aes && sse41 && ssse3 && sha;
}

}  // namespace

bool fused_page_open_available() noexcept {
  static const bool available = cpu_runs_fused_open();
  return available;
}

FusedOpenKeys derive_fused_open_keys(KeyView page_dek, KeyView page_mac_key,
                                     std::uint32_t mac_context) noexcept {
  if (!fused_page_open_available()) unreachable("fused page open without AES-NI and SHA-NI");
  FusedOpenKeys keys;
  expand_aes256(page_dek, keys.aes_round_keys);
  key_block_chain(page_mac_key, 0x36, keys.inner_chain);
  key_block_chain(page_mac_key, 0x5C, keys.outer_chain);
  keys.mac_context = mac_context;
  return keys;
}

[[gnu::target("sse4.1,aes,sha")]] bool fused_page_open(
    const FusedOpenKeys& keys, PageId page, std::span<const std::uint8_t, 8208> slot,
    std::span<std::uint8_t, kPageBodySize> body) noexcept {
  // Each slot byte is loaded once, and the MAC's words are assembled from
  // chunks already loaded: the bytes authenticated are the bytes decrypted
  // even when the slot lies in a mapping that changes underneath.
  const std::uint8_t* s = slot.data();
  std::uint8_t* out = body.data();
  const __m128i iv = chunk(s, 0);
  CtrStream ctr{reinterpret_cast<const __m128i*>(keys.aes_round_keys),
                __builtin_bswap64(static_cast<std::uint64_t>(_mm_cvtsi128_si64(iv))),
                __builtin_bswap64(static_cast<std::uint64_t>(_mm_extract_epi64(iv, 1)))};

  // MAC block k is slot bytes 64k - 8 .. 64k + 55: the upper half of chunk
  // 4k - 1 (for k = 0 the prefix), chunks 4k .. 4k + 2 and the lower half of
  // chunk 4k + 3. Keystream blocks 4k .. 4k + 3 decrypt chunks 4k + 1 .. 4k + 4.
  ShaState inner = load_state(keys.inner_chain);
  __m128i before = _mm_set_epi32(static_cast<int>(page), static_cast<int>(keys.mac_context), 0, 0);
  __m128i current = iv;
  for (std::size_t k = 0; k < kFullBlocks; ++k) {
    const __m128i c[4] = {chunk(s, 4 * k + 1), chunk(s, 4 * k + 2), chunk(s, 4 * k + 3),
                          chunk(s, 4 * k + 4)};
    const ShaBlock m{{straddle(before, current), straddle(current, c[0]), straddle(c[0], c[1]),
                      straddle(c[1], c[2])}};
    compress_and_decrypt(inner, m, ctr, c, out + 64 * k);
    before = c[2];
    current = c[3];
  }
  // Chunks 509 and 510 end the ciphertext; the MAC's last 56 bytes end with
  // them, followed by the 0x80 marker, and the bit length fills a block of its own.
  const __m128i c509 = chunk(s, 509);
  const __m128i c510 = chunk(s, 510);
  ctr_xor_block(ctr, c509, out + 16 * 508);
  ctr_xor_block(ctr, c510, out + 16 * 509);
  compress(inner, ShaBlock{{straddle(before, current), straddle(current, c509),
                            straddle(c509, c510), straddle(c510, _mm_cvtsi32_si128(0x80))}});
  compress(inner, ShaBlock{{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                            _mm_setr_epi32(0, 0, static_cast<int>(kInnerBits >> 32),
                                           static_cast<int>(kInnerBits & 0xFFFFFFFFu))}});

  // Outer hash: the inner digest's words are the message words as they are.
  std::uint32_t digest[8];
  store_state(inner, digest);
  ShaBlock outer_block;
  outer_block.w[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest));
  outer_block.w[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest + 4));
  outer_block.w[2] = _mm_setr_epi32(static_cast<int>(0x80000000u), 0, 0, 0);
  outer_block.w[3] = _mm_setr_epi32(0, 0, 0, static_cast<int>(kOuterBits));
  ShaState outer = load_state(keys.outer_chain);
  compress(outer, outer_block);
  store_state(outer, digest);

  // Constant time: every word is compared and the differences ORed together.
  const auto* ours = reinterpret_cast<const __m128i*>(digest);
  const __m128i diff =
      _mm_or_si128(_mm_xor_si128(load_be_words(s + 8176), _mm_loadu_si128(ours)),
                   _mm_xor_si128(load_be_words(s + 8192), _mm_loadu_si128(ours + 1)));
  const bool match = _mm_testz_si128(diff, diff) != 0;
  secure_zero(digest, sizeof digest);
  if (!match) secure_zero(out, kPageBodySize);
  return match;
}

#else  // not x86-64: PageCipher always takes the OpenSSL path

bool fused_page_open_available() noexcept { return false; }

FusedOpenKeys derive_fused_open_keys(KeyView, KeyView, std::uint32_t) noexcept {
  unreachable("fused page open is x86-64 only");
}

bool fused_page_open(const FusedOpenKeys&, PageId, std::span<const std::uint8_t, 8208>,
                     std::span<std::uint8_t, kPageBodySize>) noexcept {
  unreachable("fused page open is x86-64 only");
}

#endif

}  // namespace orvanta
