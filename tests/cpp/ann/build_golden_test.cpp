// The build's output pinned to fixed digests: graph, medoids, renumbering and
// codes of fixed data sets, so that a change in how the build computes (batch
// kernels, search bookkeeping, memory layout) cannot change what it builds.
// A digest changes only with a deliberate change of the build's steps.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "ann/distance.h"
#include "ann/palix_index.h"
#include "ann_test_points.h"

namespace orvanta::ann {
namespace {

// FNV-1a over the bytes of several arrays.
class Digest {
 public:
  template <class T>
  void add(std::span<const T> values) {
    const auto* p = reinterpret_cast<const unsigned char*>(values.data());
    for (std::size_t i = 0; i < values.size_bytes(); ++i) h_ = (h_ ^ p[i]) * 0x100000001B3ULL;
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

std::uint64_t index_digest(const PalixIndex& ix) {
  Digest d;
  d.add(std::span<const std::uint32_t>(ix.graph.offsets));
  d.add(std::span<const std::uint32_t>(ix.graph.neighbors));
  d.add(std::span<const std::uint32_t>(ix.medoids));
  d.add(std::span<const std::uint32_t>(ix.point_cell));
  d.add(std::span<const std::uint32_t>(ix.original_ids));
  d.add(std::span<const std::uint8_t>(ix.sq8.codes));
  d.add(std::span<const float>(ix.store.vectors));
  return d.value();
}

// n points of dimension dim; with `integral` every value is a small integer,
// which every squared-L2 kernel computes exactly (no dependence on the
// processor's kernel); three attribute values give three cells of unequal
// size, one of them small enough for the complete graph.
PointStore golden_store(std::size_t n, std::size_t dim, bool integral) {
  testing::Lcg rng(77);
  auto values = testing::clustered_points(n, dim, 12, 5);
  if (integral) {
    for (float& x : values) x = static_cast<float>(static_cast<int>(x * 2.0f));
  }
  AttributeColumns cols(1, std::vector<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    cols[0][i] = i % 400 == 0 ? 2 : static_cast<std::uint32_t>(rng.next() % 3 == 0);
  }
  return palix_validate_vectors(WipingVector<float>(values.begin(), values.end()), dim,
                                std::move(cols))
      .value();
}

PalixBuildParams golden_params(std::uint8_t metric) {
  PalixBuildParams p;
  p.metric = metric;
  p.scan_only_max_points = 0;
  p.m_local = 12;
  p.beam_width = 24;
  return p;
}

TEST(BuildGolden, GraphAndCodesMatchTheirDigests) {
  struct Case {
    const char* name;
    std::size_t n, dim;
    std::uint8_t metric;
    float vamana_alpha;
    bool needs_wide_l2;  // real values: squared L2 depends on the kernel
    bool global;         // cross-cell edges, overlay and medoid chain as well
    std::uint64_t digest;
  };
  const bool wide = wide_l2_kernel_available();
  const Case cases[] = {
      {"l2, integral, dim 20", 3000, 20, kMetricL2, 1.0f, false, false, 0x7a94b1fdb046a943},
      {"l2, integral, dim 7, alpha 1.2", 2500, 7, kMetricL2, 1.2f, false, false,
       0xf790a4711c6cd4ba},
      {"l2, real values, dim 24", 3000, 24, kMetricL2, 1.0f, true, false, 0xa12111e65ba199fa},
      {"cosine, dim 33", 2000, 33, kMetricCosine, 1.0f, false, false, 0xa717ce311623dbba},
      {"cosine, dim 16, global structure", 2000, 16, kMetricCosine, 1.0f, false, true,
       0x322a6a643f18a8a1},
  };
  for (const Case& c : cases) {
    if (c.needs_wide_l2 && !wide) continue;
    PalixBuildParams params = golden_params(c.metric);
    params.vamana_alpha = c.vamana_alpha;
    if (c.global) {
      params.sigma_low = 0.0f;
      params.sigma_high = 0.5f;
    }
    const bool integral = c.metric == kMetricL2 && !c.needs_wide_l2;
    for (const int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      const std::uint64_t got = arena.execute([&] {
        return index_digest(palix_build(golden_store(c.n, c.dim, integral), params).value());
      });
      EXPECT_EQ(got, c.digest) << c.name << ", " << threads << " threads: 0x" << std::hex << got;
    }
  }
}

}  // namespace
}  // namespace orvanta::ann
