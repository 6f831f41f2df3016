// Distance kernels of the palix index (layer ann), fixed bit for bit: the
// lane count, the order of additions and the rounding points decide which
// neighbour wins a tie and are part of the contract.
//
// Equal lengths (and, for normalize_rows, a valid shape) are preconditions that
// callers establish; a violation is an internal fault (unreachable()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvanta::ann {

// Squared Euclidean distance in f32 with the kernel this process uses: the
// wide one (8 lanes, fused multiply-add) when the processor has AVX2 and FMA,
// otherwise the narrow one (4 lanes, product rounded before the addition).
float palix_l2_squared(std::span<const float> a, std::span<const float> b);

// palix_l2_squared of `a` to every row (each of a's length), bit for bit, into
// out (as long as rows); several rows are computed at once.
void palix_l2_squared_rows(std::span<const float> a, std::span<const float* const> rows,
                           std::span<float> out);

// The two kernels themselves. The wide one must only be called when
// wide_l2_kernel_available() is true.
float palix_l2_squared_narrow(std::span<const float> a, std::span<const float> b);
float palix_l2_squared_wide(std::span<const float> a, std::span<const float> b);
bool wide_l2_kernel_available() noexcept;

// f64 dot product: four lane sums over blocks of 4, reduced as
// (L0 + L2) + (L1 + L3), then the tail in order. Same bits on every processor.
double palix_dot(std::span<const float> a, std::span<const float> b);
// palix_dot of `a` with every row (each of a's length), bit for bit, into
// out (as long as rows); several rows are computed at once.
void palix_dot_rows(std::span<const float> a, std::span<const float* const> rows,
                    std::span<double> out);
// The portable kernel palix_dot uses without AVX2 (exposed so that every
// machine can check it against the wide one).
double palix_dot_plain(std::span<const float> a, std::span<const float> b);

// -(f32) of one running f64 sum started at -0.0 (smaller is closer).
float inner_product_distance(std::span<const float> a, std::span<const float> b);

// 1 - cosine similarity from scratch, clamped to [0, 2]; 1 when a norm is 0.
float cosine_distance(std::span<const float> a, std::span<const float> b);

// The same with the norms already known (the query's, and a point's from the
// norm cache).
float cosine_distance_with_norms(std::span<const float> q, double q_norm,
                                 std::span<const float> v, double v_norm);

// cosine_distance_with_norms from the dot product palix_dot gives.
float cosine_distance_from_dot(double dot, double q_norm, double v_norm);

// Scales every row of `dim` values to unit length in place; all-zero and NaN
// rows stay as they are.
void normalize_rows(std::span<float> data, std::size_t dim);

// Number of differing bits of two binary codes.
std::uint64_t hamming_distance(std::span<const std::uint64_t> a,
                               std::span<const std::uint64_t> b);

// Order-preserving u32 form of an f32: unsigned comparison of keys is the IEEE
// total order of the values. Every distance comparison goes through it.
constexpr std::uint32_t distance_key(float x) noexcept {
  const auto bits = __builtin_bit_cast(std::uint32_t, x);
  return (bits & 0x80000000u) == 0 ? bits | 0x80000000u : ~bits;
}

constexpr float distance_from_key(std::uint32_t key) noexcept {
  const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key;
  return __builtin_bit_cast(float, bits);
}

}  // namespace orvanta::ann
