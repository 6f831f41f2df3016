#include "crypto/key_wrap.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "common/internal_error.h"

namespace orvanta {
namespace {

struct KeyWrapCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, KeyWrapCtxFree>;

// Runs the RFC 3394 wrap (encrypt) or unwrap over `in`; returns the output
// length, or -1 when OpenSSL rejects the input (for an unwrap: a wrong
// integrity value). EVP's default IV for this cipher is A6A6A6A6A6A6A6A6.
int run_key_wrap(bool wrap, KeyView kek, std::span<const std::uint8_t> in,
                 std::uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) unreachable("key wrap: cannot allocate a cipher context");
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, kek.data(), nullptr,
                        wrap ? 1 : 0) != 1) {
    unreachable("key wrap: cannot initialise AES-256 key wrap");
  }
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) {
    return -1;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + len, &tail) != 1) return -1;
  return len + tail;
}

}  // namespace

WrappedKey wrap_key(KeyView kek, KeyView key) {
  WrappedKey wrapped{};
  if (run_key_wrap(true, kek, key, wrapped.data()) != static_cast<int>(kWrappedKeySize)) {
    unreachable("key wrap: AES-256 key wrap of a 32-byte key failed");
  }
  return wrapped;
}

Result<SecretKey32, StorageError> unwrap_key(
    KeyView kek, std::span<const std::uint8_t, kWrappedKeySize> wrapped) {
  // OpenSSL may write the output before it checks the integrity value: unwrap
  // into a key that is wiped on every path.
  SecretKey32 key;
  std::uint8_t scratch[kWrappedKeySize];
  const int len = run_key_wrap(false, kek, wrapped, scratch);
  const bool ok = len == 32;
  if (ok) std::memcpy(key.data(), scratch, 32);
  secure_zero(scratch, sizeof scratch);
  if (!ok) return std::unexpected(StorageError::KeyUnwrapFailed{});
  return key;
}

}  // namespace orvanta
