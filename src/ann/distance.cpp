/*
 * Computes L2, inner-product, cosine and Hamming distances with kernels chosen from the
 * processor's features. Public functions check lengths, read the flags cached by kernels() and
 * pass raw pointers to a kernel, which sums whole blocks in lanes, reduces the lanes in a fixed
 * order and lets a tail function add the leftovers. The dot kernels agree bit for bit on every
 * path, whereas the wide and narrow L2 kernels round differently. Both the batch functions and the
 * cosine variants repeat the operation order of their single-call forms, so a change to one kernel
 * has to be made in its siblings too.
 */
#include "ann/distance.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/internal_error.h"

namespace orvanta::ann {

namespace {

// The kernels take one length for both vectors, so a mismatch has to stop here, before a raw
// pointer is read past its end.
void require_equal(std::size_t a, std::size_t b, const char* text) {
  if (a != b) unreachable(text);
}

// e x e rounded to f32, then added: the tail of both squared-L2 kernels.
float l2_tail(const float* a, const float* b, std::size_t from, std::size_t n, float r) {
  for (std::size_t i = from; i < n; ++i) {
    const float e = a[i] - b[i];
    const float sq = e * e;
    r = r + sq;
  }
  return r;
}

// With n = 19 this runs two blocks of 8 and leaves elements 16 to 18 to l2_tail. The fused step
// rounds once per addition instead of twice, so the result can differ from l2_narrow in the last
// bits. Loads are unaligned, so the vectors need no particular alignment.
__attribute__((target("avx2,fma"))) float l2_wide(const float* a, const float* b,
                                                  std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  const std::size_t blocks = n / 8;
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + 8 * j), _mm256_loadu_ps(b + 8 * j));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  // s_k = acc_k + acc_(k+4), then (s0 + s1) + (s2 + s3).
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, s);
  const float r = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  return l2_tail(a, b, blocks * 8, n, r);
}

// l2_wide of `a` against N rows at once: each row keeps its own accumulator
// and goes through exactly the operations of l2_wide, so every result has
// l2_wide's bits; interleaving the N fused multiply-add chains hides their
// latency, which bounds the one-row kernel.
template <int N>
__attribute__((target("avx2,fma"))) void l2_wide_rows(const float* a, const float* const* b,
                                                      std::size_t n, float* out) {
  __m256 acc[N];
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) acc[r] = _mm256_setzero_ps();
  const std::size_t blocks = n / 8;
  for (std::size_t j = 0; j < blocks; ++j) {
    // The block of `a` is loaded once and shared by the N rows; the sharing changes no arithmetic.
    const __m256 x = _mm256_loadu_ps(a + 8 * j);
#pragma GCC unroll 8
    for (int r = 0; r < N; ++r) {
      const __m256 d = _mm256_sub_ps(x, _mm256_loadu_ps(b[r] + 8 * j));
      acc[r] = _mm256_fmadd_ps(d, d, acc[r]);
    }
  }
  for (int r = 0; r < N; ++r) {
    const __m128 s =
        _mm_add_ps(_mm256_castps256_ps128(acc[r]), _mm256_extractf128_ps(acc[r], 1));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, s);
    const float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    // The tail continues from the reduced sum of this row, as in l2_wide. Adding the tail to a
    // lane before the reduction would change the rounding.
    out[r] = l2_tail(a, b[r], blocks * 8, n, sum);
  }
}

// Four lanes with separately rounded products, reduced as (0 + 1) + (2 + 3). The dot kernels pair
// their lanes differently, so the two reductions are not interchangeable.
float l2_narrow(const float* a, const float* b, std::size_t n) {
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::size_t blocks = n / 4;
  for (std::size_t j = 0; j < blocks; ++j) {
    for (std::size_t k = 0; k < 4; ++k) {
      const float d = a[4 * j + k] - b[4 * j + k];
      const float sq = d * d;
      acc[k] = sq + acc[k];
    }
  }
  const float r = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  return l2_tail(a, b, blocks * 4, n, r);
}

