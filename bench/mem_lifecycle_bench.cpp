// Memory lifecycle writes beside SQLite doing the equivalent work, on files
// in temporary directories (384-dimension plaintext region, vectors
// supplied). Keyed batch: 1,000 new entries in one commit, and the same
// 1,000 replayed (one read-only transaction, no embedding), against SQLite's
// INSERT OR IGNORE of 1,000 rows in one transaction. LRU eviction of half of
// 100k atoms against SQLite's ordered DELETE of the same half. Ratios are
// printed after the runs.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cpp/io/temp_dir.h"
#include "bench_peer.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/engine.h"
#include "mem/lifecycle/eviction.h"
#include "peers/memory_atoms.h"
#include "sql/json/json_text.h"

namespace orvanta::mem {
namespace {

constexpr std::int64_t kBatch = 1000;
constexpr std::int64_t kEvictAtoms = 100000;

using orvanta::testing::TempDir;

const std::vector<AtomInput>& inputs() {
  static const std::vector<AtomInput> made = bench_driver::memory_atoms(kEvictAtoms);
  return made;
}

const std::vector<KeyedAtom>& keyed_entries() {
  static const std::vector<KeyedAtom> made = [] {
    std::vector<KeyedAtom> entries;
    for (AtomInput& atom : bench_driver::memory_atoms(kBatch))
      entries.push_back({std::move(atom), fmt::format("key-{}", entries.size())});
    return entries;
  }();
  return made;
}

struct Engine {
  Engine() : memory(bench_driver::memory_engine(dir.file("mem.db"), false)) {}
  TempDir dir;
  std::unique_ptr<Memory> memory;
};

void BM_KeyedBatchInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Engine engine;
      if (!engine.memory) return state.SkipWithError("set-up failed");
      state.ResumeTiming();
      auto stored = engine.memory->remember_if_absent_keyed_batch("notes", keyed_entries());
      state.PauseTiming();
      if (!stored || !stored->back().inserted) return state.SkipWithError("insert failed");
    }
    state.ResumeTiming();
  }
}

void BM_KeyedBatchReplay(benchmark::State& state) {
  Engine engine;
  if (!engine.memory || !engine.memory->remember_if_absent_keyed_batch("notes", keyed_entries()))
    return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    auto replayed = engine.memory->remember_if_absent_keyed_batch("notes", keyed_entries());
    if (!replayed || replayed->back().inserted) return state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(replayed);
  }
}

