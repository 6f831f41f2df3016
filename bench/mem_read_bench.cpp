// Single-atom reads and edge pages of the memory engine beside SQLite doing
// the same point read and keyset page, on files in temporary directories.
// fetch_one: random ids of 100k atoms in a plaintext and in an encrypted
// region (the encrypted read also checks the atom's key and unseals the
// row; its extra cost per read is printed separately) against SQLite's
// point SELECT by primary key. edge_page: a walk of 10k edges in pages of
// 1024 against SQLite's keyset pages over an edge table joined to its atoms.
// Both engines hold the same rows: SQLite's atoms carry every column of the
// plaintext atom table with the same values (the 384-dim embedding as its
// 1536 float bytes, the payload as its JSON text, timestamps as integers),
// and its edges the same five columns, so each page walk reads rows of the
// same size on both sides. Ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/cpp/io/temp_dir.h"
#include "bench_peer.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "peers/memory_atoms.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

constexpr std::int64_t kAtoms = 100000;
constexpr std::int64_t kEdges = 10000;
constexpr std::uint64_t kPage = 1024;

using orvanta::testing::TempDir;

// The i-th id of a fixed pseudo-random walk over 1..kAtoms.
std::int64_t random_id(std::uint64_t i) {
  return static_cast<std::int64_t>((i * 2654435761u) % static_cast<std::uint64_t>(kAtoms)) + 1;
}

// A region of 100k atoms; the plaintext one also holds edges id -> id + 1
// for the first 10k ids.
struct Engine {
  explicit Engine(bool encrypted)
      : memory(bench_driver::memory_engine(dir.file("mem.db"), encrypted)) {
    if (!memory) return;
    const std::vector<AtomInput> atoms = bench_driver::memory_atoms(kAtoms);
    if (!memory->remember_batch("notes", atoms)) {
      memory.reset();
      return;
    }
    if (!encrypted && !link_first_atoms()) memory.reset();
  }

  bool link_first_atoms() {
    auto connection = sql::session::Connection::open(memory->core_ref());
    if (!connection || !connection->execute("BEGIN")) return false;
    for (std::int64_t id = 1; id <= kEdges; ++id) {
      if (!connection->execute(fmt::format(
              "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'causes', "
              "1.0)",
              id, id + 1)))
        return false;
    }
    return connection->execute("COMMIT").has_value();
  }

  TempDir dir;
  std::unique_ptr<Memory> memory;
};

Engine& engine(bool encrypted) {
  static Engine plain(false);
  static Engine sealed(true);
  return encrypted ? sealed : plain;
}

void fetch_one_loop(benchmark::State& state, bool encrypted) {
  Engine& bench = engine(encrypted);
  if (!bench.memory) return state.SkipWithError("set-up failed");
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto atom = bench.memory->fetch_one("notes", random_id(i++));
    if (!atom || !*atom) return state.SkipWithError("fetch_one failed");
    benchmark::DoNotOptimize(atom);
  }
}

void BM_FetchOne_Plain(benchmark::State& state) { fetch_one_loop(state, false); }
void BM_FetchOne_Sealed(benchmark::State& state) { fetch_one_loop(state, true); }

// SQLite's side: the atom columns fetch_one reads, and the edge table.
struct Peer {
  Peer() {
    sqlite3_open(dir.file("peer.db").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind "
                 "TEXT NOT NULL, embedding BLOB NOT NULL, payload TEXT NOT NULL, text_content "
                 "TEXT, score REAL DEFAULT 0, confidence REAL DEFAULT 1, access_count INTEGER "
                 "DEFAULT 0, immutable INTEGER DEFAULT 0, created_at INTEGER NOT NULL, "
                 "accessed_at INTEGER NOT NULL, expires_at INTEGER);"
                 "CREATE TABLE edges (src_id INTEGER NOT NULL, dst_id INTEGER NOT NULL, kind "
                 "TEXT NOT NULL, weight REAL DEFAULT 1.0, evidence_ref TEXT, PRIMARY KEY (src_id, "
                 "dst_id, kind));",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO atoms VALUES (?1, 1, 'note', ?2, ?3, ?4, 0.5, 1.0, 0, 0, ?5, "
                       "?5, NULL)",
                       -1, &insert, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t i = 0; i < kAtoms; ++i) {
      // The engine's rows are bench_driver::memory_atoms(kAtoms): atom i + 1
      // is memory row i.
      const bench_driver::MemoryRow row = bench_driver::make_memory_row(i);
      sqlite3_bind_int64(insert, 1, i + 1);
      sqlite3_bind_blob(insert, 2, row.vector.data(),
                        static_cast<int>(row.vector.size() * sizeof(float)), SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, row.payload.data(), static_cast<int>(row.payload.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, row.text.data(), static_cast<int>(row.text.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert, 5, 1'700'000'000'000'000 + i);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db,
                 fmt::format("INSERT INTO edges SELECT id, id + 1, 'causes', 1.0, NULL FROM atoms "
                             "WHERE id <= {}; COMMIT",
                             kEdges)
                     .c_str(),
                 nullptr, nullptr, nullptr);
  }
  ~Peer() { sqlite3_close(db); }

  TempDir dir;
  sqlite3* db = nullptr;
};

Peer& peer() {
  static Peer made;
  return made;
}

void BM_FetchOne_SQLite(benchmark::State& state) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(peer().db,
                     "SELECT id, kind, payload, text_content, score, confidence, immutable, "
                     "created_at, expires_at FROM atoms WHERE id = ?1 AND region_id = 1 AND "
                     "(expires_at IS NULL OR expires_at > ?2)",
                     -1, &select, nullptr);
  std::uint64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, random_id(i++));
    sqlite3_bind_int64(select, 2, 1'800'000'000'000'000);
    if (sqlite3_step(select) != SQLITE_ROW) return state.SkipWithError("no row");
    std::size_t bytes = 0;
    for (int column = 0; column < 9; ++column)
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, column));
    benchmark::DoNotOptimize(bytes);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
}

void BM_EdgeWalk_Orvanta(benchmark::State& state) {
  Engine& bench = engine(false);
  if (!bench.memory) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    std::optional<EdgeCursor> cursor;
    std::size_t edges = 0;
    do {
      auto page = bench.memory->edge_page("notes", IdFilter::any(), IdFilter::any(),
                                          std::nullopt, cursor, kPage);
      if (!page) return state.SkipWithError(page.error().message().c_str());
      edges += page->edges.size();
      cursor = page->next;
    } while (cursor);
    if (edges != static_cast<std::size_t>(kEdges)) return state.SkipWithError("edges missing");
  }
}

