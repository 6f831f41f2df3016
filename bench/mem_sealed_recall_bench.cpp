// Recall over an encrypted region (hybrid: query text and vector, k 10,
// default weights) beside a plaintext region holding the same atoms, dim
// 384, one thread, sizes 10k and 100k by default: the cold recall after
// reopening the database (the encrypted region rebuilds its in-memory ANN
// index from a scan of its sealed rows; the plaintext one opens its
// persisted SQL segment), then warm p50 / p99; then persist_ann_index of the
// encrypted region (time and stored segment size) and, after another
// reopen, its cold recall by loading that segment. Apart: the time to
// unseal every row of the region alone, and, in the same run,
// bench/mem_sealed_recall_peer.py timing hnswlib (M 16, ef_construction
// 200) building an index over the same vectors.
// Targets at 100k (reported, not asserted): warm encrypted recall within 2x
// of warm plaintext recall; the cold recall by loading the persisted segment
// at least 3x faster than the one rebuilding from a scan; the rebuild within
// 2x of (unsealing every row + the hnswlib build).
//
// Sizes: MEM_SEALED_RECALL_BENCH_SIZES (default "10000,100000"); the peer is
// skipped with MEM_SEALED_RECALL_BENCH_PEERS=0. Files live in a temporary
// folder removed at the end.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/database_builder.h"
#include "core/database_core.h"
#include "mem/atoms/atom_rows.h"
#include "mem/engine.h"
#include "mem/mock_models.h"
#include "mem/recall/recall_driver.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_rows.h"
#include "mem/sealed/sealed_segments.h"
#include "mem/sealed/segment_binding.h"
#include "recall_data_set.h"
#include "sql/session/connection.h"
#include "txn/read_txn.h"

namespace {

namespace mem = orvanta::mem;
using Clock = std::chrono::steady_clock;
using orvanta::bench::ms_since;
using orvanta::bench::percentile;
using orvanta::bench::Rng;

constexpr std::size_t kDim = orvanta::bench::kRecallDim;
constexpr std::size_t kQueries = 200;
constexpr std::uint64_t kK = 10;
constexpr std::size_t kBatch = 2000;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "mem_sealed_recall_bench: %s\n", what.c_str());
  std::abort();
}

std::shared_ptr<orvanta::DatabaseCore> open_db(const std::string& path, bool create) {
  orvanta::DatabaseBuilder builder(path);
  builder.argon2_profile = orvanta::Argon2Profile::Iot;
  builder.cache_size = 65536;
  builder.region_keys = true;
  const std::string_view passphrase = "bench";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto core = create ? std::move(builder).create() : std::move(builder).open();
  check(core.has_value(), core ? "" : core.error().message());
  return *core;
}

struct Query {
  std::vector<float> vector;
  std::string text;
};

void recall_once(mem::Memory& memory, const char* region, const Query& q) {
  mem::RecallQuery request;
  request.text = q.text;
  request.embedding = q.vector;
  request.k = kK;
  auto hits = memory.recall_query(region, std::move(request), true, true, nullptr, nullptr);
  check(hits.has_value(), hits ? "" : hits.error().message());
  check(hits->size() == kK, "ten hits");
}

// The bytes stored in a persisted sealed segment's chunks.
std::uint64_t stored_segment_bytes(orvanta::DatabaseCore& core, const std::string& tree) {
  auto txn = core.begin_read();
  auto handle = txn->open_table(tree);
  check(handle.has_value(), "segment tree");
  std::uint64_t total = 0;
  for (std::uint32_t index = 1;; ++index) {
    const std::array<std::uint8_t, 4> key = mem::segment_chunk_key(index);
    auto chunk = txn->get(handle->root, key);
    check(chunk.has_value(), "segment chunk");
    if (!*chunk) break;
    total += (*chunk)->size();
  }
  return total;
}

