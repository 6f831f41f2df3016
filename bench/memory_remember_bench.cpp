// Remembering and fetching atoms beside SQLite doing the same rows, both on
// files in one temporary directory: a batch of 100k plaintext and encrypted
// atoms (vectors supplied) against one SQLite transaction inserting the same
// rows (vector as BLOB, payload as TEXT, an index on (region_id, kind)); one
// atom with its commit against INSERT + COMMIT with synchronous=FULL; and
// fetch_by_ids of 1000 random ids against SELECT ... WHERE id IN (...).
// Ratios and bytes per atom on disk are printed after the runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "../tests/cpp/io/temp_dir.h"
#include "bench_peer.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/mock_models.h"
#include "peers/memory_atoms.h"

namespace orvanta::mem {
namespace {

// Both sides draw their rows from one cached set of atoms, so Orvanta and SQLite store the same
// content. The batch benchmarks build a fresh database for each iteration with the clock stopped,
// time the load alone, and record the directory's size per atom in globals. The single-atom and
// fetch benchmarks set up one database ahead of their loop and reuse it. When the runs are over,
// main pairs the times by benchmark name and prints the ratios and the sizes.
constexpr std::int64_t kBatchAtoms = 100000;
constexpr std::size_t kFetchIds = 1000;

using orvanta::testing::TempDir;

// Atoms are made on the first request and made again only when a larger count is asked for. The
// result may hold more than count: after a request for 100000, a request for 1000 returns the full
// set, so callers that need an exact number must cut it themselves. A larger request replaces the
// elements, so no span into them may be kept across calls.
const std::vector<AtomInput>& inputs(std::int64_t count) {
  static std::vector<AtomInput> made;
  if (static_cast<std::int64_t>(made.size()) < count) made = bench_driver::memory_atoms(count);
  return made;
}

// A memory engine in a directory of its own.
struct Engine {
  // The initializer uses dir, so dir has to be declared before memory. The same order makes the
  // engine go away before its directory does.
  explicit Engine(bool encrypted)
      : memory(bench_driver::memory_engine(dir.file("mem.db"), encrypted)) {}

