// Forgetting, summarising and verifying atoms beside SQLite doing the same
// work, on files in temporary directories. Forget: 10k of 100k sealed atoms
// in one call (one key-store tombstone pass and sync, one uncancelled delete
// batch) against SQLite deleting the same rows and their edge rows in one
// transaction. Summarize: 100k atoms in 50 kinds against SQLite's GROUP BY
// kind. Verify: 10k sealed atoms beside fetch_by_ids of the same ids (both
// open every blob). Ratios are printed after the runs.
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
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/kind_summary.h"
#include "mem/lifecycle/verify.h"
#include "peers/memory_atoms.h"
#include "sql/json/json_text.h"

namespace orvanta::mem {
namespace {

// The edge insert in sqlite_atoms repeats this value as the literal 100000, so the two must change
// together.
constexpr std::int64_t kAtoms = 100000;
// Must divide kAtoms evenly, because forgotten_ids uses the quotient as its step.
constexpr std::int64_t kForgotten = 10000;
constexpr std::int64_t kVerified = 10000;
// 100000 atoms over 50 kinds gives 2000 atoms a kind. The summary query also takes this as its
// limit, so all kinds fit in one page.
constexpr int kKinds = 50;

using orvanta::testing::TempDir;

// The bench atoms, spread over 50 kinds.
const std::vector<AtomInput>& inputs() {
  // Built once, by the first caller, and kept until the program exits. That lifetime is what lets
  // the span in Engine and the SQLITE_STATIC bindings in sqlite_atoms point into it without
  // copying. The callers reach it before their loop or with the timer paused, so its cost is not
  // measured.
  static const std::vector<AtomInput> made = [] {
    std::vector<AtomInput> atoms = bench_driver::memory_atoms(kAtoms);
    // Kinds go round by index: atoms 0 and 50 get kind00, atom 49 gets kind49.
    for (std::size_t i = 0; i < atoms.size(); ++i) atoms[i].kind = fmt::format("kind{:02}", i % kKinds);
    return atoms;
  }();
  return made;
}

// Every tenth id of 1..100000.
std::vector<std::int64_t> forgotten_ids() {
  std::vector<std::int64_t> ids;
  // The step is 100000 / 10000 = 10, giving 10, 20, ... 100000. The last id is included, so the
  // list holds exactly 10000 ids.
  for (std::int64_t id = 10; id <= kAtoms; id += kAtoms / kForgotten) ids.push_back(id);
  return ids;
}

// A store in its own temporary directory, preloaded with the first atoms of inputs(). A null
// memory is the one sign that opening or loading failed, so callers test it before use.
struct Engine {
  explicit Engine(bool encrypted, std::int64_t atoms)
      : memory(bench_driver::memory_engine(dir.file("mem.db"), encrypted)) {
    if (!memory) return;
    // The span views inputs() directly, so atoms must not exceed kAtoms.
    const std::span<const AtomInput> batch(inputs().data(), static_cast<std::size_t>(atoms));
    if (!memory->remember_batch("notes", batch)) memory.reset();
  }

