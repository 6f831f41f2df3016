// Hybrid recall (query text and vector, k 10, default weights) over a
// plaintext region of 10k, 100k and 1M atoms of dimension 384 with short
// English texts, one thread: the first recall after opening the database
// (cold) and then p50 / p99 latency and recalls per second (warm); the
// 4096-row semantic window alone with its recall@10 against exact search.
// In the same run, bench/mem_recall_peers.py runs PostgreSQL 15 (the same
// hybrid query as one statement: exact cosine distance over a float4[]
// column, ts_rank over a GIN-indexed tsvector, the same fusion) and hnswlib
// (M 16, ef_construction 200, ef 64; knn_query k 4096) on the same atoms.
// Targets (reported, not asserted): warm p50 at 100k at least 5x faster
// than PostgreSQL's statement; our window within 3x of hnswlib's k 4096
// query at matching recall@10; at 1M under 3x the 100k latency.
//
// The ANN index is persisted after the load, so the cold recall opens a
// persisted segment instead of building the index from the table.
//
// Sizes: MEM_RECALL_BENCH_SIZES (default "10000,100000,1000000"); peers
// are skipped with MEM_RECALL_BENCH_PEERS=0. Database files and the shared
// data set live in a temporary folder removed at the end.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/database_builder.h"
#include "core/database_core.h"
#include "mem/atoms/atom_rows.h"
#include "mem/engine.h"
#include "mem/mock_models.h"
#include "mem/recall/recall_driver.h"
#include "mem/recall/recall_records.h"
#include "recall_data_set.h"
#include "sql/json/json_value.h"
#include "sql/session/connection.h"

namespace {

namespace mem = orvanta::mem;
using orvanta::sql::Value;
using Clock = std::chrono::steady_clock;
using orvanta::bench::ms_since;
using orvanta::bench::percentile;
using orvanta::bench::Rng;

constexpr std::size_t kDim = orvanta::bench::kRecallDim;
constexpr std::size_t kQueries = 200;      // warm recalls timed per size
constexpr std::size_t kTruthQueries = 50;  // queries with exact top-10 answers
constexpr std::uint64_t kK = 10;
constexpr std::size_t kBatch = 2000;
constexpr const char* kRegion = "bench";
constexpr const char* kTable = "memory_atoms_d384_cosine";

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "mem_recall_bench: %s\n", what.c_str());
  std::abort();
}

struct Atom {
  std::vector<float> vector;
  std::string text;
  float importance;
  std::int64_t created_at;
};

struct Query {
  std::vector<float> vector;
  std::string text;
};

std::shared_ptr<orvanta::DatabaseCore> open_db(const std::string& path, bool create) {
  orvanta::DatabaseBuilder builder(path);
  builder.argon2_profile = orvanta::Argon2Profile::Iot;
  builder.cache_size = 65536;
  const std::string_view passphrase = "bench";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto core = create ? std::move(builder).create() : std::move(builder).open();
  check(core.has_value(), core ? "" : core.error().message());
  return *core;
}

// The exact cosine top 10 of each truth query.
std::vector<std::vector<std::int64_t>> exact_top10(const std::vector<Atom>& atoms,
                                                   const std::vector<Query>& queries,
                                                   std::int64_t first_id) {
  std::vector<std::vector<std::int64_t>> out;
  for (std::size_t q = 0; q < kTruthQueries && q < queries.size(); ++q) {
    std::vector<std::pair<float, std::int64_t>> scored;
    scored.reserve(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      float dot = 0;
      for (std::size_t d = 0; d < kDim; ++d) dot += atoms[i].vector[d] * queries[q].vector[d];
      scored.emplace_back(1.0f - dot, first_id + static_cast<std::int64_t>(i));
    }
    std::partial_sort(scored.begin(), scored.begin() + 10, scored.end());
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < 10; ++i) ids.push_back(scored[i].second);
    out.push_back(std::move(ids));
  }
  return out;
}

double recall_at_10(const std::vector<std::int64_t>& found, const std::vector<std::int64_t>& truth) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i < 10 && i < found.size(); ++i)
    hits += std::count(truth.begin(), truth.end(), found[i]) ? 1 : 0;
  return static_cast<double>(hits) / 10.0;
}

void write_data(const std::filesystem::path& dir, const std::vector<Atom>& atoms,
                const std::vector<Query>& queries, std::int64_t first_id) {
  std::ofstream base(dir / "base.f32", std::ios::binary);
  std::ofstream meta(dir / "meta.tsv");
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    base.write(reinterpret_cast<const char*>(atoms[i].vector.data()), kDim * sizeof(float));
    meta << first_id + static_cast<std::int64_t>(i) << '\t' << atoms[i].text << '\t'
         << atoms[i].importance << '\t' << atoms[i].created_at << '\n';
  }
  std::ofstream qv(dir / "queries.f32", std::ios::binary);
  std::ofstream qt(dir / "queries.txt");
  for (const Query& q : queries) {
    qv.write(reinterpret_cast<const char*>(q.vector.data()), kDim * sizeof(float));
    qt << q.text << '\n';
  }
}