void BM_InsertOrIgnore_SQLite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempDir dir;
      sqlite3* db = nullptr;
      sqlite3_open(dir.file("peer.db").c_str(), &db);
      sqlite3_exec(db,
                   "PRAGMA synchronous = FULL;"
                   "CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, embedding "
                   "BLOB NOT NULL, payload TEXT NOT NULL, text_content TEXT, score REAL, "
                   "created_at INTEGER);"
                   "CREATE TABLE idempotency (kind TEXT NOT NULL, key TEXT NOT NULL, atom_id "
                   "INTEGER NOT NULL, PRIMARY KEY (kind, key));",
                   nullptr, nullptr, nullptr);
      state.ResumeTiming();
      sqlite3_stmt* atom = nullptr;
      sqlite3_stmt* key = nullptr;
      sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO atoms VALUES (?1, ?2, ?3, ?4, ?5, 0.5, ?6)",
                         -1, &atom, nullptr);
      sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO idempotency VALUES (?1, ?2, ?3)", -1, &key,
                         nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (std::int64_t i = 0; i < kBatch; ++i) {
        const KeyedAtom& entry = keyed_entries()[static_cast<std::size_t>(i)];
        std::string payload;
        (void)sql::write_json_text(entry.atom.payload, payload);
        sqlite3_bind_int64(atom, 1, i + 1);
        sqlite3_bind_text(atom, 2, entry.atom.kind.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(atom, 3, entry.atom.embedding->data(),
                          static_cast<int>(entry.atom.embedding->size() * sizeof(float)),
                          SQLITE_STATIC);
        sqlite3_bind_text(atom, 4, payload.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(atom, 5, entry.atom.text.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(atom, 6, *entry.atom.created_at);
        sqlite3_step(atom);
        sqlite3_reset(atom);
        sqlite3_bind_text(key, 1, entry.atom.kind.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(key, 2, entry.key.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(key, 3, i + 1);
        sqlite3_step(key);
        sqlite3_reset(key);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_finalize(atom);
      sqlite3_finalize(key);
      state.PauseTiming();
      sqlite3_close(db);
    }
    state.ResumeTiming();
  }
}

void BM_LruEvict(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Engine engine;
      if (!engine.memory || !engine.memory->remember_batch("notes", inputs()))
        return state.SkipWithError("set-up failed");
      state.ResumeTiming();
      auto evicted = engine.memory->evict("notes", EvictionPolicy{EvictionPolicy::Lru{0.5f}});
      state.PauseTiming();
      if (!evicted || *evicted != kEvictAtoms / 2) return state.SkipWithError("evict failed");
    }
    state.ResumeTiming();
  }
}

void BM_OrderedDelete_SQLite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempDir dir;
      sqlite3* db = nullptr;
      sqlite3_open(dir.file("peer.db").c_str(), &db);
      bench::sqlite_fill(
          db,
          "PRAGMA synchronous = FULL;"
          "CREATE TABLE atoms (id INTEGER PRIMARY KEY, embedding BLOB NOT NULL, text_content "
          "TEXT, accessed_at INTEGER, access_count INTEGER, immutable INTEGER);"
          "CREATE TABLE edges (src_id INTEGER NOT NULL, dst_id INTEGER NOT NULL, kind TEXT NOT "
          "NULL, PRIMARY KEY (src_id, dst_id, kind));"
          "CREATE INDEX edges_dst ON edges (dst_id);",
          "INSERT INTO atoms VALUES (?1, ?2, ?3, ?4, 0, 0)", 0, kEvictAtoms,
          [](sqlite3_stmt* insert, std::int64_t i) {
            const AtomInput& atom = inputs()[static_cast<std::size_t>(i)];
            sqlite3_bind_int64(insert, 1, i + 1);
            sqlite3_bind_blob(insert, 2, atom.embedding->data(),
                              static_cast<int>(atom.embedding->size() * sizeof(float)),
                              SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, atom.text.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 4, *atom.created_at);
          });
      state.ResumeTiming();
      sqlite3_exec(db,
                   "BEGIN; CREATE TEMP TABLE gone AS SELECT id FROM atoms WHERE immutable = 0 "
                   "ORDER BY accessed_at, access_count, id LIMIT 50000; DELETE FROM edges WHERE "
                   "src_id IN gone OR dst_id IN gone; DELETE FROM atoms WHERE id IN gone; COMMIT",
                   nullptr, nullptr, nullptr);
      state.PauseTiming();
      sqlite3_close(db);
    }
    state.ResumeTiming();
  }
}

BENCHMARK(BM_KeyedBatchInsert)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyedBatchReplay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertOrIgnore_SQLite)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LruEvict)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedDelete_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_replay_ratio(const bench::TimeRecordingReporter& times) {
  const double insert = times.time_of("BM_KeyedBatchInsert/iterations:5");
  const double replay = times.time_of("BM_KeyedBatchReplay");
  if (insert <= 0 || replay <= 0) return;
  std::printf("keyed batch of 1,000: insert/replay time %.2fx (target at least 5x)\n",
              insert / replay);
}

}  // namespace
}  // namespace orvanta::mem

int main(int argc, char** argv) {
  using namespace orvanta::mem;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_replay_ratio(reporter);
  orvanta::bench::print_sqlite_ratio(reporter, "keyed batch of 1,000 new entries (plaintext)",
                                     "BM_KeyedBatchInsert/iterations:5",
                                     "BM_InsertOrIgnore_SQLite/iterations:5", 3.0);
  orvanta::bench::print_sqlite_ratio(reporter, "lru eviction of half of 100k atoms",
                                     "BM_LruEvict/iterations:1",
                                     "BM_OrderedDelete_SQLite/iterations:1", 0.0);
  benchmark::Shutdown();
  return 0;
}
