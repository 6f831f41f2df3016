#include "ann/sq8.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ann/distance.h"
#include "ann/point_store.h"
#include "common/float_text.h"

namespace orvanta::ann {

namespace {

constexpr float kF32Max = 3.4028235e38f;
// Below this many points the bounds are the exact extremes; above, quantiles
// over at most kMaxSamples evenly spaced points.
constexpr std::size_t kQuantilePoints = 200;
constexpr std::size_t kMaxSamples = 10000;

bool is_integral_byte_store(std::span<const float> values) {
  for (float v : values) {
    if (!(v >= 0.0f && v <= 255.0f) || std::trunc(v) != v) return false;
  }
  return true;
}

// The reconstructions of `code`, in f64 (multiply then add) and in f32 (fused).
struct Reconstruction {
  double r64;
  float r32;
};

Reconstruction reconstruct(std::uint8_t code, float scale, float min) {
  const double r64 = static_cast<double>(scale) * static_cast<double>(code) + static_cast<double>(min);
  const float r32 = std::fma(static_cast<float>(code), scale, min);
  return {r64, r32};
}

bool within_bound(const Reconstruction& r, double bound) {
  return std::isfinite(r.r64) && std::fabs(r.r64) <= bound && std::isfinite(r.r32) &&
         std::fabs(static_cast<double>(r.r32)) <= bound;
}

// Rounding d / 255 to nearest can put the reconstruction of code 255 above the
// bound the validation enforces. Such a scale is stepped down one f32 at a
// time until code 255 reconstructs within the bound. Reconstructions grow
// monotonically with the scale (code 0 gives the minimum itself, which is a
// stored value), so the fixed point of that walk is the largest f32 not above
// `scale` that fits; it is found by bisection over the bit patterns of positive
// floats, which order like the values.
float fit_scale(float scale, float min, double bound) {
  if (within_bound(reconstruct(255, scale, min), bound)) return scale;
  std::uint32_t good = 1;  // smallest positive subnormal: min + 255 x tiny fits
  std::uint32_t bad = std::bit_cast<std::uint32_t>(scale);
  while (bad - good > 1) {
    const std::uint32_t mid = good + (bad - good) / 2;
    if (within_bound(reconstruct(255, std::bit_cast<float>(mid), min), bound)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return std::bit_cast<float>(good);
}

// Per-dimension [lo, hi] for the trained mode.
void training_bounds(const PointStore& store, std::vector<float>& lo, std::vector<float>& hi) {
  const std::size_t n = store.len;
  const std::size_t dim = store.dim;
  lo.assign(dim, kF32Max);
  hi.assign(dim, -kF32Max);
  if (n < kQuantilePoints) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = store.vector(i);
      for (std::size_t j = 0; j < dim; ++j) {
        lo[j] = std::min(lo[j], v[j]);
        hi[j] = std::max(hi[j], v[j]);
      }
    }
    return;
  }
  const std::size_t m = std::min(n, kMaxSamples);
  std::vector<std::size_t> sample(m);
  for (std::size_t s = 0; s < m; ++s) {
    sample[s] = std::min(n - 1, static_cast<std::size_t>(static_cast<unsigned __int128>(s) * n / m));
  }
  const std::size_t a = m / 200;
  const std::size_t b = std::min(m - 1, std::max(a + 1, m - 1 - a));
  // Keys sort as the IEEE total order of the values (-0.0 before +0.0).
  WipingVector<std::uint32_t> keys(m);
  for (std::size_t j = 0; j < dim; ++j) {
    for (std::size_t s = 0; s < m; ++s) keys[s] = distance_key(store.vector(sample[s])[j]);
    std::stable_sort(keys.begin(), keys.end());
    lo[j] = distance_from_key(keys[a]);
    hi[j] = distance_from_key(keys[b]);
  }
}

std::uint8_t encode_value(float v, float min, float scale) {
  const double u = (static_cast<double>(v) - static_cast<double>(min)) / static_cast<double>(scale);
  const double rounded = std::round(u);  // ties away from zero
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 255.0));
}

}  // namespace