// Starts from the reduced lane sum r and adds the remaining products in index order, which keeps
// the rounding sequence identical for the kernels that end here.
double dot_tail(const float* a, const float* b, std::size_t from, std::size_t n, double r) {
  for (std::size_t i = from; i < n; ++i) {
    r = r + static_cast<double>(a[i]) * static_cast<double>(b[i]);
  }
  return r;
}

__attribute__((target("avx2"))) double dot_wide(const float* a, const float* b,
                                                std::size_t n) {
  __m256d acc = _mm256_setzero_pd();
  const std::size_t blocks = n / 4;
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * j));
    const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(b + 4 * j));
    // The product of two widened f32 values is exact in f64.
    acc = _mm256_add_pd(acc, _mm256_mul_pd(x, y));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  // Lanes 0 and 2 are paired first, then 1 and 3. dot_plain and the row kernels use the same
  // pairing, and another order could change the last bit.
  const double r = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
  return dot_tail(a, b, blocks * 4, n, r);
}

// dot_wide of `a` against N rows at once: each row keeps its own four-lane
// accumulator and goes through exactly dot_wide's operations (so its bits),
// while the N add chains overlap instead of waiting on each other.
template <int N>
__attribute__((target("avx2"))) void dot_wide_rows(const float* a, const float* const* b,
                                                   std::size_t n, double* out) {
  __m256d acc[N];
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) acc[r] = _mm256_setzero_pd();
  const std::size_t blocks = n / 4;
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * j));
#pragma GCC unroll 8
    for (int r = 0; r < N; ++r) {
      const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(b[r] + 4 * j));
      acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(x, y));
    }
  }
  for (int r = 0; r < N; ++r) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc[r]);
    const double s = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
    out[r] = dot_tail(a, b[r], blocks * 4, n, s);
  }
}

// The same for 2P rows with 512-bit registers: rows 2p and 2p + 1 share one
// register, the first in lanes 0 to 3 and the second in lanes 4 to 7, each
// lane going through exactly the operations of its 256-bit lane above (the
// query's block repeated in both halves), so every row keeps its bits. The
// full-mask zeroing conversion stands for the plain one, which trips a false
// uninitialised-value warning in g++ 12.
template <int P>
__attribute__((target("avx512f,avx2"))) void dot_w512_rows(const float* a, const float* const* b,
                                                           std::size_t n, double* out) {
  __m512d acc[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_pd();
  const std::size_t blocks = n / 4;
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m128 q = _mm_loadu_ps(a + 4 * j);
    // Both halves of x hold the same four query values, so one multiplication serves two rows.
    const __m512d x = _mm512_maskz_cvtps_pd(0xFF, _mm256_set_m128(q, q));
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      // _mm256_set_m128 takes the high half first, so row 2p lands in lanes 0 to 3, which h = 0
      // reads back below, and row 2p + 1 in lanes 4 to 7.
      const __m256 pair =
          _mm256_set_m128(_mm_loadu_ps(b[2 * p + 1] + 4 * j), _mm_loadu_ps(b[2 * p] + 4 * j));
      acc[p] = _mm512_add_pd(acc[p], _mm512_mul_pd(x, _mm512_maskz_cvtps_pd(0xFF, pair)));
    }
  }
  for (int p = 0; p < P; ++p) {
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, acc[p]);
    for (int h = 0; h < 2; ++h) {
      const double* l = lanes + 4 * h;
      out[2 * p + h] = dot_tail(a, b[2 * p + h], blocks * 4, n, (l[0] + l[2]) + (l[1] + l[3]));
    }
  }
}

// Mirrors dot_wide lane by lane in plain code. A product of two f32 values needs at most 48
// significant bits and fits the 53 of f64, so rounding happens at the additions alone, and these
// come in the same order in both kernels.
double dot_plain(const float* a, const float* b, std::size_t n) {
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t blocks = n / 4;
  for (std::size_t j = 0; j < blocks; ++j) {
    for (std::size_t k = 0; k < 4; ++k) {
      lanes[k] = lanes[k] + static_cast<double>(a[4 * j + k]) * static_cast<double>(b[4 * j + k]);
    }
  }
  const double r = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
  return dot_tail(a, b, blocks * 4, n, r);
}

