// Recall and speed of the palix index on the anchor set (see
// scripts/ann_bench_data.py: 100k base and 1k query points around 100 random
// centres in dimension 128, squared L2, exact top-10 truth), or on another set
// the script makes, side by side with hnswlib (M = 16, efConstruction = 200)
// in the same run.
//
// Reported: recall@10 and queries per second on one thread at ef = 10, 16,
// 32, 64, 128; build time and CPU time with one and with all threads; index
// memory; segment size; encode, decode and assemble times; hnswlib's build
// time on one and on all threads (palix_over_hnsw: palix's on as many) and
// its recall and q/s at ef = 32, 64, 128, with palix / hnswlib ratios: at
// equal ef, and of palix at half the ef (the pairs the targets compare, as
// palix's list is 3 x ef). q/s are also given over the thread's CPU time
// (qps_cpu), steadier than wall time on a loaded machine.
//
// Targets: recall at least 0.97 at hnswlib's ef = 32 speed, 0.995 at its
// ef = 64 speed, 0.999 at its ef = 128 speed; a one-thread build at most 4.5x
// hnswlib's; index memory under 80 MB. On 384-dimensional embeddings (the
// random and lowrank kinds, 30k and 100k base points), a build on all threads
// at most 2x hnswlib's on as many, at matched recall@10.
//
// Through SQL: the same points in a table (id INTEGER PRIMARY KEY,
// v VECTOR(dim)) with an ANN index; the first `SELECT id FROM t ORDER BY
// v <-> $1 LIMIT 10` builds the index from the rows (build_s), then each
// query's time beside AnnIndex::search(q, 10, 128) on that same index, the
// search the statement runs: sql_over_search is their ratio (target: at most
// 1.2).
//
// Data: run `scripts/ann_bench_data.py DIR` once (e.g. `--kind random --dim
// 384 --base 30000` for embeddings), then point ORVANTA_ANN_BENCH_DATA at DIR
// (default build/ann_bench_data). The builds alone:
// --benchmark_filter='Build/[0-9]*$'.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ann/search.h"
#include "ann_bench_data.h"
#include "bench_database.h"
#include "bench_tables.h"
#include "core/background_builds.h"
#include "core/extension_registry.h"
#include "sql/select/vector/ann_background_build.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/session/connection.h"
#include "txn/txn_manager.h"
#include "vector/ann_index.h"
#include "vector/segment.h"

#if __has_include(<hnswlib/hnswlib.h>)
#include <hnswlib/hnswlib.h>
#define ORVANTA_HAVE_HNSWLIB 1
#endif

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = bench::kAnnK;
using Data = bench::AnnBenchData;
using bench::thread_cpu_seconds;

const Data* data() { return bench::ann_bench_data(); }

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

vector::AnnIndex build_palix(const Data& d) { return bench::build_anchor_index(d); }

std::unique_ptr<vector::AnnIndex> g_palix;
double g_palix_build_s[2] = {};  // on one thread, on all of them

int all_threads() { return static_cast<int>(std::thread::hardware_concurrency()); }

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double g_palix_qps[129] = {};
double g_palix_qps_cpu[129] = {};
double g_palix_recall[129] = {};

double recall_of(const Data& d, std::size_t query, const std::vector<std::uint64_t>& ids) {
  std::size_t hit = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    for (const auto id : ids) hit += id == d.truth[query * kK + i];
  }
  return static_cast<double>(hit) / kK;
}

void BM_PalixBuild(benchmark::State& state) {
  const Data* d = data();
  if (d == nullptr) return state.SkipWithError("no data: run scripts/ann_bench_data.py");
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tbb::task_arena arena(threads);
    const auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    std::unique_ptr<vector::AnnIndex> ix;
    arena.execute([&] { ix = std::make_unique<vector::AnnIndex>(build_palix(*d)); });
    const double s = seconds_since(t0);
    state.counters["build_s"] = s;
    state.counters["cpu_s"] = process_cpu_seconds() - c0;
    g_palix_build_s[threads == 1 ? 0 : 1] = s;
    if (threads == 1) {
      g_palix = std::move(ix);
    } else if (!g_palix) {
      g_palix = std::move(ix);
    }
  }
}

void BM_PalixSearch(benchmark::State& state) {
  const Data* d = data();
  if (d == nullptr || !g_palix) return state.SkipWithError("no index");
  const std::size_t ef = static_cast<std::size_t>(state.range(0));
  double recall = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    recall = 0;
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    std::vector<std::vector<std::uint64_t>> answers(d->q);
    for (std::size_t q = 0; q < d->q; ++q) {
      const std::span<const float> query(d->query.data() + q * d->dim, d->dim);
      const auto hits = g_palix->search(query, kK, ef, {}).value();
      for (const auto& h : hits) answers[q].push_back(h.row_id);
    }
    cpu = thread_cpu_seconds() - c0;
    secs = seconds_since(t0);
    for (std::size_t q = 0; q < d->q; ++q) recall += recall_of(*d, q, answers[q]);
  }
  state.counters["recall@10"] = recall / static_cast<double>(d->q);
  state.counters["qps"] = static_cast<double>(d->q) / secs;
  state.counters["qps_cpu"] = static_cast<double>(d->q) / cpu;
  g_palix_qps[ef] = static_cast<double>(d->q) / secs;
  g_palix_qps_cpu[ef] = static_cast<double>(d->q) / cpu;
  g_palix_recall[ef] = recall / static_cast<double>(d->q);
}

