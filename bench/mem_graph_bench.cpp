// Graph expansion and MMR recall on plaintext regions.
//
// Expansion: a region of 100k atoms whose edges form a random graph of
// out-degree 5 (atom src links to ((src * 2654435761 + j * 40503) mod
// 100000) + 1 for j = 1..5); the expansion read from the seeds 1..10 to
// depth 2, beside PostgreSQL running the same walk as a WITH RECURSIVE query
// over an edges table indexed on src (bench/mem_graph_pg_peer.py through
// bench/pg_cluster.py, run after our benchmarks), and a whole recall with k
// 10 and that expansion. Target: the expansion within 2x of PostgreSQL (we
// test liveness per atom, so equal speed is not expected). The statements
// one expansion runs are counted from its shape and printed; the general
// road (a query per source and per followed edge) is timed beside it.
//
// MMR: recall_mmr with fetch_k 1000 and k 10 on a dim-384 cosine region of
// 20k atoms, beside the same recall of 1000 hits without selection. Target:
// the selection (the difference) under 20% of the MMR recall.
//
// Both sides read from memory they cache: our database gets a page cache of
// 16384 pages of 8 KiB, PostgreSQL's default shared_buffers of 128 MiB. With
// the builder's default of 256 pages the walk's ~300 random atom rows each
// miss the cache, and the expansion times the page decryption instead.
//
// The recalls include superseded atoms: the window statement's supersedes
// filter joins every edge of the database, and over this graph's 500k edges
// it would be all that is measured.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_database.h"
#include "bench_peer.h"
#include "core/background_builds.h"
#include "core/database_core.h"
#include "mem/atoms/live_atoms.h"
#include "mem/edges/graph_walk.h"
#include "mem/engine.h"
#include "mem/mock_models.h"
#include "mem/recall/expansion_rows.h"
#include "mem/recall/mmr_select.h"
#include "mem/recall/recall_hooks.h"
#include "mem/recall/recall_records.h"
#include "sql/session/connection.h"

namespace {

namespace mem = orvanta::mem;
using orvanta::sql::Value;

constexpr std::int64_t kAtoms = 100'000;
constexpr std::uint64_t kCachePages = 16384;  // 128 MiB, as PostgreSQL's shared_buffers
constexpr std::int64_t kDegree = 5;
constexpr std::size_t kGraphDim = 16;
constexpr std::int64_t kMmrAtoms = 20'000;
constexpr std::size_t kMmrDim = 384;
const std::vector<std::int64_t> kSeeds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "mem_graph_bench: %s\n", what.c_str());
  std::abort();
}

std::int64_t edge_target(std::int64_t src, std::int64_t j) {
  return (src * 2654435761LL + j * 40503) % kAtoms + 1;
}

// Components that differ from atom to atom without a pattern the ANN or the
// selection could exploit.
std::vector<float> vector_of(std::int64_t id, std::size_t dim) {
  std::vector<float> v(dim);
  std::uint64_t x = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL + 1;
  for (float& c : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<float>(x % 2001) / 1000.0f - 1.0f;
  }
  return v;
}

// One in-memory database holding both regions.
struct Fixture {
  std::shared_ptr<orvanta::DatabaseCore> core = orvanta::bench::memory_database(kCachePages);
  std::unique_ptr<mem::Memory> memory;