  TempDir dir;
  std::unique_ptr<Memory> memory;
};

// Each is overwritten per iteration and stays 0 if its benchmark did not run; main reads them at
// the end.
double g_bytes_plain = 0;
double g_bytes_sealed = 0;
double g_bytes_sqlite = 0;

// The inner block ends while the clock is stopped, so neither creating the engine nor removing its
// directory is timed. Only the remember_batch call on the engine runs between resume and pause.
void remember_batch(benchmark::State& state, bool encrypted, double& bytes_per_atom) {
  const std::vector<AtomInput>& atoms = inputs(state.range(0));
  // The shared set may be longer than the argument, so the span limits the batch to the first
  // range(0) atoms.
  const std::span<const AtomInput> batch(atoms.data(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    {
      Engine engine(encrypted);
      if (!engine.memory) return state.SkipWithError("set-up failed");
      state.ResumeTiming();
      auto ids = engine.memory->remember_batch("notes", batch);
      state.PauseTiming();
      if (!ids) return state.SkipWithError(ids.error().message().c_str());
      // The engine is closed before the directory is measured, so the size is that of the files it
      // leaves behind. For example, 40000000 bytes for 100000 atoms would be 400 per atom.
      engine.memory.reset();
      bytes_per_atom = static_cast<double>(bench_driver::directory_bytes(engine.dir.file(""))) /
                       static_cast<double>(batch.size());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RememberBatch_Plain(benchmark::State& state) {
  remember_batch(state, false, g_bytes_plain);
}
void BM_RememberBatch_Encrypted(benchmark::State& state) {
  remember_batch(state, true, g_bytes_sealed);
}

// SQLite's side: the same columns, the vector as a BLOB, the payload as TEXT.
sqlite3* sqlite_atoms(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The index is created ahead of the rows, so each insert pays for keeping it up to date, and
  // synchronous = FULL makes each commit wait for the disk.
  sqlite3_exec(
      db,
      "PRAGMA synchronous = FULL;"
      "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT "
      "NOT NULL, embedding BLOB NOT NULL, payload TEXT NOT NULL, text_content TEXT, score "
      "REAL, confidence REAL, access_count INTEGER, immutable INTEGER, created_at INTEGER, "
      "accessed_at INTEGER, expires_at INTEGER);"
      "CREATE INDEX atoms_rk ON atoms (region_id, kind);",
      nullptr, nullptr, nullptr);
  return db;
}

// The atom must have both its embedding and created_at set, as they are dereferenced unchecked.
// Without an open transaction the step commits the row by itself; after a BEGIN it joins that
// transaction. Writing the payload as JSON text counts towards SQLite's time.
void sqlite_insert(sqlite3_stmt* insert, std::int64_t id, const AtomInput& atom) {
  const std::vector<float>& vector = *atom.embedding;
  std::string payload;
  (void)sql::write_json_text(atom.payload, payload);
  sqlite3_bind_int64(insert, 1, id);
  sqlite3_bind_text(insert, 2, atom.kind.data(), static_cast<int>(atom.kind.size()), SQLITE_STATIC);
  sqlite3_bind_blob(insert, 3, vector.data(), static_cast<int>(vector.size() * sizeof(float)),
                    SQLITE_STATIC);
  // Bindings outlive sqlite3_reset, while payload is a local string that ends with this call, so
  // SQLite is told to take its own copy. The other values point into the atom, which lives through
  // the step.
  sqlite3_bind_text(insert, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 5, atom.text.data(), static_cast<int>(atom.text.size()), SQLITE_STATIC);
  sqlite3_bind_int64(insert, 6, *atom.created_at);
  sqlite3_step(insert);
  sqlite3_reset(insert);
}

// Columns that are not bound get fixed values: region 1, score 0.5, confidence 1.0 and no expiry.
// ?6 is used twice, so accessed_at starts equal to created_at.
constexpr const char* kSqliteInsert =
    "INSERT INTO atoms VALUES (?1, 1, ?2, ?3, ?4, ?5, 0.5, 1.0, 0, 0, ?6, ?6, NULL)";

void BM_RememberBatch_SQLite(benchmark::State& state) {
  const std::vector<AtomInput>& atoms = inputs(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempDir dir;
      sqlite3* db = sqlite_atoms(dir.file("peer.db"));
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db, kSqliteInsert, -1, &insert, nullptr);
      // Creating the schema and preparing the statement stay outside the time, which runs from
      // BEGIN to the end of COMMIT.
      state.ResumeTiming();
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (std::int64_t i = 0; i < state.range(0); ++i)
        sqlite_insert(insert, i + 1, atoms[static_cast<std::size_t>(i)]);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      state.PauseTiming();
      // Finalizing comes before closing, and both before the directory is measured and removed, as
      // on the engine's side.
      sqlite3_finalize(insert);
      sqlite3_close(db);
      g_bytes_sqlite = static_cast<double>(bench_driver::directory_bytes(dir.file(""))) /
                       static_cast<double>(state.range(0));
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The engine is created once per run and keeps growing, so later calls write to a larger table
// than the first ones. The inputs repeat once they are used up.
void remember_one(benchmark::State& state, bool encrypted) {
  Engine engine(encrypted);
  if (!engine.memory) return state.SkipWithError("set-up failed");
  const std::vector<AtomInput>& atoms = inputs(1000);
  std::size_t next = 0;
  for (auto _ : state) {
    auto id = engine.memory->remember("notes", atoms[next++ % atoms.size()]);
    if (!id) return state.SkipWithError(id.error().message().c_str());
  }
}

void BM_RememberOne_Plain(benchmark::State& state) { remember_one(state, false); }
void BM_RememberOne_Encrypted(benchmark::State& state) { remember_one(state, true); }

void BM_RememberOne_SQLite(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = sqlite_atoms(dir.file("peer.db"));
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kSqliteInsert, -1, &insert, nullptr);
  const std::vector<AtomInput>& atoms = inputs(1000);
  std::int64_t next = 0;
  for (auto _ : state) {
    // No BEGIN surrounds the insert, so each one is a transaction of its own with its own synced
    // commit. The id keeps rising while the atoms wrap round: with 1000 inputs, the 1001st pass
    // stores atom 0 again under id 1001.
    sqlite_insert(insert, next + 1, atoms[static_cast<std::size_t>(next) % atoms.size()]);
    ++next;
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// 1000 distinct ids among 1..atoms, in random order.
std::vector<std::int64_t> random_ids(std::int64_t atoms, std::uint64_t seed) {
  std::vector<std::int64_t> all(static_cast<std::size_t>(atoms));
  std::iota(all.begin(), all.end(), 1);
  // Adding 1 keeps a seed of 0 from giving a zero state, which the xorshift steps below could
  // never leave.
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < kFetchIds; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Place i takes its id from those not yet drawn: with 100000 ids, place 0 picks from indexes 0
    // to 99999 and place 999 from 999 to 99999.
    std::swap(all[i], all[i + s % (all.size() - i)]);
  }
  all.resize(kFetchIds);
  return all;
}

void BM_FetchByIds_Orvanta(benchmark::State& state) {
  Engine engine(false);
  if (!engine.memory) return state.SkipWithError("set-up failed");
  const std::vector<AtomInput>& atoms = inputs(kBatchAtoms);
  if (!engine.memory->remember_batch("notes", atoms)) return state.SkipWithError("load failed");
  // Both fetch benchmarks count their seeds up from 1, so the nth pass of a run asks for the same
  // ids on either side.
  std::uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::int64_t> ids = random_ids(kBatchAtoms, seed++);
    state.ResumeTiming();
    auto fetched = engine.memory->fetch_by_ids("notes", ids);
    if (!fetched) return state.SkipWithError(fetched.error().message().c_str());
    benchmark::DoNotOptimize(fetched);
  }
}

void BM_FetchByIds_SQLite(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = sqlite_atoms(dir.file("peer.db"));
  const std::vector<AtomInput>& atoms = inputs(kBatchAtoms);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kSqliteInsert, -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (std::int64_t i = 0; i < kBatchAtoms; ++i)
    sqlite_insert(insert, i + 1, atoms[static_cast<std::size_t>(i)]);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // The insert statement is finalized here, as the connection stays open for the selects.
  sqlite3_finalize(insert);
  std::uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::int64_t> ids = random_ids(kBatchAtoms, seed++);
    // The list of ids differs in each pass, so the statement is built anew. Building the text is
    // not timed, but preparing it is, since SQLite has to parse the list to answer the query.
    std::string sql =
        "SELECT id, kind, payload, text_content, score, confidence, immutable, created_at, "
        "expires_at FROM atoms WHERE region_id = 1 AND id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += (i ? "," : "") + std::to_string(ids[i]);
    sql += ")";
    state.ResumeTiming();
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr);
    std::size_t bytes = 0;
    // Columns 2 and 3 are payload and text_content; adding up their lengths makes the loop touch
    // the two text values of each row.
    while (sqlite3_step(select) == SQLITE_ROW)
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, 2) +
                                        sqlite3_column_bytes(select, 3));
    sqlite3_finalize(select);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_close(db);
}

// The argument and the iteration count both end up in the reported name, giving the suffix
// /100000/iterations:1 that main appends. One iteration is one whole load of 100000 atoms.
BENCHMARK(BM_RememberBatch_Plain)->Arg(kBatchAtoms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RememberBatch_Encrypted)
    ->Arg(kBatchAtoms)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RememberBatch_SQLite)->Arg(kBatchAtoms)->Iterations(1)->Unit(benchmark::kMillisecond);
// With no fixed count the library picks the number of iterations, and the reported name is the
// bare function name.
BENCHMARK(BM_RememberOne_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RememberOne_Encrypted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RememberOne_SQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchByIds_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchByIds_SQLite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanta::mem

int main(int argc, char** argv) {
  using namespace orvanta::mem;
  using orvanta::bench::print_sqlite_ratio;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // This must match the Arg and Iterations values of the batch registrations, or the lookups by
  // name find no run.
  const std::string batch = "/100000/iterations:1";
  print_sqlite_ratio(reporter, "remember_batch of 100k plaintext atoms",
                     "BM_RememberBatch_Plain" + batch, "BM_RememberBatch_SQLite" + batch, 2.0);
  print_sqlite_ratio(reporter, "remember_batch of 100k encrypted atoms",
                     "BM_RememberBatch_Encrypted" + batch, "BM_RememberBatch_SQLite" + batch, 2.5);
  print_sqlite_ratio(reporter, "remember + commit, plaintext", "BM_RememberOne_Plain",
                     "BM_RememberOne_SQLite", 1.5);
  print_sqlite_ratio(reporter, "remember + commit, encrypted", "BM_RememberOne_Encrypted",
                     "BM_RememberOne_SQLite", 2.5);
  print_sqlite_ratio(reporter, "fetch_by_ids of 1000 random ids", "BM_FetchByIds_Orvanta",
                     "BM_FetchByIds_SQLite", 2.0);
  // The sizes are printed only if SQLite's batch ran, as that is the figure the other two are read
  // against.
  if (g_bytes_sqlite > 0)
    std::printf(
        "bytes per atom on disk: plaintext %.0f, encrypted %.0f (database file and atom key "
        "store), sqlite %.0f\n",
        g_bytes_plain, g_bytes_sealed, g_bytes_sqlite);
  benchmark::Shutdown();
  return 0;
}