// dot(a, b), dot(a, a) and dot(b, b) in one pass: three independent lane
// chains, each the exact operation sequence of palix_dot, so the bits match
// three separate calls while the latency chains overlap.
struct CosineDots {
  double ab, aa, bb;
};

__attribute__((target("avx2"))) CosineDots cosine_dots_wide(const float* a, const float* b,
                                                            std::size_t n) {
  __m256d ab = _mm256_setzero_pd(), aa = _mm256_setzero_pd(), bb = _mm256_setzero_pd();
  const std::size_t blocks = n / 4;
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * j));
    const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(b + 4 * j));
    ab = _mm256_add_pd(ab, _mm256_mul_pd(x, y));
    aa = _mm256_add_pd(aa, _mm256_mul_pd(x, x));
    bb = _mm256_add_pd(bb, _mm256_mul_pd(y, y));
  }
  alignas(32) double l[3][4];
  _mm256_store_pd(l[0], ab);
  _mm256_store_pd(l[1], aa);
  _mm256_store_pd(l[2], bb);
  // The three sums share one block count, and each then finishes its own tail, so a vector shorter
  // than 4 is handled by dot_tail alone.
  const std::size_t done = blocks * 4;
  return {dot_tail(a, b, done, n, (l[0][0] + l[0][2]) + (l[0][1] + l[0][3])),
          dot_tail(a, a, done, n, (l[1][0] + l[1][2]) + (l[1][1] + l[1][3])),
          dot_tail(b, b, done, n, (l[2][0] + l[2][2]) + (l[2][1] + l[2][3]))};
}

// Which kernels this processor can run. wide_l2 needs FMA besides AVX2 because l2_wide fuses its
// additions; w512_dot needs AVX2 as well because dot_w512_rows is compiled for both feature sets.
struct Kernels {
  bool wide_l2;
  bool wide_dot;
  bool w512_dot;
};

// __builtin_cpu_supports("avx2") also requires the operating system to have
// enabled the 256-bit register state. Detected once per process.
const Kernels& kernels() noexcept {
  // A function-local static is initialised once even if several threads make the first call
  // together, and the flags stay constant afterwards, so one process does not mix L2 kernels
  // through palix_l2_squared.
  static const Kernels k = [] {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    const bool fma = __builtin_cpu_supports("fma") != 0;
    const bool avx512 = __builtin_cpu_supports("avx512f") != 0;
    return Kernels{avx2 && fma, avx2, avx2 && avx512};
  }();
  return k;
}

// Turns a dot product and a product of norms into 1 - cosine. A zero denominator counts as cosine
// 0 and gives 1, which also avoids dividing by zero. Rounding can push the quotient just past 1
// for parallel vectors; the clamp then gives exactly 0 instead of a tiny negative distance.
float finish_cosine(double dot, double denom) {
  if (denom == 0.0) return 1.0f;
  double c = dot / denom;
  // Written so that a NaN quotient passes both clamps unchanged.
  if (c < -1.0) c = -1.0;
  if (c > 1.0) c = 1.0;
  return static_cast<float>(1.0 - c);
}

}  // namespace

bool wide_l2_kernel_available() noexcept { return kernels().wide_l2; }

float palix_l2_squared_narrow(std::span<const float> a, std::span<const float> b) {
  require_equal(a.size(), b.size(), "L2 vectors must have equal lengths");
  return l2_narrow(a.data(), b.data(), a.size());
}

float palix_l2_squared_wide(std::span<const float> a, std::span<const float> b) {
  require_equal(a.size(), b.size(), "L2 vectors must have equal lengths");
  // Running the wide kernel on a processor without these instructions would raise an
  // illegal-instruction fault, so the call is stopped here first.
  if (!kernels().wide_l2) unreachable("wide squared-L2 kernel called without AVX2 and FMA");
  return l2_wide(a.data(), b.data(), a.size());
}

