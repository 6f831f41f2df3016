/*
 * Wraps OpenSSL's EVP calls as the hash, MAC, key derivation, key agreement and AEAD steps that
 * the Noise states are built from. noise_hkdf chains calls of hmac_blake2s, and X25519KeyPair
 * derives its public half once, then builds fresh OpenSSL key objects for each agreement.
 * ChaChaPoly keeps one context whose cipher is chosen in the constructor, while key, nonce and
 * direction are set anew by each seal or open. A refused agreement or a tag mismatch comes back as
 * a result; wrong sizes and failing library set-up go to unreachable().
 */
#include "sync/noise_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/internal_error.h"
#include "crypto/random.h"

namespace orvanta::sync {
namespace {

// The header stores the context as void* and includes no OpenSSL header, so the real type is
// restored here.
EVP_CIPHER_CTX* cipher_ctx(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

// The HMAC implementation, fetched once; OpenSSL keeps it for the process.
EVP_MAC* hmac_algorithm() {
  // A function-local static is initialized once even when several threads arrive together, so one
  // fetch serves every later call.
  static EVP_MAC* mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (fetched == nullptr) unreachable("OpenSSL offers no HMAC");
    return fetched;
  }();
  return mac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

// Bytes 0 to 3 stay zero and the counter fills bytes 4 to 11, lowest byte first: counter 0x0102
// gives nonce[4] = 0x02, nonce[5] = 0x01 and zeros elsewhere.
std::array<std::uint8_t, 12> aead_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

int int_size(std::size_t size) {
  // The EVP update calls take an int length, and a larger size would not survive the cast.
  if (size > 0x7fffffff) unreachable("AEAD input above 2 GiB");
  return static_cast<int>(size);
}

}  // namespace

NoiseHash blake2s(ByteParts parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Each later step runs only while ok holds, so a null context is never used and the free below
  // is reached on every path.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) == 1;
  for (std::span<const std::uint8_t> part : parts)
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  NoiseHash out{};
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) unreachable("BLAKE2s failed");
  return out;
}

void hmac_blake2s(std::span<const std::uint8_t> key, ByteParts parts,
                  std::span<std::uint8_t, 32> out) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  // OSSL_PARAM_construct_utf8_string takes a non-const char*, hence the local array; the size 0
  // tells it to measure the string itself.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
  for (std::span<const std::uint8_t> part : parts)
    ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  if (!ok) unreachable("HMAC-BLAKE2s failed");
}

// Extracts temp_key from the input under the chaining key, then expands: output 1 is
// HMAC(temp_key, 0x01), and each further output is the HMAC of the previous output followed by its
// own number. The order of the calls is therefore fixed. The input may be empty, as it is in
// split().
NoiseHkdfOutputs noise_hkdf(std::span<const std::uint8_t, 32> chaining_key,
                            std::span<const std::uint8_t> input_key_material, int outputs) {
  Key256 temp_key;
  hmac_blake2s(chaining_key, {input_key_material}, temp_key.span());
  NoiseHkdfOutputs out;
  const std::uint8_t one = 1, two = 2, three = 3;
  hmac_blake2s(temp_key.span(), {{&one, 1}}, out.first.span());
  hmac_blake2s(temp_key.span(), {out.first.span(), {&two, 1}}, out.second.span());
  // Just the value 3 asks for the third output; with 2, the first two come out the same as they
  // would with 3.
  if (outputs == 3)
    hmac_blake2s(temp_key.span(), {out.second.span(), {&three, 1}}, out.third.span());
  return out;
}

X25519KeyPair X25519KeyPair::generate() {
  Key256 private_key;
  fill_random(private_key.span());
  return from_private(private_key.span());
}

X25519KeyPair X25519KeyPair::from_private(std::span<const std::uint8_t, 32> private_key) {
  X25519KeyPair pair;
  // The private bytes are kept as given; X25519 itself masks the scalar's fixed bits when it
  // computes with them.
  pair.private_ = Key256(private_key);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  // In: the room in public_; out: the bytes written, which must again be 32.
  std::size_t len = pair.public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_.data(), &len) != 1 ||
      len != pair.public_.size()) {
    unreachable("X25519 key set-up failed");
  }
  return pair;
}