void BM_PalixSegment(benchmark::State& state) {
  if (!g_palix) return state.SkipWithError("no index");
  const auto& p = g_palix->index();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto bytes = vector::encode_ann_segment(*g_palix, nullptr).value();
    state.counters["encode_ms"] = seconds_since(t0) * 1e3;
    t0 = Clock::now();
    auto parts = vector::decode_ann_segment(bytes, nullptr).value();
    state.counters["decode_ms"] = seconds_since(t0) * 1e3;
    WipingVector<float> block = parts.vectors;
    t0 = Clock::now();
    auto again = vector::AnnIndex::assemble(std::move(parts), std::move(block)).value();
    state.counters["assemble_ms"] = seconds_since(t0) * 1e3;
    state.counters["segment_MB"] = static_cast<double>(bytes.size()) / 1e6;
  }
  const double vectors = p.store.vectors.size() * 4.0;
  const double sq8 = static_cast<double>(p.sq8.codes.size());
  const double graph = (p.graph.offsets.size() + p.graph.neighbors.size()) * 4.0;
  const double ids = g_palix->row_ids().size() * 8.0 +
                     (p.point_cell.size() + p.original_ids.size() + p.store.len) * 4.0;
  state.counters["index_MB"] = (vectors + sq8 + graph + ids) / 1e6;
  state.counters["vectors_MB"] = vectors / 1e6;
  state.counters["sq8_MB"] = sq8 / 1e6;
  state.counters["graph_MB"] = graph / 1e6;
}

// One table of the anchor points, filled straight into its tree.
struct SqlTable {
  std::shared_ptr<DatabaseCore> db = bench::memory_database(
      std::getenv("ORVANTA_ANN_BENCH_CACHE") ? std::strtoull(std::getenv("ORVANTA_ANN_BENCH_CACHE"), nullptr, 10) : 0);
  std::optional<sql::session::Connection> connection;
};

std::unique_ptr<SqlTable> sql_table(const Data& d) {
  auto t = std::make_unique<SqlTable>();
  auto opened = sql::session::Connection::open(t->db);
  if (!opened) return nullptr;
  t->connection.emplace(std::move(*opened));
  const std::string create =
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(" + std::to_string(d.dim) + "))";
  if (!t->connection->execute(create) ||
      !t->connection->execute("CREATE INDEX ai ON t USING ann (v)")) {
    return nullptr;
  }
  const std::optional<sql::TableSchema> schema = t->connection->table_schema("t");
  auto txn = t->db->txn_manager().begin_write();
  if (!schema || !txn) return nullptr;
  const bool filled = bench::fill_table(**txn, *schema, 0, static_cast<std::int64_t>(d.n), [&](std::int64_t i) {
    const float* p = d.base.data() + static_cast<std::size_t>(i) * d.dim;
    return sql::Row{sql::Value::integer(i), sql::Value::vector(std::vector<float>(p, p + d.dim))};
  });
  if (!filled || !WriteTxn::commit(std::move(*txn))) return nullptr;
  return t;
}

void BM_SqlAnnTopK(benchmark::State& state) {
  const Data* d = data();
  if (d == nullptr) return state.SkipWithError("no data: run scripts/ann_bench_data.py");
  for (auto _ : state) {
    auto table = sql_table(*d);
    if (!table) return state.SkipWithError("table setup failed");
    sql::session::Connection& c = *table->connection;
    const std::string sql = "SELECT id FROM t ORDER BY v <-> $1 LIMIT 10";
    std::vector<sql::Value> params;
    for (std::size_t q = 0; q < d->q; ++q) {
      const float* p = d->query.data() + q * d->dim;
      params.push_back(sql::Value::vector(std::vector<float>(p, p + d->dim)));
    }
    auto t0 = Clock::now();
    if (auto first = c.query(sql, std::span(params.data(), 1)); !first) {
      return state.SkipWithError(first.error().message().c_str());
    }
    // The first query answers exactly and builds the index beside it: the
    // build time runs until that build has published its entry.
    if (auto builds = sql::select::background_builds_of(*table->db->extensions())) builds->wait_idle();
    state.counters["build_s"] = seconds_since(t0);
    auto entry = sql::select::peek_ann_cache(*table->db->extensions(), sql::select::ann_cache_key("t", 1, 0));
    if (!entry || *entry == nullptr) return state.SkipWithError("no cached index");
    const vector::AnnIndex& index = (*entry)->index;

    std::vector<std::vector<std::uint64_t>> answers(d->q);
    double sql_s = 0, search_s = 0;
    // Rounds alternate the two sides, so both see the same load; more of
    // them (ORVANTA_ANN_BENCH_ROUNDS) for a profile.
    const char* env = std::getenv("ORVANTA_ANN_BENCH_ROUNDS");
    const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 3;
    for (int round = 0; round < rounds; ++round) {
      t0 = Clock::now();
      for (std::size_t q = 0; q < d->q; ++q) {
        auto result = c.query(sql, std::span(params.data() + q, 1));
        if (!result) return state.SkipWithError(result.error().message().c_str());
        answers[q].clear();
        for (const sql::Row& row : result->rows) answers[q].push_back(static_cast<std::uint64_t>(row[0].as_integer()));
      }
      sql_s += seconds_since(t0);
      t0 = Clock::now();
      for (std::size_t q = 0; q < d->q; ++q) {
        const std::span<const float> query(d->query.data() + q * d->dim, d->dim);
        benchmark::DoNotOptimize(index.search(query, kK, 128, {}).value());
      }
      search_s += seconds_since(t0);
    }
    double recall = 0;
    for (std::size_t q = 0; q < d->q; ++q) recall += recall_of(*d, q, answers[q]);
    const double queries = rounds * static_cast<double>(d->q);
    state.counters["recall@10"] = recall / static_cast<double>(d->q);
    state.counters["sql_qps"] = queries / sql_s;
    state.counters["search_qps"] = queries / search_s;
    state.counters["sql_over_search"] = sql_s / search_s;
  }
}