  // Declared before memory on purpose of order: the constructor needs dir to name the database
  // file, and members are destroyed in reverse, so the engine goes before its directory does.
  TempDir dir;
  std::unique_ptr<Memory> memory;
};

// Forgetting uses up the data, so each iteration loads a new store. The ids assume that a new
// store numbers its atoms from 1 in input order.
void BM_Forget_Orvanta(benchmark::State& state) {
  const std::vector<std::int64_t> ids = forgotten_ids();
  for (auto _ : state) {
    // Loading the store is kept off the clock. The inner block ends while the timer is paused
    // again, so destroying the engine and its directory is not timed either.
    state.PauseTiming();
    {
      Engine engine(true, kAtoms);
      if (!engine.memory) return state.SkipWithError("set-up failed");
      state.ResumeTiming();
      auto receipt = engine.memory->forget("notes", ids, false);
      state.PauseTiming();
      if (!receipt) return state.SkipWithError(receipt.error().message().c_str());
      // Guards the measurement: a call that erased fewer than 10000 keys would have timed less
      // work than the SQLite side does.
      if (receipt->erased_count != ids.size()) return state.SkipWithError("not every key erased");
    }
    // The timer must be running again when the iteration ends, since the next one starts by
    // pausing it.
    state.ResumeTiming();
  }
}

// SQLite's side of the forget: the atom rows and a typed edge per atom.
sqlite3* sqlite_atoms(const std::string& path) {
  // The caller owns the returned handle and closes it.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // With synchronous = FULL a commit waits for the data to be synced. The column order of atoms
  // matters, because the insert below gives its values by position.
  sqlite3_exec(db,
               "PRAGMA synchronous = FULL;"
               "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT "
               "NOT NULL, embedding BLOB NOT NULL, payload TEXT NOT NULL, text_content TEXT, "
               "score REAL, confidence REAL, created_at INTEGER, expires_at INTEGER);"
               "CREATE INDEX atoms_rk ON atoms (region_id, kind);"
               "CREATE TABLE edges (src_id INTEGER NOT NULL, dst_id INTEGER NOT NULL, kind TEXT "
               "NOT NULL, PRIMARY KEY (src_id, dst_id, kind));"
               "CREATE INDEX edges_dst ON edges (dst_id);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO atoms VALUES (?1, 1, ?2, ?3, ?4, ?5, 0.5, 1.0, ?6, NULL)",
                     -1, &insert, nullptr);
  // One transaction covers the whole load; otherwise each of the 100000 inserts would commit and
  // sync by itself.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (std::int64_t i = 0; i < kAtoms; ++i) {
    const AtomInput& atom = inputs()[static_cast<std::size_t>(i)];
    std::string payload;
    (void)sql::write_json_text(atom.payload, payload);
    // Ids run from 1 to 100000, so forgotten_ids names rows that exist here.
    sqlite3_bind_int64(insert, 1, i + 1);
    sqlite3_bind_text(insert, 2, atom.kind.data(), static_cast<int>(atom.kind.size()),
                      SQLITE_STATIC);
    // The embedding, like created_at below, is dereferenced untested, so each input must have both
    // set.
    sqlite3_bind_blob(insert, 3, atom.embedding->data(),
                      static_cast<int>(atom.embedding->size() * sizeof(float)), SQLITE_STATIC);
    // SQLITE_TRANSIENT makes SQLite copy the text, because payload dies at the end of this turn
    // while the binding outlasts the reset. The other texts live in inputs() and need no copy.
    sqlite3_bind_text(insert, 4, payload.data(), static_cast<int>(payload.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, atom.text.data(), static_cast<int>(atom.text.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert, 6, *atom.created_at);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // Links each atom to the next, 1 to 2 up to 99999 to 100000, which makes 99999 edges. The COMMIT
  // closes the transaction opened before the loop.
  sqlite3_exec(db,
               "INSERT INTO edges SELECT id, id + 1, 'supports' FROM atoms WHERE id < 100000;"
               "COMMIT",
               nullptr, nullptr, nullptr);
  return db;
}

void BM_Forget_SQLite(benchmark::State& state) {
  std::string ids;
  for (std::int64_t id : forgotten_ids()) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  // The same id list is used three times. Each forgotten id has an edge in and an edge out, except
  // 100000, which has only the edge in, so 19999 edges go with the 10000 atoms.
  const std::string sql = fmt::format(
      "BEGIN; DELETE FROM edges WHERE src_id IN ({0}) OR dst_id IN ({0}); DELETE FROM atoms "
      "WHERE region_id = 1 AND id IN ({0}); COMMIT",
      ids);
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempDir dir;
      sqlite3* db = sqlite_atoms(dir.file("peer.db"));
      state.ResumeTiming();
      // sqlite3_exec compiles and runs all four statements, so parsing the long id lists is timed
      // along with the deletes and the commit.
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      state.PauseTiming();
      sqlite3_close(db);
    }
    state.ResumeTiming();
  }
}

void BM_Summarize_Orvanta(benchmark::State& state) {
  // Summarizing only reads, so one plaintext store, loaded before the loop, serves all iterations.
  Engine engine(false, kAtoms);
  if (!engine.memory) return state.SkipWithError("set-up failed");
  SummaryQuery query;
  query.limit = kKinds;
  for (auto _ : state) {
    auto page = engine.memory->summarize("notes", query);
    // total is compared with the number of atoms, 100000, and not with the 50 kinds in the page.
    if (!page || page->total != static_cast<std::uint64_t>(kAtoms))
      return state.SkipWithError("summary failed");
    benchmark::DoNotOptimize(page);
  }
}

void BM_Summarize_SQLite(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = sqlite_atoms(dir.file("peer.db"));
  sqlite3_stmt* select = nullptr;
  // Every expires_at is NULL in this table, so the expiry test drops no row but is still
  // evaluated.
  sqlite3_prepare_v2(db,
                     "SELECT kind, COUNT(*), MIN(created_at), MAX(created_at), AVG(score), "
                     "AVG(confidence) FROM atoms WHERE region_id = 1 AND created_at > 0 AND "
                     "(expires_at IS NULL OR expires_at > 0) GROUP BY kind",
                     -1, &select, nullptr);
  for (auto _ : state) {
    // Adding up the counts steps through all groups, so the whole aggregation runs in every
    // iteration.
    std::int64_t rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) rows += sqlite3_column_int64(select, 1);
    sqlite3_reset(select);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

std::vector<std::int64_t> verified_ids() {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= kVerified; ++id) ids.push_back(id);
  return ids;
}

// Shared by the verify and fetch benchmarks, so both read the same stored atoms and the load
// happens once, outside their loops. If loading fails, memory stays null and both benchmarks skip.
Engine& sealed_engine() {
  static Engine engine(true, kVerified);
  return engine;
}

void BM_Verify_Sealed(benchmark::State& state) {
  Engine& engine = sealed_engine();
  if (!engine.memory) return state.SkipWithError("set-up failed");
  const std::vector<std::int64_t> ids = verified_ids();
  for (auto _ : state) {
    auto attested = engine.memory->verify("notes", ids);
    if (!attested || attested->front().verdict != AttestationVerdict::Authentic)
      return state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(attested);
  }
}

void BM_FetchByIds_Sealed(benchmark::State& state) {
  Engine& engine = sealed_engine();
  if (!engine.memory) return state.SkipWithError("set-up failed");
  const std::vector<std::int64_t> ids = verified_ids();
  for (auto _ : state) {
    auto fetched = engine.memory->fetch_by_ids("notes", ids);
    if (!fetched) return state.SkipWithError(fetched.error().message().c_str());
    benchmark::DoNotOptimize(fetched);
  }
}

// A fixed count stops the library from repeating the costly paused set-up to gather enough timed
// work. It also adds "/iterations:1" to the reported name, which main has to spell out.
BENCHMARK(BM_Forget_Orvanta)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forget_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summarize_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summarize_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify_Sealed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchByIds_Sealed)->Unit(benchmark::kMillisecond);

// Verify beside fetch_by_ids of the same ids.
void print_verify_ratio(const bench::TimeRecordingReporter& times) {
  const double verify = times.time_of("BM_Verify_Sealed");
  const double fetch = times.time_of("BM_FetchByIds_Sealed");
  // Without two positive times there is no ratio to print, and the division below would be
  // meaningless.
  if (verify <= 0 || fetch <= 0) return;
  std::printf("verify of 10k sealed atoms: verify/fetch_by_ids time %.2fx (target at most 1.2x)\n",
              verify / fetch);
}

}  // namespace
}  // namespace orvanta::mem

int main(int argc, char** argv) {
  using namespace orvanta::mem;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the reported ones exactly, suffix included; the summarize pair has no
  // fixed count and so no suffix.
  orvanta::bench::print_sqlite_ratio(reporter, "forget 10k of 100k sealed atoms",
                                     "BM_Forget_Orvanta/iterations:1",
                                     "BM_Forget_SQLite/iterations:1", 3.0);
  orvanta::bench::print_sqlite_ratio(reporter, "summarize 100k atoms in 50 kinds",
                                     "BM_Summarize_Orvanta", "BM_Summarize_SQLite", 2.0);
  print_verify_ratio(reporter);
  benchmark::Shutdown();
  return 0;
}
