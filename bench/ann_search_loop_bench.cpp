// The palix graph search alone, for work on its inner loop: the anchor set of
// scripts/ann_bench_data.py, one thread, AnnIndex::search(q, 10, ef) at
// ef = 64, 128 (the width SQL uses) and 256, with recall@10 and q/s over wall
// and thread CPU time. The index is built once and kept as a segment file
// (ORVANTA_ANN_SEGMENT_FILE, default build/ann_bench_data/palix.segment) so
// that later runs load it in a second and compare the same graph.
//
// With ORVANTA_ANN_HITS_FILE set, every query's hits (row id and distance
// bits) at each ef are written to that path with ".<ef>" appended: two builds
// of the search give the same files exactly when they answer identically.
// ORVANTA_ANN_BENCH_PASSES: passes over the queries per iteration (for
// profiles, so that the search outweighs the load).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ann_bench_data.h"
#include "vector/ann_index.h"
#include "vector/segment.h"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

using bench::read_file;
using bench::thread_cpu_seconds;
constexpr std::size_t kK = bench::kAnnK;

bool write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const std::size_t put = std::fwrite(bytes.data(), 1, bytes.size(), f);
  return std::fclose(f) == 0 && put == bytes.size();
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// Loaded from the segment file when it exists, else built and saved there.
const vector::AnnIndex* index() {
  static const std::unique_ptr<vector::AnnIndex> ix = []() -> std::unique_ptr<vector::AnnIndex> {
    const bench::AnnBenchData* d = bench::ann_bench_data();
    if (d == nullptr) return nullptr;
    const std::string path =
        env_or("ORVANTA_ANN_SEGMENT_FILE", bench::ann_bench_folder() + "/palix.segment");
    std::vector<std::uint8_t> bytes;
    if (read_file(path, bytes) && !bytes.empty()) {
      auto parts = vector::decode_ann_segment(bytes, nullptr).value();
      WipingVector<float> block = parts.vectors;
      return std::make_unique<vector::AnnIndex>(
          vector::AnnIndex::assemble(std::move(parts), std::move(block)).value());
    }
    auto built = std::make_unique<vector::AnnIndex>(bench::build_anchor_index(*d));
    const auto encoded = vector::encode_ann_segment(*built, nullptr).value();
    if (!write_file(path, encoded)) std::fprintf(stderr, "could not write %s\n", path.c_str());
    return built;
  }();
  return ix.get();
}

void BM_PalixSearchLoop(benchmark::State& state) {
  const bench::AnnBenchData* d = bench::ann_bench_data();
  const vector::AnnIndex* ix = index();
  if (d == nullptr || ix == nullptr) return state.SkipWithError("no data: run scripts/ann_bench_data.py");
  const std::size_t ef = static_cast<std::size_t>(state.range(0));
  std::vector<vector::AnnHit> all;
  double secs = 0, cpu = 0;
  std::size_t done = 0;
  const std::size_t passes = std::max<std::size_t>(1, std::strtoull(env_or("ORVANTA_ANN_BENCH_PASSES", "1").c_str(), nullptr, 10));
  for (auto _ : state) {
    for (std::size_t pass = 0; pass < passes; ++pass) {
      all.clear();
      const auto t0 = Clock::now();
      const double c0 = thread_cpu_seconds();
      for (std::size_t q = 0; q < d->q; ++q) {
        const auto hits = ix->search({d->query.data() + q * d->dim, d->dim}, kK, ef, {}).value();
        all.insert(all.end(), hits.begin(), hits.end());
      }
      cpu += thread_cpu_seconds() - c0;
      secs += std::chrono::duration<double>(Clock::now() - t0).count();
      done += d->q;
    }
  }
  std::size_t hit = 0;
  for (std::size_t q = 0; q < d->q; ++q) {
    for (std::size_t i = 0; i < kK && q * kK + i < all.size(); ++i) {
      for (std::size_t t = 0; t < kK; ++t) hit += all[q * kK + i].row_id == d->truth[q * kK + t];
    }
  }
  state.counters["recall@10"] = static_cast<double>(hit) / static_cast<double>(d->q * kK);
  state.counters["qps"] = static_cast<double>(done) / secs;
  state.counters["qps_cpu"] = static_cast<double>(done) / cpu;
  if (const char* out = std::getenv("ORVANTA_ANN_HITS_FILE")) {
    std::FILE* f = std::fopen((std::string(out) + "." + std::to_string(ef)).c_str(), "wb");
    if (f != nullptr) {
      for (const auto& h : all) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &h.distance, sizeof bits);
        std::fprintf(f, "%llu %08x\n", static_cast<unsigned long long>(h.row_id), bits);
      }
      std::fclose(f);
    }
  }
}

BENCHMARK(BM_PalixSearchLoop)->Arg(64)->Arg(128)->Arg(256)->Iterations(3)->UseRealTime();

}  // namespace
