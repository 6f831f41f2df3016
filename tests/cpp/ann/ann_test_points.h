// Deterministic point sets for ANN tests: clustered vectors from a fixed
// linear congruential stream, so that every run sees the same data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanta::ann::testing {

class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : s_(seed * 2862933555777941757ULL + 3037000493ULL) {}
  std::uint64_t next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return s_ >> 11;
  }
  // Uniform in [-1, 1).
  float unit() { return static_cast<float>(next() % 2000000) / 1000000.0f - 1.0f; }

 private:
  std::uint64_t s_;
};

// n points of dimension dim around `centres` random centres.
inline std::vector<float> clustered_points(std::size_t n, std::size_t dim, std::size_t centres,
                                           std::uint64_t seed) {
  Lcg rng(seed);
  std::vector<float> c(centres * dim);
  for (float& x : c) x = 4.0f * rng.unit();
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = rng.next() % centres;
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = c[k * dim + j] + rng.unit();
  }
  return out;
}

}  // namespace orvanta::ann::testing
