// Page cipher throughput against the bare OpenSSL primitives it is built on.
//
// The page cipher (fresh random iv, AES-256-CTR, HMAC-SHA256 over context, id,
// iv and ciphertext) should cost at most 1.15x (seal) and 1.05x (open) of
// running AES-256-CTR and HMAC-SHA256 directly on the same bytes with reused
// EVP contexts. The
// PageCipherVsBare benchmark times both in the same loop and reports the
// ratios as counters (seal_ratio, open_ratio, and batch_seal_ratio for the
// commit's way of sealing 64 pages at a time).
//
// FusedSealVsOpenSsl times the one-pass seal against the two-pass OpenSSL
// seal on one 8 KiB page, both with and without drawing the random iv.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/fused_page_seal.h"
#include "crypto/page_cipher.h"
#include "crypto/random.h"

namespace {

using orvanta::kPageBodySize;
using Body = std::array<std::uint8_t, kPageBodySize>;
using Slot = std::array<std::uint8_t, orvanta::page_slot::kSize>;

// AES-256-CTR plus HMAC-SHA256 straight from OpenSSL, contexts made once.
class BarePrimitives {
 public:
  BarePrimitives(const std::uint8_t* dek, const std::uint8_t* mac_key)
      : aes_(EVP_CIPHER_CTX_new()), mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    std::memcpy(dek_, dek, 32);
    std::memcpy(mac_key_, mac_key, 32);
    hmac_ = EVP_MAC_CTX_new(mac_);
    EVP_EncryptInit_ex(aes_, EVP_aes_256_ctr(), nullptr, nullptr, nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(hmac_, params);
  }
  ~BarePrimitives() {
    EVP_MAC_CTX_free(hmac_);
    EVP_MAC_free(mac_);
    EVP_CIPHER_CTX_free(aes_);
  }

  // iv is taken as already present in slot[0..16).
  void seal(const Body& body, Slot& slot) {
    ctr(body.data(), slot.data() + 16, slot.data());
    mac(slot, slot.data() + orvanta::page_slot::kMacOffset);
  }
  bool open(const Slot& slot, Body& body) {
    std::uint8_t tag[32];
    mac(slot, tag);
    if (CRYPTO_memcmp(tag, slot.data() + orvanta::page_slot::kMacOffset, 32) != 0) return false;
    ctr(slot.data() + 16, body.data(), slot.data());
    return true;
  }

 private:
  void ctr(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* iv) {
    int len = 0;
    EVP_EncryptInit_ex(aes_, nullptr, nullptr, dek_, iv);
    EVP_EncryptUpdate(aes_, out, &len, in, static_cast<int>(kPageBodySize));
  }
  void mac(const Slot& slot, std::uint8_t* tag) {
    const std::uint8_t prefix[8] = {1, 0, 0, 0, 7, 0, 0, 0};
    std::size_t out_len = 0;
    EVP_MAC_init(hmac_, mac_key_, 32, nullptr);
    EVP_MAC_update(hmac_, prefix, sizeof prefix);
    EVP_MAC_update(hmac_, slot.data(), orvanta::page_slot::kMacOffset);
    EVP_MAC_final(hmac_, tag, &out_len, 32);
  }

  EVP_CIPHER_CTX* aes_;
  EVP_MAC* mac_;
  EVP_MAC_CTX* hmac_ = nullptr;
  std::uint8_t dek_[32];
  std::uint8_t mac_key_[32];
};

struct Setup {
  orvanta::SecretKey32 dek = orvanta::random_key();
  orvanta::SecretKey32 mac_key = orvanta::random_key();
  orvanta::PageCipher cipher{dek.span(), mac_key.span(), 1};
  Body body{};
  Slot slot{};
  Setup() {
    orvanta::fill_random(body);
    cipher.encrypt(7, body, slot);
  }
};

void BM_PageSeal(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.cipher.encrypt(7, s.body, s.slot);
    benchmark::DoNotOptimize(s.slot.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBodySize));
}
BENCHMARK(BM_PageSeal);

void BM_PageOpen(benchmark::State& state) {
  Setup s;
  Body out{};
  for (auto _ : state) {
    if (!s.cipher.decrypt(7, s.slot, out)) state.SkipWithError("tampered");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBodySize));
}
BENCHMARK(BM_PageOpen);

void BM_BareAesCtrHmacSeal(benchmark::State& state) {
  Setup s;
  BarePrimitives bare(s.dek.data(), s.mac_key.data());
  for (auto _ : state) {
    bare.seal(s.body, s.slot);
    benchmark::DoNotOptimize(s.slot.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBodySize));
}
BENCHMARK(BM_BareAesCtrHmacSeal);

void BM_BareAesCtrHmacOpen(benchmark::State& state) {
  Setup s;
  BarePrimitives bare(s.dek.data(), s.mac_key.data());
  bare.seal(s.body, s.slot);
  Body out{};
  for (auto _ : state) {
    if (!bare.open(s.slot, out)) state.SkipWithError("tampered");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBodySize));
}
BENCHMARK(BM_BareAesCtrHmacOpen);

