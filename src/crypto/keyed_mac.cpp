// OpenSSL 3.0 lists the SHA256_* functions as deprecated in favour of EVP, but
// an EVP digest context cannot be copied without a heap allocation, and the
// page cipher copies its keyed state once per page. SHA256_CTX is a plain
// struct over the same (SHA-NI / AVX2 dispatched) block function. The warning
// is silenced for this file's code only, whatever included OpenSSL first.
#include "crypto/keyed_mac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>

#include "common/endian.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvanta {
namespace {

// The header stores each hash state as raw bytes without naming OpenSSL's type, so these two
// checks stop the build if SHA256_CTX outgrows its array or needs stricter alignment. Otherwise
// the placement new in the constructor would write past inner_ or outer_.
static_assert(sizeof(SHA256_CTX) == HmacState::kShaStateSize);
static_assert(alignof(SHA256_CTX) <= 8);

constexpr std::size_t kBlock = 64;

// Views a state's raw bytes as the SHA256_CTX living in them. The launder is needed because a
// pointer to the byte array is not by itself a pointer to the object created there.
SHA256_CTX* ctx(unsigned char* storage) noexcept {
  return std::launder(reinterpret_cast<SHA256_CTX*>(storage));
}

}  // namespace

HmacState::HmacState(std::span<const std::uint8_t> key) noexcept {
  // Starting from zeros supplies HMAC's key padding: a 32-byte key leaves bytes 32..63 zero, and a
  // 65-byte key becomes its 32-byte digest followed by 32 zeros. An empty key leaves the block all
  // zero and skips the memcpy, since its data() may be null.
  unsigned char block[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  SHA256_CTX* inner = new (inner_) SHA256_CTX;
  SHA256_CTX* outer = new (outer_) SHA256_CTX;
  // The XOR goes into pad and not into block, because the second loop needs the unmodified key
  // again for the outer pad. Each pad is exactly one 64-byte SHA-256 block, so both states are
  // left with no buffered input.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(inner);
  SHA256_Update(inner, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5C;
  SHA256_Init(outer);
  SHA256_Update(outer, pad, kBlock);
  // Either buffer gives away the key: pad is just the key block XORed with a known constant.
  secure_zero(block, sizeof block);
  secure_zero(pad, sizeof pad);
}

HmacState::HmacState(const HmacState& other) noexcept {
  std::memcpy(inner_, other.inner_, kShaStateSize);
  std::memcpy(outer_, other.outer_, kShaStateSize);
}

HmacState& HmacState::operator=(const HmacState& other) noexcept {
  // memcpy between overlapping ranges is undefined, so self-assignment must skip the copies.
  if (this != &other) {
    std::memcpy(inner_, other.inner_, kShaStateSize);
    std::memcpy(outer_, other.outer_, kShaStateSize);
  }
  return *this;
}

HmacState::~HmacState() {
  secure_zero(inner_, kShaStateSize);
  secure_zero(outer_, kShaStateSize);
}

void HmacState::update(std::span<const std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) SHA256_Update(ctx(inner_), bytes.data(), bytes.size());
}

void HmacState::update_u32_le(std::uint32_t value) noexcept {
  // The byte order is fixed, so tags do not depend on the host: 1 is absorbed as 01 00 00 00.
  std::uint8_t le[4];
  store_u32_le(le, value);
  update(le);
}

void HmacState::update_u64_le(std::uint64_t value) noexcept {
  std::uint8_t le[8];
  store_u64_le(le, value);
  update(le);
}

MacTag HmacState::finish() noexcept {
  unsigned char inner_digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner_digest, ctx(inner_));
  SHA256_CTX* outer = ctx(outer_);
  // The outer hash covers 96 bytes in total: the 64-byte pad absorbed at construction and this
  // 32-byte digest.
  SHA256_Update(outer, inner_digest, sizeof inner_digest);
  MacTag tag;
  SHA256_Final(tag.data(), outer);
  secure_zero(inner_digest, sizeof inner_digest);
  return tag;
}

MacTag compute_mac(KeyView key, std::span<const std::uint8_t> message) noexcept {
  HmacState state(key);
  state.update(message);
  return state.finish();
}

bool verify_mac(KeyView key, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t, 32> expected) noexcept {
  const MacTag tag = compute_mac(key, message);
  return constant_time_eq32(tag, expected);
}

MacTag hmac_sha256_32(KeyView key, std::span<const std::uint8_t, 32> message) noexcept {
  return compute_mac(key, message);
}

HmacState hmac_state_with_u32(KeyView key, std::uint32_t value) noexcept {
  HmacState state(key);
  state.update_u32_le(value);
  return state;
}

MacTag compute_keyfile_mac(KeyView key,
                           std::span<const std::uint8_t, kKeyFileImageSize> image) noexcept {
  // The last 172 - 140 = 32 bytes of the image stay outside the MAC, so changing them does not
  // change the result.
  return compute_mac(key, image.first<kKeyFileMacCovered>());
}

MacTag compute_backup_mac(KeyView key,
                          std::span<const std::uint8_t, kKeyBackupImageSize> image) noexcept {
  return compute_mac(key, image.first<kKeyBackupMacCovered>());
}

bool constant_time_eq32(std::span<const std::uint8_t, 32> a,
                        std::span<const std::uint8_t, 32> b) noexcept {
  // Only equality is meaningful here; CRYPTO_memcmp does not order its inputs as memcmp does.
  return CRYPTO_memcmp(a.data(), b.data(), 32) == 0;
}

}  // namespace orvanta

#pragma GCC diagnostic pop