void BM_EdgeWalk_SQLite(benchmark::State& state) {
  sqlite3_stmt* page = nullptr;
  sqlite3_prepare_v2(
      peer().db,
      "SELECT e.src_id, e.dst_id, e.kind, e.weight, e.evidence_ref FROM edges e JOIN atoms s ON "
      "s.id "
      "= e.src_id JOIN atoms d ON d.id = e.dst_id WHERE s.region_id = 1 AND d.region_id = 1 AND "
      "(s.expires_at IS NULL OR s.expires_at > ?4) AND (d.expires_at IS NULL OR d.expires_at > "
      "?4) AND (e.src_id > ?1 OR (e.src_id = ?1 AND e.dst_id > ?2) OR (e.src_id = ?1 AND "
      "e.dst_id = ?2 AND e.kind > ?3)) ORDER BY e.src_id, e.dst_id, e.kind LIMIT ?5",
      -1, &page, nullptr);
  for (auto _ : state) {
    std::int64_t src = 0;
    std::int64_t dst = 0;
    std::string kind;
    std::size_t edges = 0;
    while (true) {
      sqlite3_bind_int64(page, 1, src);
      sqlite3_bind_int64(page, 2, dst);
      sqlite3_bind_text(page, 3, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(page, 4, 1'800'000'000'000'000);
      sqlite3_bind_int64(page, 5, static_cast<std::int64_t>(kPage) + 1);
      std::size_t rows = 0;
      while (sqlite3_step(page) == SQLITE_ROW && rows < kPage) {
        ++rows;
        src = sqlite3_column_int64(page, 0);
        dst = sqlite3_column_int64(page, 1);
        kind = reinterpret_cast<const char*>(sqlite3_column_text(page, 2));
      }
      sqlite3_reset(page);
      edges += rows;
      if (rows < kPage) break;
    }
    if (edges != static_cast<std::size_t>(kEdges)) return state.SkipWithError("edges missing");
  }
  sqlite3_finalize(page);
}

BENCHMARK(BM_FetchOne_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchOne_Sealed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchOne_SQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EdgeWalk_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeWalk_SQLite)->Unit(benchmark::kMillisecond);

// What the encrypted read adds to the plaintext one: the key check and the
// unseal.
void print_unseal_cost(const bench::TimeRecordingReporter& times) {
  const double plain = times.time_of("BM_FetchOne_Plain");
  const double sealed = times.time_of("BM_FetchOne_Sealed");
  if (plain <= 0 || sealed <= 0) return;
  std::printf("fetch_one encrypted: %.2f us per read, of which key check and unseal %.2f us\n",
              sealed, sealed - plain);
}

}  // namespace
}  // namespace orvanta::mem

int main(int argc, char** argv) {
  using namespace orvanta::mem;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  orvanta::bench::print_sqlite_ratio(reporter, "fetch_one of 100k plaintext atoms",
                                     "BM_FetchOne_Plain", "BM_FetchOne_SQLite", 3.0);
  orvanta::bench::print_sqlite_ratio(reporter, "edge_page walk of 10k edges (page 1024)",
                                     "BM_EdgeWalk_Orvanta", "BM_EdgeWalk_SQLite", 3.0);
  print_unseal_cost(reporter);
  benchmark::Shutdown();
  return 0;
}
