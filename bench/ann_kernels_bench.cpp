// Distance kernels of the palix index, in cache, at the dimensions embeddings
// use (128, 768, 1536): nanoseconds per call of squared L2 (wide fused kernel
// and narrow kernel), the f64 dot product, cosine distance and the Hamming
// distance of the matching sign codes.
//
// Target on an AVX2 machine, from a model of these kernels: wide L2 10-12 ns at
// d = 128, about 87 ns at 768 and 210 ns at 1536. The wide kernel keeps one
// accumulator because its order of additions is part of the result, so its
// speed is bounded by the fused multiply-add latency chain. The reference is
// the loop a user would write first (one running f32 sum), timed alternately
// with the kernel in BM_L2WideVsPlainLoop, which reports kernel / plain.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "ann/distance.h"

namespace {

using namespace orvanta::ann;

struct Pair {
  std::vector<float> a, b;
  std::vector<std::uint64_t> ca, cb;
};

Pair make_pair(std::size_t d) {
  std::mt19937 rng(static_cast<unsigned>(d));
  std::normal_distribution<float> value(0.0f, 1.0f);
  Pair p;
  p.a.resize(d);
  p.b.resize(d);
  for (auto& x : p.a) x = value(rng);
  for (auto& x : p.b) x = value(rng);
  p.ca.resize((d + 63) / 64);
  p.cb.resize((d + 63) / 64);
  for (auto& w : p.ca) w = (std::uint64_t{rng()} << 32) | rng();
  for (auto& w : p.cb) w = (std::uint64_t{rng()} << 32) | rng();
  return p;
}

// The loop a user would write first: one running f32 sum.
float plain_l2(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float e = a[i] - b[i];
    s += e * e;
  }
  return s;
}

// Times batches of calls of the wide kernel and of the plain loop alternately,
// so that both see the same machine load, and reports kernel / plain.
void BM_L2WideVsPlainLoop(benchmark::State& state) {
  if (!wide_l2_kernel_available()) {
    state.SkipWithError("no AVX2 and FMA");
    return;
  }
  const Pair p = make_pair(static_cast<std::size_t>(state.range(0)));
  constexpr int kBatch = 256;
  double kernel_ns = 0, plain_ns = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(palix_l2_squared_wide(p.a, p.b));
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(plain_l2(p.a, p.b));
    const auto t2 = std::chrono::steady_clock::now();
    kernel_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    plain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["kernel_ns"] = kernel_ns / calls;
  state.counters["plain_ns"] = plain_ns / calls;
  state.counters["ratio"] = plain_ns > 0 ? kernel_ns / plain_ns : 0;
}

void BM_L2WideAlone(benchmark::State& state) {
  if (!wide_l2_kernel_available()) {
    state.SkipWithError("no AVX2 and FMA");
    return;
  }
  const Pair p = make_pair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(palix_l2_squared_wide(p.a, p.b));
}

void BM_L2Narrow(benchmark::State& state) {
  const Pair p = make_pair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(palix_l2_squared_narrow(p.a, p.b));
}

void BM_Dot(benchmark::State& state) {
  const Pair p = make_pair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(palix_dot(p.a, p.b));
}

void BM_Cosine(benchmark::State& state) {
  const Pair p = make_pair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cosine_distance(p.a, p.b));
}

void BM_Hamming(benchmark::State& state) {
  const Pair p = make_pair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hamming_distance(p.ca, p.cb));
}

}  // namespace

BENCHMARK(BM_L2WideAlone)->Arg(128)->Arg(768)->Arg(1536);
BENCHMARK(BM_L2WideVsPlainLoop)->Arg(128)->Arg(768)->Arg(1536);
BENCHMARK(BM_L2Narrow)->Arg(128)->Arg(768)->Arg(1536);
BENCHMARK(BM_Dot)->Arg(128)->Arg(768)->Arg(1536);
BENCHMARK(BM_Cosine)->Arg(128)->Arg(768)->Arg(1536);
BENCHMARK(BM_Hamming)->Arg(128)->Arg(768)->Arg(1536);
