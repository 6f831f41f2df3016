// A data set of scripts/ann_bench_data.py as the ANN benchmarks read it
// (ORVANTA_ANN_BENCH_DATA, default build/ann_bench_data): by default the
// anchor set, 100k base and 1k query points in dimension 128, with the exact
// top-10 of every query; other kinds and dimensions as the script made them.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vector/ann_index.h"

namespace orvanta::bench {

constexpr std::size_t kAnnDim = 128;  // when the folder holds no dim.u32
constexpr std::size_t kAnnK = 10;

struct AnnBenchData {
  std::vector<float> base, query;
  std::vector<std::uint32_t> truth;  // kAnnK ids per query
  std::size_t n = 0, q = 0;
  std::size_t dim = kAnnDim;
};

template <class T>
bool read_file(const std::string& path, std::vector<T>& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out.resize(static_cast<std::size_t>(size) / sizeof(T));
  const std::size_t got = std::fread(out.data(), sizeof(T), out.size(), f);
  std::fclose(f);
  return got == out.size();
}

inline std::string ann_bench_folder() {
  const char* env = std::getenv("ORVANTA_ANN_BENCH_DATA");
  return env != nullptr ? env : "build/ann_bench_data";
}

// Read once; null when the files are missing.
inline const AnnBenchData* ann_bench_data() {
  static const std::optional<AnnBenchData> loaded = []() -> std::optional<AnnBenchData> {
    const std::string dir = ann_bench_folder();
    AnnBenchData d;
    if (!read_file(dir + "/base.f32", d.base) || !read_file(dir + "/query.f32", d.query) ||
        !read_file(dir + "/truth.u32", d.truth)) {
      return std::nullopt;
    }
    std::vector<std::uint32_t> dim;
    if (read_file(dir + "/dim.u32", dim) && dim.size() == 1 && dim[0] != 0) d.dim = dim[0];
    d.n = d.base.size() / d.dim;
    d.q = d.query.size() / d.dim;
    return d;
  }();
  return loaded ? &*loaded : nullptr;
}

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The palix index of the base points, row ids their positions.
inline vector::AnnIndex build_anchor_index(const AnnBenchData& d) {
  std::vector<vector::AnnBuildRow> rows(d.n);
  for (std::size_t i = 0; i < d.n; ++i) {
    rows[i].vector.assign(d.base.begin() + static_cast<std::ptrdiff_t>(i * d.dim),
                          d.base.begin() + static_cast<std::ptrdiff_t>((i + 1) * d.dim));
    rows[i].row_id = i;
  }
  return vector::AnnIndex::build(std::move(rows), 0, vector::AnnMetric::L2,
                                 static_cast<std::uint16_t>(d.dim))
      .value();
}

}  // namespace orvanta::bench