  Fixture() {
    auto opened = mem::Memory::open(core);
    check(opened.has_value(), "memory engine not opened");
    memory = std::move(*opened);
    check(memory
              ->create_region("graph", std::make_shared<mem::MockEmbedder>(
                                           kGraphDim, mem::EmbeddingMetric::Cosine))
              .has_value(),
          "graph region");
    check(memory
              ->create_region(
                  "mmr", std::make_shared<mem::MockEmbedder>(kMmrDim, mem::EmbeddingMetric::Cosine))
              .has_value(),
          "mmr region");
    plant("graph", 1, kAtoms, kGraphDim);
    plant("mmr", kAtoms + 1, kMmrAtoms, kMmrDim);
    auto connection = orvanta::sql::session::Connection::open(core).value();
    check(connection.execute("BEGIN").has_value(), "BEGIN");
    for (std::int64_t src = 1; src <= kAtoms; ++src) {
      for (std::int64_t j = 1; j <= kDegree; ++j) {
        const Value params[] = {Value::integer(src), Value::integer(edge_target(src, j))};
        check(connection
                  .execute_params("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ($1, "
                                  "$2, 'causes') ON CONFLICT (src_id, dst_id, kind) DO NOTHING",
                                  params)
                  .has_value(),
              "edge insert");
      }
    }
    check(connection.execute("COMMIT").has_value(), "COMMIT");
    // The first recall of a region starts its ANN index build beside it: a
    // one-time cost, printed apart and waited for, so that no timing below
    // shares the cores with the build's threads.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [name, dim] : {std::pair{"graph", kGraphDim}, std::pair{"mmr", kMmrDim}}) {
      mem::RecallQuery query;
      query.embedding = vector_of(1, dim);
      query.k = 1;
      query.include_superseded = true;
      check(memory->recall_query(name, std::move(query), false, false, nullptr, nullptr)
                .has_value(),
            "warm-up recall");
    }
    memory->background_builds().wait_idle();
    core->background_builds().wait_idle();
    std::printf("first recalls after the load: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }
  ~Fixture() {
    memory.reset();
    core.reset();
  }

  void plant(const std::string& name, std::int64_t first_id, std::int64_t count, std::size_t dim) {
    const mem::RegionAttachment region = memory->find_attachment(name).value();
    auto connection = orvanta::sql::session::Connection::open(core).value();
    check(connection.execute("BEGIN").has_value(), "BEGIN");
    const std::string sql = fmt::format(
        "INSERT INTO {} (id, region_id, kind, embedding, payload, text_content, score, "
        "confidence, immutable, created_at, accessed_at) VALUES ($1, $2, 'fact', $3, CAST($4 AS "
        "JSONB), $5, 0.5, 1, 0, $6, $6)",
        region.atom_table);
    for (std::int64_t id = first_id; id < first_id + count; ++id) {
      const Value params[] = {Value::integer(id),
                              Value::integer(region.region_id),
                              Value::vector(vector_of(id, dim)),
                              Value::text(fmt::format(R"({{"n":{}}})", id)),
                              Value::text(fmt::format("a remembered fact number {:015}", id)),
                              Value::timestamp(1'700'000'000'000'000 + id)};
      check(connection.execute_params(sql, params).has_value(), "atom insert");
    }
    check(connection.execute("COMMIT").has_value(), "COMMIT");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

mem::GraphExpand depth_two() { return mem::GraphExpand{{}, 2, 10'000}; }

void BM_ExpansionRows(benchmark::State& state) {
  Fixture& f = fixture();
  const mem::RegionAttachment region = f.memory->find_attachment("graph").value();
  const mem::GraphExpand expand = depth_two();
  for (auto _ : state) {
    auto hits = mem::plaintext_expansion_rows(*f.memory, "graph", region, {}, nullptr, kSeeds,
                                              expand, nullptr);
    check(hits.has_value() && !hits->empty(), hits ? "no hit" : hits.error().message());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ExpansionRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same expansion asking per source and per followed edge (the general
// road), for the before/after in one run.
void BM_ExpansionRowsPerAtom(benchmark::State& state) {
  mem::set_frontier_reads_enabled(false);
  BM_ExpansionRows(state);
  mem::set_frontier_reads_enabled(true);
}
BENCHMARK(BM_ExpansionRowsPerAtom)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GraphRecall(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    mem::RecallQuery query;
    query.embedding = vector_of(42, kGraphDim);
    query.k = 10;
    query.graph_expand = depth_two();
    query.include_superseded = true;
    auto hits = f.memory->recall_query("graph", std::move(query), false, false, nullptr, nullptr);
    check(hits.has_value() && hits->size() > 10, hits ? "no expansion" : hits.error().message());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_GraphRecall)->Unit(benchmark::kMillisecond)->MinTime(2.0);

mem::RecallQuery mmr_query() {
  mem::RecallQuery query;
  query.embedding = vector_of(7, kMmrDim);
  query.k = 1000;
  query.include_superseded = true;
  return query;
}

void BM_FusedRecall1000(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto hits = f.memory->recall_query("mmr", mmr_query(), false, false, nullptr, nullptr);
    check(hits.has_value() && hits->size() == 1000, hits ? "short window" : hits.error().message());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_FusedRecall1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MmrRecall(benchmark::State& state) {
  Fixture& f = fixture();
  const mem::MmrRequest mmr{10, 0.5f};
  for (auto _ : state) {
    auto hits = f.memory->recall_mmr("mmr", mmr_query(), mmr, nullptr);
    check(hits.has_value() && hits->size() == 10,
          hits ? "short selection" : hits.error().message());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_MmrRecall)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The selection alone over 1000 candidates of dim 384 and k 10, by the
// panels and by the pairwise road (each similarity by cosine_similarity).
template <bool kPairwise>
void BM_MmrOrder(benchmark::State& state) {
  std::vector<std::vector<float>> vectors;
  for (std::int64_t id = 1; id <= 1000; ++id) vectors.push_back(vector_of(id, kMmrDim));
  const std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
  const std::vector<float> query = vector_of(7, kMmrDim);
  for (auto _ : state) {
    auto order = kPairwise ? mem::mmr_order_pairwise(views, query, 0.5f, 10, nullptr)
                           : mem::mmr_order(views, query, 0.5f, 10, nullptr);
    check(order.has_value() && order->size() == 10, "selection");
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_MmrOrder<false>)->Name("BM_MmrOrderPanels")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmrOrder<true>)->Name("BM_MmrOrderPairwise")->Unit(benchmark::kMillisecond);

// The statements of one expansion from the seeds, counted from its shape:
// on the frontier reads one id list for the seeds, per level one edge query
// over the frontier's ids (src_id = ANY) and one id list for the
// destinations (between 8 and 1024 of them on this graph), the sources' and
// the reached atoms' rows being those the walk already read; on the general road one id list for the
// seeds, per frontier atom its liveness lookup and its edge query, per
// accepted atom its liveness lookup, and one id list per 1024 reached atoms
// for their rows.
struct StatementCounts {
  std::uint64_t frontier_reads = 0;
  std::uint64_t general_road = 0;
};

StatementCounts expansion_statements() {
  Fixture& f = fixture();
  const mem::RegionAttachment region = f.memory->find_attachment("graph").value();
  auto connection = orvanta::sql::session::Connection::open(f.core).value();
  const mem::WalkTable walk{mem::atom_table_of(region), *f.core};
  auto reached = mem::expand_graph(connection, walk, kSeeds, depth_two(), nullptr);
  check(reached.has_value(), "expansion");
  std::uint64_t first_hop = 0;
  for (const auto& [id, hops] : *reached) first_hop += hops == 1 ? 1 : 0;
  const std::uint64_t frontier = kSeeds.size() + first_hop;
  const std::uint64_t reached_lists = (reached->size() + 1023) / 1024;
  const std::uint64_t levels = depth_two().depth;
  return {1 + 2 * levels, 1 + 2 * frontier + reached->size() + reached_lists};
}

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double expansion = reporter.time_of("BM_ExpansionRows/min_time:2.000");
  const double recall = reporter.time_of("BM_GraphRecall/min_time:2.000");
  const double fused = reporter.time_of("BM_FusedRecall1000/min_time:2.000");
  const double mmr = reporter.time_of("BM_MmrRecall/min_time:2.000");
  const double per_atom = reporter.time_of("BM_ExpansionRowsPerAtom/min_time:2.000");
  const StatementCounts statements = expansion_statements();
  const double postgres = orvanta::bench::peer_numbers("mem_graph_pg_peer.py", 1)[0];
  std::printf(
      "depth-2 walk from 10 seeds  ours %.3f ms  postgresql %.3f ms  (%llu statements "
      "per expansion)\n",
      expansion, postgres, static_cast<unsigned long long>(statements.frontier_reads));
  std::printf("the same asking per atom (general road)  %.3f ms  (%llu statements)\n", per_atom,
              static_cast<unsigned long long>(statements.general_road));
  orvanta::bench::print_peer_ratio("expansion / postgresql   ", expansion, postgres, "2");
  std::printf("recall k 10 with the expansion   %.3f ms\n", recall);
  if (mmr > 0 && fused > 0)
    std::printf("MMR selection share of recall_mmr   %.0f%% (target under 20%%)\n",
                100.0 * (mmr - fused) / mmr);
  fixture().memory.reset();
  benchmark::Shutdown();
  return 0;
}
