/*
 * Expands a page encryption key into its AES-256 round keys and runs the MAC key through the first
 * SHA-256 block of HMAC's inner and outer hashes. Page code can then start from these stored
 * values without repeating the key setup. A cached CPU check guards the derivation, and builds for
 * other processors report the feature as unavailable.
 */
#include "crypto/fused_page_keys.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/internal_error.h"
#include "crypto/fused_page_kernels.h"

namespace orvanta {

#if defined(__x86_64__)
namespace {

// Turns words (a, b, c, d) into the running XORs (a, a^b, a^b^c, a^b^c^d), the chaining within one
// round key.
[[gnu::target("sse4.1")]] __m128i schedule_shift_xor(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 4));
}

// Round keys 2i + 2 and 2i + 3 of the AES-256 schedule from 2i and 2i + 1.
template <int Rcon>
[[gnu::target("sse4.1,aes")]] void expand_round_key_pair(__m128i* rk, int i) {
  // 0xFF broadcasts the substituted, rotated last word with Rcon mixed in; the odd key below uses
  // 0xAA, which picks the substituted word without rotation or Rcon.
  rk[2 * i + 2] =
      _mm_xor_si128(schedule_shift_xor(rk[2 * i]),
                    _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[2 * i + 1], Rcon), 0xFF));
  // The schedule has 15 keys, so the last call (i = 6) writes only rk[14]; rk[15] would be out of
  // bounds.
  if (2 * i + 3 < 15) {
    rk[2 * i + 3] =
        _mm_xor_si128(schedule_shift_xor(rk[2 * i + 1]),
                      _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[2 * i + 2], 0), 0xAA));
  }
}

[[gnu::target("sse4.1,aes")]] void expand_aes256_schedule(KeyView key, std::uint8_t* out) {
  __m128i rk[15];
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  expand_round_key_pair<0x01>(rk, 0);
  expand_round_key_pair<0x02>(rk, 1);
  expand_round_key_pair<0x04>(rk, 2);
  expand_round_key_pair<0x08>(rk, 3);
  expand_round_key_pair<0x10>(rk, 4);
  expand_round_key_pair<0x20>(rk, 5);
  expand_round_key_pair<0x40>(rk, 6);
  for (int i = 0; i < 15; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), rk[i]);
  secure_zero(rk, sizeof rk);
}

// The chaining value after one block of `key` (zero-padded to 64 bytes) XOR `pad`.
[[gnu::target("sse4.1,sha")]] void hmac_key_block_chain(KeyView key, std::uint8_t pad,
                                                        std::uint32_t out[8]) {
  std::uint8_t block[64];
  std::memset(block, pad, sizeof block);
  // Bytes beyond the key keep the bare pad, which equals XORing it with zero padding.
  for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
  fused_page::ShaState s = fused_page::load_state(fused_page::kShaInitial);
  // No SHA-256 padding is added here: the hash continues with later blocks, and their final bit
  // length must count these 64 bytes.
  fused_page::compress(s, fused_page::load_block(block));
  fused_page::store_state(s, out);
  secure_zero(block, sizeof block);
}

bool cpu_runs_fused_page_cipher() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool aes = (c & bit_AES) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  // The kernels' byte shuffles and alignments are SSSE3 instructions.
  const bool ssse3 = (c & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & bit_SHA) != 0;
  return aes && sse41 && ssse3 && sha;
}

}  // namespace

bool fused_page_cipher_available() noexcept {
  static const bool available = cpu_runs_fused_page_cipher();
  return available;
}

FusedPageKeys derive_fused_page_keys(KeyView page_dek, KeyView page_mac_key,
                                     std::uint32_t mac_context) noexcept {
  // Must run before the expansion, whose instructions would fault on a processor lacking them.
  if (!fused_page_cipher_available()) unreachable("fused page cipher without AES-NI and SHA-NI");
  FusedPageKeys keys;
  expand_aes256_schedule(page_dek, keys.aes_round_keys);
  hmac_key_block_chain(page_mac_key, 0x36, keys.inner_chain);
  hmac_key_block_chain(page_mac_key, 0x5C, keys.outer_chain);
  keys.mac_context = mac_context;
  return keys;
}

#else  // not x86-64: PageCipher always takes the OpenSSL path

bool fused_page_cipher_available() noexcept { return false; }

FusedPageKeys derive_fused_page_keys(KeyView, KeyView, std::uint32_t) noexcept {
  unreachable("fused page cipher is x86-64 only");
}

#endif

}  // namespace orvanta