float palix_l2_squared(std::span<const float> a, std::span<const float> b) {
  require_equal(a.size(), b.size(), "L2 vectors must have equal lengths");
  return kernels().wide_l2 ? l2_wide(a.data(), b.data(), a.size())
                           : l2_narrow(a.data(), b.data(), a.size());
}

// The row pointers carry no lengths, so the check covers just the batch size; the caller
// guarantees that each row holds a.size() values.
void palix_l2_squared_rows(std::span<const float> a, std::span<const float* const> rows,
                           std::span<float> out) {
  require_equal(rows.size(), out.size(), "L2 row batch and its output must have equal lengths");
  const std::size_t n = a.size();
  std::size_t i = 0;
  if (kernels().wide_l2) {
    for (; i + 4 <= rows.size(); i += 4) l2_wide_rows<4>(a.data(), rows.data() + i, n, &out[i]);
    // Up to three rows remain after the groups of four. Ten rows, for example, run as 4 + 4 and
    // then case 2; an empty batch falls through to default.
    switch (rows.size() - i) {
      case 3: l2_wide_rows<3>(a.data(), rows.data() + i, n, &out[i]); break;
      case 2: l2_wide_rows<2>(a.data(), rows.data() + i, n, &out[i]); break;
      case 1: out[i] = l2_wide(a.data(), rows[i], n); break;
      default: break;
    }
    return;
  }
  for (; i < rows.size(); ++i) out[i] = l2_narrow(a.data(), rows[i], n);
}

double palix_dot(std::span<const float> a, std::span<const float> b) {
  require_equal(a.size(), b.size(), "cosine vectors must have equal lengths");
  return kernels().wide_dot ? dot_wide(a.data(), b.data(), a.size())
                            : dot_plain(a.data(), b.data(), a.size());
}

void palix_dot_rows(std::span<const float> a, std::span<const float* const> rows,
                    std::span<double> out) {
  require_equal(rows.size(), out.size(), "dot row batch and its output must have equal lengths");
  const std::size_t n = a.size();
  std::size_t i = 0;
  if (kernels().w512_dot) {
    // Eight rows fill four registers, two rows to a register.
    for (; i + 8 <= rows.size(); i += 8) dot_w512_rows<4>(a.data(), rows.data() + i, n, &out[i]);
    const std::size_t rest = rows.size() - i;
    // Besides saving work, this return protects the padding below: with rest = 0 it would read
    // rows[i - 1], which does not exist for an empty batch.
    if (rest == 0) return;
    // An odd last row is paired with itself; each half computes its row alone.
    const float* paired[8];
    // Results go to a local array first, because an odd rest computes one value more than out has
    // room for.
    double paired_out[8];
    for (std::size_t r = 0; r < rest; ++r) paired[r] = rows[i + r];
    paired[rest] = rows[i + rest - 1];
    // For 13 rows, 8 are done above and rest is 5: paired[5] repeats row 12, (5 + 1) / 2 = 3
    // registers compute six values, and five are copied out. For an even rest the extra pointer is
    // set but not read. As rest is at most 7, the index stays inside the array.
    switch ((rest + 1) / 2) {
      case 4: dot_w512_rows<4>(a.data(), paired, n, paired_out); break;
      case 3: dot_w512_rows<3>(a.data(), paired, n, paired_out); break;
      case 2: dot_w512_rows<2>(a.data(), paired, n, paired_out); break;
      default: dot_w512_rows<1>(a.data(), paired, n, paired_out); break;
    }
    std::copy_n(paired_out, rest, &out[i]);
    return;
  }
  if (kernels().wide_dot) {
    for (; i + 4 <= rows.size(); i += 4) dot_wide_rows<4>(a.data(), rows.data() + i, n, &out[i]);
    switch (rows.size() - i) {
      case 3: dot_wide_rows<3>(a.data(), rows.data() + i, n, &out[i]); break;
      case 2: dot_wide_rows<2>(a.data(), rows.data() + i, n, &out[i]); break;
      case 1: out[i] = dot_wide(a.data(), rows[i], n); break;
      default: break;
    }
    return;
  }
  for (; i < rows.size(); ++i) out[i] = dot_plain(a.data(), rows[i], n);
}

