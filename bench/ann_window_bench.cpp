// The ANN search as recall asks it: a candidate window of 4,096 hits with a
// search list of 16,384 (ef = 4 x k) over one cell of n random unit vectors
// in dimension 384, cosine metric, one thread calling. Beside it, in the same
// run, the two roads it must agree with: the per-cell walk on binary heaps
// (the reference road of the graph search) and the exact scan of every point
// (the peer any ANN window has to beat). Every query's hits are compared with
// the reference walk's; a difference is reported as an error.
//
// ORVANTA_ANN_WINDOW_POINTS: n (default 100000); ORVANTA_ANN_WINDOW_QUERIES
// (default 20); ORVANTA_ANN_WINDOW_SEARCH_ONLY=1 times the search alone (for
// profiles). The index is kept as a segment file
// (build/ann_bench_data/window_<n>.segment) so later runs load it instead of
// building it again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ann/search.h"
#include "ann_bench_data.h"
#include "vector/ann_index.h"
#include "vector/segment.h"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWindowDim = 384;
constexpr std::size_t kWindow = 4096;
constexpr std::size_t kList = 4 * kWindow;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<float> unit_rows(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(n * kWindowDim);
  for (std::size_t i = 0; i < n; ++i) {
    float* row = out.data() + i * kWindowDim;
    double s = 0;
    for (std::size_t j = 0; j < kWindowDim; ++j) {
      row[j] = normal(rng);
      s += double(row[j]) * row[j];
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (std::size_t j = 0; j < kWindowDim; ++j) row[j] *= inv;
  }
  return out;
}

const vector::AnnIndex& window_index(std::size_t n) {
  static const std::unique_ptr<vector::AnnIndex> ix = [n] {
    const std::string path =
        bench::ann_bench_folder() + "/window_" + std::to_string(n) + ".segment";
    std::vector<std::uint8_t> bytes;
    if (bench::read_file(path, bytes) && !bytes.empty()) {
      auto parts = vector::decode_ann_segment(bytes, nullptr).value();
      WipingVector<float> block = parts.vectors;
      return std::make_unique<vector::AnnIndex>(
          vector::AnnIndex::assemble(std::move(parts), std::move(block)).value());
    }
    const std::vector<float> base = unit_rows(n, 17);
    std::vector<vector::AnnBuildRow> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
      rows[i].vector.assign(base.begin() + static_cast<std::ptrdiff_t>(i * kWindowDim),
                            base.begin() + static_cast<std::ptrdiff_t>((i + 1) * kWindowDim));
      rows[i].row_id = i + 1;
    }
    auto built = std::make_unique<vector::AnnIndex>(
        vector::AnnIndex::build(std::move(rows), 0, vector::AnnMetric::Cosine, kWindowDim).value());
    const auto encoded = vector::encode_ann_segment(*built, nullptr).value();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(encoded.data(), 1, encoded.size(), f);
      std::fclose(f);
    }
    return built;
  }();
  return *ix;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_RecallWindow(benchmark::State& state) {
  const std::size_t n = env_size("ORVANTA_ANN_WINDOW_POINTS", 100000);
  const std::size_t queries = env_size("ORVANTA_ANN_WINDOW_QUERIES", 20);
  const vector::AnnIndex& handle = window_index(n);
  const ann::PalixIndex& ix = handle.index();
  const std::vector<float> qs = unit_rows(queries, 99);
  std::vector<std::size_t> all_cells(ix.partition.cells.size());
  for (std::size_t c = 0; c < all_cells.size(); ++c) all_cells[c] = c;
  std::vector<double> search_ms, walk_ms, exact_ms;
  std::size_t differing = 0;
  const bool search_only = env_size("ORVANTA_ANN_WINDOW_SEARCH_ONLY", 0) != 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < queries; ++q) {
      std::vector<float> query(qs.begin() + static_cast<std::ptrdiff_t>(q * kWindowDim),
                               qs.begin() + static_cast<std::ptrdiff_t>((q + 1) * kWindowDim));
      // Interleaved, so each road's time is taken under the same load.
      auto t0 = Clock::now();
      const auto got = ann::palix_search_graph(ix, query, all_cells, kWindow, kList).first;
      search_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (search_only) continue;
      t0 = Clock::now();
      const auto ref = ann::palix_search_per_cell_walk(ix, query, all_cells, kWindow, kList).first;
      walk_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      const auto exact = ann::palix_search_exact(ix, query, all_cells, kWindow);
      exact_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      differing += got != ref;
    }
  }
  if (differing != 0) state.SkipWithError("the search's hits differ from the reference walk's");
  const double s = median(search_ms), w = median(walk_ms), e = median(exact_ms);
  if (search_only) {
    state.counters["search_p50_ms"] = s;
    return;
  }
  state.counters["points"] = static_cast<double>(n);
  state.counters["search_p50_ms"] = s;
  state.counters["ref_walk_p50_ms"] = w;
  state.counters["exact_p50_ms"] = e;
  state.counters["search/exact"] = s / e;
  state.counters["search/ref_walk"] = s / w;
}

BENCHMARK(BM_RecallWindow)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
