#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "common/endian.h"
#include "common/internal_error.h"
#include "crypto/pool_exit.h"

namespace orvanta {

void fill_random(std::span<std::uint8_t> out) {
  join_pool_threads_at_exit();  // the generator keeps state per thread
  // RAND_bytes takes an int length; large requests go in pieces.
  while (!out.empty()) {
    const std::size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      unreachable("the cryptographically secure random generator failed");
    }
    out = out.subspan(n);
  }
}

std::uint64_t random_u64() {
  std::uint8_t bytes[8];
  fill_random(bytes);
  return load_u64_le(bytes);
}

SecretKey32 random_key() {
  SecretKey32 key;
  fill_random(key.span());
  return key;
}

}  // namespace orvanta