BENCHMARK(BM_PalixBuild)
    ->Arg(1)
    ->Arg(all_threads())
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_PalixSearch)->Arg(10)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PalixSegment)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqlAnnTopK)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

#ifdef ORVANTA_HAVE_HNSWLIB
std::unique_ptr<hnswlib::L2Space> g_space;
std::unique_ptr<hnswlib::HierarchicalNSW<float>> g_hnsw;

// hnswlib's build on `threads` threads, each inserting the next point not
// taken yet (its insertions may run concurrently once one point is in). M and
// efConstruction are 16 and 200 unless ORVANTA_HNSW_M / ORVANTA_HNSW_EFC set
// them: on spread-out 384-dimensional sets hnswlib needs larger ones to reach
// palix's recall, the comparison at matched recall.
std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? static_cast<std::size_t>(std::atoi(v)) : fallback;
}

void BM_HnswBuild(benchmark::State& state) {
  const Data* d = data();
  if (d == nullptr) return state.SkipWithError("no data");
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    g_space = std::make_unique<hnswlib::L2Space>(d->dim);
    const auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    g_hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
        g_space.get(), d->n, env_or("ORVANTA_HNSW_M", 16), env_or("ORVANTA_HNSW_EFC", 200), 100);
    g_hnsw->addPoint(d->base.data(), 0);
    std::atomic<std::size_t> next{1};
    const auto insert = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < d->n;) {
        g_hnsw->addPoint(d->base.data() + i * d->dim, i);
      }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(insert);
    insert();
    for (auto& t : pool) t.join();
    const double s = seconds_since(t0);
    state.counters["build_s"] = s;
    state.counters["cpu_s"] = process_cpu_seconds() - c0;
    const double palix = g_palix_build_s[threads == 1 ? 0 : 1];
    if (palix > 0) state.counters["palix_over_hnsw"] = palix / s;
  }
}

void BM_HnswSearch(benchmark::State& state) {
  const Data* d = data();
  if (d == nullptr || !g_hnsw) return state.SkipWithError("no index");
  const std::size_t ef = static_cast<std::size_t>(state.range(0));
  g_hnsw->setEf(ef);
  double recall = 0, secs = 0, cpu = 0;
  for (auto _ : state) {
    recall = 0;
    std::vector<std::vector<std::uint64_t>> answers(d->q);
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    for (std::size_t q = 0; q < d->q; ++q) {
      auto pq = g_hnsw->searchKnn(d->query.data() + q * d->dim, kK);
      while (!pq.empty()) {
        answers[q].push_back(pq.top().second);
        pq.pop();
      }
    }
    cpu = thread_cpu_seconds() - c0;
    secs = seconds_since(t0);
    for (std::size_t q = 0; q < d->q; ++q) recall += recall_of(*d, q, answers[q]);
  }
  const double qps = static_cast<double>(d->q) / secs;
  const double qps_cpu = static_cast<double>(d->q) / cpu;
  state.counters["recall@10"] = recall / static_cast<double>(d->q);
  state.counters["qps"] = qps;
  state.counters["qps_cpu"] = qps_cpu;
  if (g_palix_qps[ef] > 0) state.counters["palix_qps_over_hnsw_same_ef"] = g_palix_qps[ef] / qps;
  const std::size_t half = ef / 2;
  if (g_palix_qps[half] > 0) {
    state.counters["palix_half_ef_recall"] = g_palix_recall[half];
    state.counters["palix_half_ef_qps_over_hnsw"] = g_palix_qps[half] / qps;
    state.counters["palix_half_ef_qps_cpu_over_hnsw"] = g_palix_qps_cpu[half] / qps_cpu;
  }
}

BENCHMARK(BM_HnswBuild)
    ->Arg(1)
    ->Arg(all_threads())
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_HnswSearch)->Arg(32)->Arg(64)->Arg(128)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