void run_size(std::size_t n, const std::filesystem::path& dir, bool peers) {
  orvanta::bench::RecallDataSet data;
  Rng rng{1000 + n};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<Atom> atoms;
  atoms.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    atoms.push_back({data.near_centroid(rng), data.sentence(rng, 6 + rng.next() % 7),
                     static_cast<float>(rng.uniform()),
                     now - static_cast<std::int64_t>(rng.next() % 7'776'000'000'000ULL)});
  }
  std::vector<Query> queries;
  for (std::size_t q = 0; q < kQueries + 1; ++q)
    queries.push_back({data.near_centroid(rng), data.sentence(rng, 2)});

  const std::string path = (dir / fmt::format("recall{}.db", n)).string();
  auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::EmbeddingMetric::Cosine);
  std::int64_t first_id = 0;
  {
    auto core = open_db(path, true);
    auto memory = mem::Memory::open(core);
    check(memory.has_value(), "memory engine");
    check((*memory)->create_region(kRegion, embedder).has_value(), "region");
    auto start = Clock::now();
    for (std::size_t at = 0; at < n; at += kBatch) {
      std::vector<mem::AtomInput> batch;
      for (std::size_t i = at; i < std::min(n, at + kBatch); ++i) {
        mem::AtomInput input;
        input.kind = "fact";
        input.text = atoms[i].text;
        input.embedding = atoms[i].vector;
        input.score = atoms[i].importance;
        input.created_at = atoms[i].created_at;
        batch.push_back(std::move(input));
      }
      auto ids = (*memory)->remember_batch(kRegion, batch);
      check(ids.has_value(), ids ? "" : ids.error().message());
      if (at == 0) first_id = ids->front();
    }
    std::printf("n=%zu: loaded in %.1f s\n", n, ms_since(start) / 1000.0);
    // Without a persisted segment the first query after opening builds the
    // ANN index from the table; an application persists it, and so do we.
    start = Clock::now();
    auto connection = orvanta::sql::session::Connection::open(core);
    check(connection.has_value(), "connection");
    check(connection->persist_ann_index(kTable, "embedding").has_value(), "persist_ann_index");
    std::printf("n=%zu: ANN index built and persisted in %.1f s\n", n, ms_since(start) / 1000.0);
    std::fflush(stdout);
  }

  auto recall_once = [&](mem::Memory& memory, const Query& q) {
    mem::RecallQuery request;
    request.text = q.text;
    request.embedding = q.vector;
    request.k = kK;
    auto hits = memory.recall_query(kRegion, std::move(request), true, true, nullptr, nullptr);
    check(hits.has_value(), hits ? "" : hits.error().message());
    auto finished = mem::finish_recall_hits(std::move(*hits));
    check(finished.has_value() && finished->size() == kK, "ten hits");
  };

  auto core = open_db(path, false);
  auto opened = mem::Memory::open(core);
  check(opened.has_value(), "memory engine reopened");
  mem::Memory& memory = **opened;
  auto region_id = memory.attach_existing_region(kRegion, embedder, nullptr, false);
  check(region_id.has_value(), "attach");
  auto start = Clock::now();
  recall_once(memory, queries[0]);
  const double cold = ms_since(start);
  for (std::size_t q = 1; q <= kQueries; ++q) recall_once(memory, queries[q]);  // warms the cache
  std::vector<double> warm;
  for (std::size_t q = 1; q <= kQueries; ++q) {
    start = Clock::now();
    recall_once(memory, queries[q]);
    warm.push_back(ms_since(start));
  }
  const double mean = std::accumulate(warm.begin(), warm.end(), 0.0) / static_cast<double>(warm.size());
  std::fflush(stdout);
  std::printf("n=%zu: hybrid recall cold %.2f ms; warm p50 %.2f ms, p99 %.2f ms, %.0f recalls/s\n",
              n, cold, percentile(warm, 0.5), percentile(warm, 0.99), 1000.0 / mean);

  // The semantic window alone, through SQL as the driver reads it.
  auto connection = orvanta::sql::session::Connection::open(core);
  check(connection.has_value(), "connection");
  const std::string window_sql = fmt::format(
      "SELECT id FROM {} WHERE region_id = $2 ORDER BY embedding <=> $1 LIMIT 4096", kTable);
  const auto truth = exact_top10(atoms, std::vector<Query>(queries.begin() + 1, queries.end()), first_id);
  std::vector<double> window_ms;
  double window_recall = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    const Value params[] = {Value::vector(queries[q + 1].vector), Value::integer(*region_id)};
    start = Clock::now();
    auto rows = connection->query(window_sql, params);
    window_ms.push_back(ms_since(start));
    check(rows.has_value(), rows ? "" : rows.error().message());
    std::vector<std::int64_t> ids;
    for (const auto& row : rows->rows) ids.push_back(row[0].as_integer());
    window_recall += recall_at_10(ids, truth[q]);
  }
  std::printf("n=%zu: semantic window (LIMIT 4096) p50 %.2f ms, recall@10 %.3f\n", n,
              percentile(window_ms, 0.5), window_recall / static_cast<double>(truth.size()));

  if (!peers) return;
  write_data(dir, atoms, queries, first_id);
  std::fflush(stdout);
  const char* source = std::getenv("ORVANTA_SOURCE_DIR");
  const std::string command =
      fmt::format("/usr/bin/python3 {}/bench/mem_recall_peers.py {} {} {}",
                  source != nullptr ? source : ".", dir.string(), n, kTruthQueries);
  check(std::system(command.c_str()) == 0, "peers");
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-recall-XXXXXX");
  check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  const std::filesystem::path dir = pattern;
  const char* sizes_env = std::getenv("MEM_RECALL_BENCH_SIZES");
  const char* peers_env = std::getenv("MEM_RECALL_BENCH_PEERS");
  const bool peers = peers_env == nullptr || std::strcmp(peers_env, "0") != 0;
  std::string sizes = sizes_env != nullptr ? sizes_env : "10000,100000,1000000";
  std::printf("hybrid recall, k %llu, default weights, dim %zu, one thread\n",
              static_cast<unsigned long long>(kK), kDim);
  for (std::size_t at = 0; at < sizes.size();) {
    const std::size_t comma = std::min(sizes.find(',', at), sizes.size());
    run_size(std::stoul(sizes.substr(at, comma - at)), dir, peers);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    at = comma + 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