double palix_dot_plain(std::span<const float> a, std::span<const float> b) {
  require_equal(a.size(), b.size(), "cosine vectors must have equal lengths");
  return dot_plain(a.data(), b.data(), a.size());
}

float inner_product_distance(std::span<const float> a, std::span<const float> b) {
  require_equal(a.size(), b.size(), "inner-product vectors must have equal lengths");
  // Starting at -0.0 leaves the first product unchanged, including its sign, while +0.0 would turn
  // a -0.0 product into +0.0. The sign matters because distance_key orders -0.0 (0x7FFFFFFF)
  // before +0.0 (0x80000000). Empty vectors give a distance of +0.0.
  double acc = -0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc = static_cast<double>(a[i]) * static_cast<double>(b[i]) + acc;
  }
  return -static_cast<float>(acc);
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  require_equal(a.size(), b.size(), "cosine vectors must have equal lengths");
  CosineDots d;
  if (kernels().wide_dot) {
    d = cosine_dots_wide(a.data(), b.data(), a.size());
  } else {
    d = {dot_plain(a.data(), b.data(), a.size()), dot_plain(a.data(), a.data(), a.size()),
         dot_plain(b.data(), b.data(), b.size())};
  }
  // The roots are taken separately and then multiplied, as with cached norms; sqrt(aa * bb) could
  // round differently. For (3, 4) and (4, 3) the dots are 24, 25 and 25, so the cosine is 24 / 25
  // and the distance is 0.04.
  return finish_cosine(d.ab, std::sqrt(d.aa) * std::sqrt(d.bb));
}

float cosine_distance_from_dot(double dot, double q_norm, double v_norm) {
  return finish_cosine(dot, v_norm * q_norm);
}

// To reproduce the bits of cosine_distance, each norm must be the f64 square root of palix_dot of
// the vector with itself.
float cosine_distance_with_norms(std::span<const float> q, double q_norm,
                                 std::span<const float> v, double v_norm) {
  require_equal(q.size(), v.size(), "cosine vectors must have equal lengths");
  return finish_cosine(palix_dot(q, v), v_norm * q_norm);
}

void normalize_rows(std::span<float> data, std::size_t dim) {
  if (dim == 0) unreachable("normalization dimension must be greater than zero");
  // This test has to follow the zero check, since a remainder by zero is undefined. Empty data
  // passes and leaves nothing to do.
  if (data.size() % dim != 0) {
    unreachable("normalized data length must be divisible by the dimension");
  }
  for (std::size_t row = 0; row < data.size(); row += dim) {
    float* x = data.data() + row;
    double ss = -0.0;
    for (std::size_t i = 0; i < dim; ++i) {
      ss = ss + static_cast<double>(x[i]) * static_cast<double>(x[i]);
    }
    // The negated comparison also catches a NaN sum, which `ss <= 0.0` would let through. Squares
    // of even the smallest f32 values do not underflow in f64, so a finite row is skipped only if
    // it is all zero.
    if (!(ss > 0.0)) continue;
    const double nrm = std::sqrt(ss);
    for (std::size_t i = 0; i < dim; ++i) {
      // The division runs in f64 and rounds once to f32. A row (3, 4) has ss = 25 and nrm = 5 and
      // becomes (0.6, 0.8).
      x[i] = static_cast<float>(static_cast<double>(x[i]) / nrm);
    }
  }
}

std::uint64_t hamming_distance(std::span<const std::uint64_t> a,
                               std::span<const std::uint64_t> b) {
  require_equal(a.size(), b.size(), "binary codes must have equal lengths");
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // 0b1100 and 0b1010 differ in 0b0110 and add 2. Whole words are compared, so unused bits of a
    // last word must be equal in both codes.
    total += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
  }
  return total;
}

}  // namespace orvanta::ann
