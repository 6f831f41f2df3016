// RFC 3394 over single AES-256 block operations. OpenSSL's own key-wrap
// cipher runs its 24 block operations through the portable table AES and
// needs a fresh context per call; here each block goes through an
// AES-256-ECB context (the thread's, re-keyed per call, or a KeyUnwrapper's,
// keyed once), which uses AES-NI where the processor has it. An unwrap is 24
// dependent block decryptions, so its floor is 24 times the latency of one.
#include "crypto/key_wrap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "common/internal_error.h"
#include "crypto/pool_exit.h"

namespace orvanta {
namespace {

struct KeyWrapCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

constexpr std::size_t kHalf = 8;                           // RFC 3394's 64-bit blocks
constexpr std::size_t kKeyHalves = 32 / kHalf;             // n = 4
constexpr std::uint8_t kInitialValue[kHalf] = {0xA6, 0xA6, 0xA6, 0xA6,
                                               0xA6, 0xA6, 0xA6, 0xA6};
constexpr std::uint8_t kZeroKey[32] = {};

// AES-256-ECB fetched from the default provider once for the process. Naming
// the cipher by EVP_aes_256_ecb() makes every context set-up look it up again
// (about as long as the 24 block operations of an unwrap); the fetched cipher
// lives until exit and is never freed, since the library may be torn down
// first.
const EVP_CIPHER* fetched_aes256_ecb() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    if (fetched == nullptr) unreachable("key wrap: AES-256-ECB is not available");
    return fetched;
  }();
  return cipher;
}

// The calling thread's AES-256-ECB context: the cipher is fetched once per
// thread, and each call only re-keys it.
EVP_CIPHER_CTX* thread_block_context() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, KeyWrapCtxFree> ctx = [] {
    join_pool_threads_at_exit();
    std::unique_ptr<EVP_CIPHER_CTX, KeyWrapCtxFree> fresh(EVP_CIPHER_CTX_new());
    if (!fresh ||
        EVP_CipherInit_ex(fresh.get(), EVP_aes_256_ecb(), nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_set_padding(fresh.get(), 0) != 1) {
      unreachable("key wrap: cannot set up an AES-256-ECB context");
    }
    return fresh;
  }();
  return ctx.get();
}

// Keys the thread's context for one wrap (encrypt) or unwrap (decrypt), and
// on destruction overwrites its key schedule with the zero key's, so no
// schedule outlives the call.
class KeyedBlockCipher {
 public:
  KeyedBlockCipher(KeyView kek, bool encrypt) : ctx_(thread_block_context()) {
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, kek.data(), nullptr, encrypt ? 1 : 0) != 1)
      unreachable("key wrap: AES-256 key setup failed");
  }
  ~KeyedBlockCipher() {
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, kZeroKey, nullptr, -1) != 1)
      unreachable("key wrap: AES-256 re-key failed");
  }
  KeyedBlockCipher(const KeyedBlockCipher&) = delete;
  KeyedBlockCipher& operator=(const KeyedBlockCipher&) = delete;

  EVP_CIPHER_CTX* context() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// One block in place through a keyed AES-256-ECB context.
void run_block(EVP_CIPHER_CTX* ctx, std::uint8_t (&block)[16]) {
  if (EVP_Cipher(ctx, block, block, 16) != 16) unreachable("key wrap: AES-256 block failed");
}

// t = n * j + i never exceeds 24, so XORing it in big-endian touches the
// last byte of A only.
void xor_step(std::uint8_t* a, std::size_t t) { a[kHalf - 1] ^= static_cast<std::uint8_t>(t); }

// The unwrap of RFC 3394 through `ctx`, keyed with the KEK for decryption.
Result<SecretKey32, StorageError> unwrap_with(
    EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, kWrappedKeySize> wrapped) {
  // The recovered halves are candidate key bytes until the integrity value
  // checks: they stay in scratch that is wiped on every path.
  std::uint8_t block[16];
  std::uint8_t r[32];
  std::memcpy(block, wrapped.data(), kHalf);
  std::memcpy(r, wrapped.data() + kHalf, sizeof r);
  for (std::size_t j = 6; j-- > 0;) {
    for (std::size_t i = kKeyHalves; i >= 1; --i) {
      xor_step(block, kKeyHalves * j + i);
      std::memcpy(block + kHalf, r + (i - 1) * kHalf, kHalf);
      run_block(ctx, block);
      std::memcpy(r + (i - 1) * kHalf, block + kHalf, kHalf);
    }
  }
  const bool ok = CRYPTO_memcmp(block, kInitialValue, kHalf) == 0;
  SecretKey32 key;
  if (ok) std::memcpy(key.data(), r, sizeof r);
  secure_zero(block, sizeof block);
  secure_zero(r, sizeof r);
  if (!ok) return std::unexpected(StorageError::KeyUnwrapFailed{});
  return key;
}

}  // namespace

WrappedKey wrap_key(KeyView kek, KeyView key) {
  // block = A || R[i]; r holds R[1..n].
  std::uint8_t block[16];
  std::uint8_t r[32];
  std::memcpy(block, kInitialValue, kHalf);
  std::memcpy(r, key.data(), sizeof r);
  {
    KeyedBlockCipher cipher(kek, true);
    for (std::size_t j = 0; j < 6; ++j) {
      for (std::size_t i = 1; i <= kKeyHalves; ++i) {
        std::memcpy(block + kHalf, r + (i - 1) * kHalf, kHalf);
        run_block(cipher.context(), block);
        xor_step(block, kKeyHalves * j + i);
        std::memcpy(r + (i - 1) * kHalf, block + kHalf, kHalf);
      }
    }
  }
  WrappedKey wrapped{};
  std::memcpy(wrapped.data(), block, kHalf);
  std::memcpy(wrapped.data() + kHalf, r, sizeof r);
  secure_zero(block, sizeof block);
  secure_zero(r, sizeof r);
  return wrapped;
}

Result<SecretKey32, StorageError> unwrap_key(
    KeyView kek, std::span<const std::uint8_t, kWrappedKeySize> wrapped) {
  KeyedBlockCipher cipher(kek, false);
  return unwrap_with(cipher.context(), wrapped);
}

KeyUnwrapper::KeyUnwrapper(KeyView kek) : ctx_(EVP_CIPHER_CTX_new()) {
  join_pool_threads_at_exit();
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, fetched_aes256_ecb(), nullptr, kek.data(), nullptr, 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    unreachable("key wrap: cannot set up an AES-256-ECB context");
  }
}

// Freeing the context cleanses its key schedule.
KeyUnwrapper::~KeyUnwrapper() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

Result<SecretKey32, StorageError> KeyUnwrapper::unwrap(
    std::span<const std::uint8_t, kWrappedKeySize> wrapped) {
  return unwrap_with(static_cast<EVP_CIPHER_CTX*>(ctx_), wrapped);
}

}  // namespace orvanta