Sq8Codes sq8_train_encode(const PointStore& store) {
  const std::size_t dim = store.dim;
  Sq8Codes out;
  out.dim = dim;
  out.codes.resize(store.vectors.size());
  if (is_integral_byte_store(store.vectors)) {
    for (std::size_t i = 0; i < store.vectors.size(); ++i) {
      out.codes[i] = static_cast<std::uint8_t>(store.vectors[i]);
    }
    out.mins.assign(dim, 0.0f);
    out.scales.assign(dim, 1.0f);
    return out;
  }
  std::vector<float> lo, hi;
  training_bounds(store, lo, hi);
  const double bound = dimension_bound(dim);
  out.mins.resize(dim);
  out.scales.resize(dim);
  for (std::size_t j = 0; j < dim; ++j) {
    const double d = static_cast<double>(hi[j]) - static_cast<double>(lo[j]);
    out.mins[j] = lo[j];
    float scale = d > 0.0 ? static_cast<float>(d / 255.0) : 1.0f;
    // A spread of a few subnormal steps rounds to a zero scale, which no record
    // may hold; the smallest positive step keeps those values apart instead.
    if (scale == 0.0f) scale = std::numeric_limits<float>::denorm_min();
    out.scales[j] = fit_scale(scale, lo[j], bound);
  }
  // The bounds are vector data too.
  std::fill(lo.begin(), lo.end(), 0.0f);
  std::fill(hi.begin(), hi.end(), 0.0f);
  for (std::size_t i = 0; i < store.len; ++i) {
    const auto v = store.vector(i);
    std::uint8_t* row = out.codes.data() + i * dim;
    for (std::size_t j = 0; j < dim; ++j) row[j] = encode_value(v[j], out.mins[j], out.scales[j]);
  }
  return out;
}

Result<void, PalixError> check_sq8_shape(std::size_t code_count, std::size_t mins_count,
                                         std::size_t scales_count, std::size_t dim) {
  if (dim == 0) {
    return std::unexpected(PalixError::invalid_format("SQ8 dimension must be greater than zero"));
  }
  if (mins_count != dim || scales_count != dim) {
    return std::unexpected(PalixError::invalid_format(
        fmt::format("SQ8 mins/scales lengths ({}/{}) must equal dimension {}", mins_count,
                    scales_count, dim)));
  }
  if (code_count % dim != 0) {
    return std::unexpected(PalixError::invalid_format(
        fmt::format("SQ8 code length {} must be divisible by dimension {}", code_count, dim)));
  }
  if (code_count / dim > 0xFFFFFFFFULL) {
    return std::unexpected(PalixError::overflow("SQ8 point count exceeds the u32 identifier space"));
  }
  return {};
}

Result<Sq8Codes, PalixError> palix_validate_sq8(WipingVector<std::uint8_t> codes,
                                                WipingVector<float> mins,
                                                WipingVector<float> scales, std::size_t dim) {
  ORV_CHECK(check_sq8_shape(codes.size(), mins.size(), scales.size(), dim));
  for (std::size_t j = 0; j < dim; ++j) {
    if (!std::isfinite(mins[j])) {
      return std::unexpected(PalixError::invalid_format(
          fmt::format("SQ8 minimum for dimension {} is not finite", j)));
    }
  }
  for (std::size_t j = 0; j < dim; ++j) {
    if (!std::isfinite(scales[j]) || !(scales[j] > 0.0f)) {
      return std::unexpected(PalixError::invalid_format(
          fmt::format("SQ8 scale for dimension {} must be finite and positive, got {}", j,
                      shortest_text(scales[j]))));
    }
  }
  const double bound = dimension_bound(dim);
  for (std::size_t p = 0; p < codes.size(); ++p) {
    const std::size_t j = p % dim;
    const Reconstruction r = reconstruct(codes[p], scales[j], mins[j]);
    if (!within_bound(r, bound)) {
      return std::unexpected(PalixError::invalid_format(fmt::format(
          "SQ8 reconstructed value at flat index {} must remain finite with absolute magnitude "
          "at most {} for dimension {}, got {}",
          p, shortest_text(bound), dim, shortest_text(r.r64))));
    }
  }
  return Sq8Codes{std::move(codes), std::move(mins), std::move(scales), dim};
}

Result<Sq8Codes, PalixError> sq8_placeholder(std::size_t dim) {
  WipingVector<float> mins(dim, 0.0f);
  WipingVector<float> scales(dim, 1.0f);
  return palix_validate_sq8({}, std::move(mins), std::move(scales), dim);
}

}  // namespace orvanta::ann
