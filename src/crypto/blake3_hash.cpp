#include "crypto/blake3_hash.h"

namespace orvanta {

namespace {

// The C code picks its SIMD routines from the CPU's features, which it
// detects on first use into a plain global: two threads hashing for the
// first time at once (pool tasks, say) would both write it. One hash, done
// once under the static's guard before any hasher exists, writes it; every
// later hasher passed the guard, so it sees the write.
void detect_cpu_features_once() noexcept {
  static const bool detected = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out[1];
    blake3_hasher_finalize(&h, out, sizeof out);  // compresses: detects the features
    return true;
  }();
  (void)detected;
}

}  // namespace

Blake3Hasher::Blake3Hasher() noexcept {
  detect_cpu_features_once();
  blake3_hasher_init(&state_);
}

Blake3Hasher Blake3Hasher::keyed(KeyView key) noexcept {
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.state_, key.data());
  h.holds_key_ = true;
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) noexcept {
  Blake3Hasher h;
  blake3_hasher_init_derive_key_raw(&h.state_, context.data(), context.size());
  h.holds_key_ = true;
  return h;
}

Blake3Hasher::~Blake3Hasher() {
  if (holds_key_) secure_zero(&state_, sizeof state_);
}

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

Blake3Digest Blake3Hasher::finalize() const noexcept {
  Blake3Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const noexcept {
  if (!out.empty()) blake3_hasher_finalize(&state_, out.data(), out.size());
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes) noexcept {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

Blake3Digest blake3_keyed_hash(KeyView key, std::span<const std::uint8_t> bytes) noexcept {
  Blake3Hasher h = Blake3Hasher::keyed(key);
  h.update(bytes);
  return h.finalize();
}

SecretKey32 blake3_derive_key(std::string_view context,
                              std::span<const std::uint8_t> key_material) noexcept {
  Blake3Hasher h = Blake3Hasher::derive_key(context);
  h.update(key_material);
  SecretKey32 key;
  h.finalize(key.span());
  return key;
}

}  // namespace orvanta