void run_size(std::size_t n, const std::filesystem::path& dir, bool peer) {
  orvanta::bench::RecallDataSet data;
  Rng rng{1000 + n};
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    vectors.push_back(data.near_centroid(rng));
    texts.push_back(data.sentence(rng, 6 + rng.next() % 7));
  }
  std::vector<Query> queries;
  for (std::size_t q = 0; q < kQueries + 1; ++q)
    queries.push_back({data.near_centroid(rng), data.sentence(rng, 2)});

  const std::string path = (dir / fmt::format("sealed{}.db", n)).string();
  auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::EmbeddingMetric::Cosine);
  {
    auto core = open_db(path, true);
    auto memory = mem::Memory::open(core);
    check(memory.has_value(), "memory engine");
    check((*memory)->create_region("plain", embedder).has_value(), "plaintext region");
    check((*memory)->create_encrypted_region("sealed", embedder).has_value(), "sealed region");
    for (const char* region : {"plain", "sealed"}) {
      const auto start = Clock::now();
      for (std::size_t at = 0; at < n; at += kBatch) {
        std::vector<mem::AtomInput> batch;
        for (std::size_t i = at; i < std::min(n, at + kBatch); ++i) {
          mem::AtomInput input;
          input.kind = "fact";
          input.text = texts[i];
          input.embedding = vectors[i];
          batch.push_back(std::move(input));
        }
        auto ids = (*memory)->remember_batch(region, batch);
        check(ids.has_value(), ids ? "" : ids.error().message());
      }
      std::printf("n=%zu: %s region loaded in %.1f s\n", n, region, ms_since(start) / 1000.0);
    }
    check((*memory)->persist_ann_index("plain").has_value(), "persist");
    std::fflush(stdout);
  }

  auto core = open_db(path, false);
  auto opened = mem::Memory::open(core);
  check(opened.has_value(), "memory engine reopened");
  mem::Memory& memory = **opened;
  for (const char* region : {"plain", "sealed"})
    check(memory.attach_existing_region(region, embedder, nullptr, false).has_value(), "attach");

  double rebuilt_cold = 0;
  for (const char* region : {"plain", "sealed"}) {
    auto start = Clock::now();
    recall_once(memory, region, queries[0]);
    const double cold = ms_since(start);
    if (std::strcmp(region, "sealed") == 0) rebuilt_cold = cold;
    for (std::size_t q = 1; q <= kQueries; ++q) recall_once(memory, region, queries[q]);
    std::vector<double> warm;
    for (std::size_t q = 1; q <= kQueries; ++q) {
      start = Clock::now();
      recall_once(memory, region, queries[q]);
      warm.push_back(ms_since(start));
    }
    std::printf("n=%zu: %s recall cold %.1f ms; warm p50 %.2f ms, p99 %.2f ms\n", n, region, cold,
                percentile(warm, 0.5), percentile(warm, 0.99));
  }

  // Unsealing every row alone (the scan part of a rebuild).
  const mem::RegionAttachment sealed = memory.find_attachment("sealed").value();
  {
    auto connection = orvanta::sql::session::Connection::open(core);
    check(connection.has_value(), "connection");
    const auto start = Clock::now();
    auto rows = mem::load_sealed_rows(*connection, *core, sealed.atom_wrap_key->span(),
                                      sealed.atom_table, sealed.region_id, std::nullopt, nullptr);
    check(rows.has_value() && rows->size() == n, "sealed rows");
    std::printf("n=%zu: unsealing every row %.1f ms\n", n, ms_since(start));
  }

  // Persisting the encrypted region's index, then a cold open that loads it.
  const auto persist_start = Clock::now();
  auto manifest = memory.persist_ann_index("sealed");
  check(manifest.has_value(), manifest ? "" : manifest.error().message());
  const double persist_ms = ms_since(persist_start);
  const std::uint64_t segment_bytes = stored_segment_bytes(
      *core, mem::annseg_tree_name(sealed.region_id, sealed.atom_table));
  std::printf("n=%zu: sealed persist_ann_index %.1f ms; segment %.1f MiB in %u chunks\n", n,
              persist_ms, static_cast<double>(segment_bytes) / 1048576.0, manifest->chunk_count);
  opened->reset();
  core.reset();
  core = open_db(path, false);
  auto reopened = mem::Memory::open(core);
  check(reopened.has_value(), "memory engine reopened");
  check((*reopened)->attach_existing_region("sealed", embedder, nullptr, false).has_value(),
        "attach");
  const auto load_start = Clock::now();
  recall_once(**reopened, "sealed", queries[0]);
  const double loaded_cold = ms_since(load_start);
  auto status = (*reopened)->ann_cache_status("sealed");
  check(status.has_value() && status->has_value() && (*status)->loaded, "loaded from the segment");
  std::printf("n=%zu: sealed recall cold by loading the segment %.1f ms (rebuild %.1f ms: %.1fx)\n",
              n, loaded_cold, rebuilt_cold, rebuilt_cold / std::max(loaded_cold, 1e-3));
  std::fflush(stdout);

  if (!peer) return;
  {
    std::ofstream base(dir / "base.f32", std::ios::binary);
    for (const auto& v : vectors)
      base.write(reinterpret_cast<const char*>(v.data()), kDim * sizeof(float));
  }
  const char* source = std::getenv("ORVANTA_SOURCE_DIR");
  const std::string command =
      fmt::format("/usr/bin/python3 {}/bench/mem_sealed_recall_peer.py {} {} {}",
                  source != nullptr ? source : ".", dir.string(), n, kDim);
  check(std::system(command.c_str()) == 0, "peer");
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-sealed-XXXXXX");
  check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  const std::filesystem::path dir = pattern;
  const char* sizes_env = std::getenv("MEM_SEALED_RECALL_BENCH_SIZES");
  const char* peers_env = std::getenv("MEM_SEALED_RECALL_BENCH_PEERS");
  const bool peer = peers_env == nullptr || std::strcmp(peers_env, "0") != 0;
  const std::string sizes = sizes_env != nullptr ? sizes_env : "10000,100000";
  std::printf("recall over encrypted and plaintext regions, k %llu, dim %zu, one thread\n",
              static_cast<unsigned long long>(kK), kDim);
  for (std::size_t at = 0; at < sizes.size();) {
    const std::size_t comma = std::min(sizes.find(',', at), sizes.size());
    run_size(std::stoul(sizes.substr(at, comma - at)), dir, peer);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    at = comma + 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