// Set-up failures on either key go to unreachable(), while a failure of the derivation itself is
// returned, because it can depend on the bytes the peer sent.
Result<Key256, SyncError> X25519KeyPair::agree(
    std::span<const std::uint8_t, 32> peer_public) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_.data(), private_.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) unreachable("X25519 key set-up failed");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) unreachable("X25519 key set-up failed");
  Key256 shared;
  std::size_t len = shared.size();
  // OpenSSL refuses a peer key whose shared secret comes out all zeros.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return fail(SyncError::handshake("X25519 key agreement failed"));
  }
  return shared;
}

void ChaChaPoly::Free::operator()(void* ctx) const noexcept {
  EVP_CIPHER_CTX_free(cipher_ctx(ctx));
}

ChaChaPoly::ChaChaPoly() : ctx_(EVP_CIPHER_CTX_new()) {
  // Sets the cipher without key or nonce. seal and open then pass a null cipher, which keeps this
  // choice, and give their own direction, so the 1 here does not bind later calls.
  if (!ctx_ || EVP_CipherInit_ex(cipher_ctx(ctx_.get()), EVP_chacha20_poly1305(), nullptr, nullptr,
                                 nullptr, 1) != 1) {
    unreachable("cannot set up a ChaCha20-Poly1305 context");
  }
}

ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;
// Freeing the context cleanses its key.
ChaChaPoly::~ChaChaPoly() = default;

void ChaChaPoly::seal(std::span<const std::uint8_t, 32> key, std::uint64_t nonce,
                      std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                      std::span<std::uint8_t> out) {
  // The sizes must match exactly, not just suffice: 5 plaintext bytes need a 21-byte out,
  // ciphertext in 0 to 4 and tag in 5 to 20. An empty plaintext yields the tag alone.
  if (out.size() != plaintext.size() + kNoiseTagLen) unreachable("ChaChaPoly::seal: output size");
  EVP_CIPHER_CTX* ctx = cipher_ctx(ctx_.get());
  const auto iv = aead_nonce(nonce);
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), 1) == 1;
  // A null output pointer marks the bytes as associated data, which has to go in before the
  // plaintext.
  ok = ok &&
       (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int_size(ad.size())) == 1);
  ok = ok && (plaintext.empty() || (EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                                      int_size(plaintext.size())) == 1 &&
                                    len == int_size(plaintext.size())));
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) == 1;
  // The tag exists only after the final step, so it is fetched last and placed directly behind the
  // ciphertext.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kNoiseTagLen,
                                 out.data() + plaintext.size()) == 1;
  if (!ok) unreachable("ChaCha20-Poly1305 encryption failed");
}

bool ChaChaPoly::open(std::span<const std::uint8_t, 32> key, std::uint64_t nonce,
                      std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                      std::span<std::uint8_t> out) {
  // The caller must rule out input shorter than a tag beforehand, as NoiseCipherState does.
  // Exactly 16 bytes is valid: the body is empty and the tag is still checked.
  if (ciphertext.size() < kNoiseTagLen || out.size() != ciphertext.size() - kNoiseTagLen) {
    unreachable("ChaChaPoly::open: sizes");
  }
  EVP_CIPHER_CTX* ctx = cipher_ctx(ctx_.get());
  const auto iv = aead_nonce(nonce);
  std::uint8_t tag[kNoiseTagLen];
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::copy(ciphertext.end() - kNoiseTagLen, ciphertext.end(), tag);
  const std::span<const std::uint8_t> body = ciphertext.first(out.size());
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kNoiseTagLen, tag) == 1;
  if (!ok) unreachable("ChaCha20-Poly1305 key setup failed");
  ok = ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int_size(ad.size())) == 1;
  ok = ok && (body.empty() ||
              EVP_DecryptUpdate(ctx, out.data(), &len, body.data(), int_size(body.size())) == 1);
  // The final step compares the tag (in constant time); until it has, the
  // output is not plaintext anyone may use.
  ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &len) == 1;
  // The update step has already written unauthenticated bytes to out, so they are erased before
  // false is returned.
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

}  // namespace orvanta::sync