// Both paths interleaved in one loop, so that frequency changes and noise hit
// them alike; the counters are page-cipher time over bare-primitive time.
void BM_PageCipherVsBare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Setup s;
  BarePrimitives bare(s.dek.data(), s.mac_key.data());
  Slot bare_slot = s.slot;
  Body out{};
  Clock::duration cipher_seal{}, cipher_open{}, bare_seal{}, bare_open{}, batch_seal{};
  constexpr int kPages = 64;
  // The commit seals its pages in batches of 64 (one iv request, one key
  // schedule per batch).
  std::vector<orvanta::PageId> ids(kPages, 7);
  std::vector<orvanta::PageBodyView> views(kPages, orvanta::PageBodyView(s.body));
  std::vector<std::uint8_t> slots(kPages * orvanta::page_slot::kSize);
  for (auto _ : state) {
    auto tb = Clock::now();
    s.cipher.encrypt_batch(ids, views, slots);
    benchmark::DoNotOptimize(slots.data());
    auto t0 = Clock::now();
    batch_seal += t0 - tb;
    for (int i = 0; i < kPages; ++i) s.cipher.encrypt(7, s.body, s.slot);
    auto t1 = Clock::now();
    for (int i = 0; i < kPages; ++i) bare.seal(s.body, bare_slot);
    auto t2 = Clock::now();
    for (int i = 0; i < kPages; ++i) benchmark::DoNotOptimize(s.cipher.decrypt(7, s.slot, out));
    auto t3 = Clock::now();
    for (int i = 0; i < kPages; ++i) benchmark::DoNotOptimize(bare.open(bare_slot, out));
    auto t4 = Clock::now();
    cipher_seal += t1 - t0;
    bare_seal += t2 - t1;
    cipher_open += t3 - t2;
    bare_open += t4 - t3;
  }
  state.counters["seal_ratio"] =
      static_cast<double>(cipher_seal.count()) / static_cast<double>(bare_seal.count());
  state.counters["batch_seal_ratio"] =
      static_cast<double>(batch_seal.count()) / static_cast<double>(bare_seal.count());
  state.counters["open_ratio"] =
      static_cast<double>(cipher_open.count()) / static_cast<double>(bare_open.count());
}
BENCHMARK(BM_PageCipherVsBare)->MinTime(1.0);

// Interleaved like PageCipherVsBare. Counters are nanoseconds per page:
//   fused_seal, openssl_seal: a page sealed under a fresh random iv, by
//     PageCipher::encrypt (fused) and by encrypt_page (OpenSSL AES-CTR, then HMAC);
//   fused_kernel, openssl_kernel: the same under a given iv (fused_page_seal,
//     and the bare OpenSSL primitives);
// and the ratios fused over OpenSSL (seal_ratio, kernel_ratio).
void BM_FusedSealVsOpenSsl(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  if (!orvanta::fused_page_cipher_available()) {
    state.SkipWithError("no AES-NI and SHA-NI here");
    return;
  }
  Setup s;
  BarePrimitives bare(s.dek.data(), s.mac_key.data());
  const orvanta::FusedPageKeys fused =
      orvanta::derive_fused_page_keys(s.dek.span(), s.mac_key.span(), 1);
  std::array<std::uint8_t, 16> iv{};
  orvanta::fill_random(iv);
  std::memcpy(s.slot.data(), iv.data(), iv.size());
  Slot bare_slot = s.slot;
  constexpr int kPages = 64;
  Clock::duration fused_seal{}, openssl_seal{}, fused_kernel{}, openssl_kernel{};
  std::int64_t pages = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPages; ++i) s.cipher.encrypt(7, s.body, s.slot);
    benchmark::DoNotOptimize(s.slot.data());
    const auto t1 = Clock::now();
    for (int i = 0; i < kPages; ++i) {
      orvanta::encrypt_page(s.dek.span(), s.cipher.page_mac_state(), 7, s.body, s.slot);
    }
    benchmark::DoNotOptimize(s.slot.data());
    const auto t2 = Clock::now();
    for (int i = 0; i < kPages; ++i) orvanta::fused_page_seal(fused, 7, iv, s.body, s.slot);
    benchmark::DoNotOptimize(s.slot.data());
    const auto t3 = Clock::now();
    for (int i = 0; i < kPages; ++i) bare.seal(s.body, bare_slot);
    benchmark::DoNotOptimize(bare_slot.data());
    const auto t4 = Clock::now();
    fused_seal += t1 - t0;
    openssl_seal += t2 - t1;
    fused_kernel += t3 - t2;
    openssl_kernel += t4 - t3;
    pages += kPages;
  }
  const auto per_page = [&](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           static_cast<double>(pages);
  };
  state.counters["fused_seal"] = per_page(fused_seal);
  state.counters["openssl_seal"] = per_page(openssl_seal);
  state.counters["seal_ratio"] = per_page(fused_seal) / per_page(openssl_seal);
  state.counters["fused_kernel"] = per_page(fused_kernel);
  state.counters["openssl_kernel"] = per_page(openssl_kernel);
  state.counters["kernel_ratio"] = per_page(fused_kernel) / per_page(openssl_kernel);
}
BENCHMARK(BM_FusedSealVsOpenSsl)->MinTime(1.0);

}  // namespace
