// Random bytes for IVs, salts, master keys and identifiers, from OpenSSL's
// per-thread DRBG, which the operating system's entropy source seeds and
// reseeds. Safe to call from any thread; independent per call.
//
// Layer: crypto.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/secret_key.h"

namespace orvanta {

// Fills `out`. A generator that cannot produce bytes (no entropy source) is
// not something the engine can work around: it stops with InternalError
// rather than hand out predictable IVs or keys.
void fill_random(std::span<std::uint8_t> out);
std::uint64_t random_u64();
SecretKey32 random_key();

}  // namespace orvanta
