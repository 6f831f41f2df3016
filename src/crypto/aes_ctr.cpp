#include "crypto/aes_ctr.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "common/internal_error.h"
#include "crypto/pool_exit.h"

namespace orvanta {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

constexpr std::uint8_t kZeros[32] = {};

// The calling thread's AES-256-CTR context, created on first use. OpenSSL
// wipes the key schedule when the context is freed at thread exit.
EVP_CIPHER_CTX* thread_ctr_context() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx = [] {
    join_pool_threads_at_exit();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> fresh(EVP_CIPHER_CTX_new());
    if (!fresh || EVP_EncryptInit_ex(fresh.get(), EVP_aes_256_ctr(), nullptr, nullptr,
                                     nullptr) != 1) {
      unreachable("cannot set up an AES-256-CTR context");
    }
    return fresh;
  }();
  return ctx.get();
}

void xor_stream(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out,
                std::size_t size) {
  while (size != 0) {
    const int n = size < INT_MAX / 2 ? static_cast<int>(size) : INT_MAX / 2;
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, in, n) != 1 || written != n) {
      unreachable("AES-256-CTR update failed");
    }
    in += n;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Replaces the key schedule with that of the zero key and the buffered
// keystream block with zero-key output, so nothing of the call's key or
// keystream stays in the thread's context.
void scrub(EVP_CIPHER_CTX* ctx) {
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, kZeros, kZeros) != 1) {
    unreachable("AES-256-CTR re-key failed");
  }
  std::uint8_t sink[16];
  int written = 0;
  EVP_EncryptUpdate(ctx, sink, &written, kZeros, 1);
}

}  // namespace

void aes256_ctr_xor(KeyView key, std::span<const std::uint8_t, kAesCtrIvSize> iv,
                    std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() != in.size()) unreachable("aes256_ctr_xor: output size differs from input");
  EVP_CIPHER_CTX* ctx = thread_ctr_context();
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) != 1) {
    unreachable("AES-256-CTR key setup failed");
  }
  xor_stream(ctx, in.data(), out.data(), in.size());
  scrub(ctx);
}

AesCtrSession::AesCtrSession(KeyView key) : ctx_(EVP_CIPHER_CTX_new()) {
  join_pool_threads_at_exit();
  if (ctx_ == nullptr || EVP_EncryptInit_ex(static_cast<EVP_CIPHER_CTX*>(ctx_),
                                            EVP_aes_256_ctr(), nullptr, key.data(),
                                            nullptr) != 1) {
    unreachable("AES-256-CTR key setup failed");
  }
}

// Freeing the context cleanses its key schedule and keystream.
AesCtrSession::~AesCtrSession() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void AesCtrSession::xor_stream(std::span<const std::uint8_t, kAesCtrIvSize> iv,
                               std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() != in.size()) unreachable("AesCtrSession: output size differs from input");
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // A new iv restarts the counter and drops any buffered keystream; the key
  // schedule stays.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) {
    unreachable("AES-256-CTR iv setup failed");
  }
  orvanta::xor_stream(ctx, in.data(), out.data(), in.size());
}

}  // namespace orvanta
