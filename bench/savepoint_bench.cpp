// Savepoints around single-row INSERTs inside one open transaction, beside
// SQLite (in memory, prepared statements) running the same statements:
//   SavepointRelease   SAVEPOINT s; INSERT; RELEASE s
//   SavepointRollback  SAVEPOINT s; INSERT; ROLLBACK TO s; RELEASE s
// A savepoint is taken lazily (at the INSERT), so the first form measures
// the restore point's cost and the second adds the return to it. The ratio
// printed at the end is ours / SQLite's time per iteration.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_database.h"
#include "bench_peer.h"
#include "sql/session/connection.h"

namespace orvanta::sql::session {
namespace {


// Each engine has one runner that sets up a fresh database, opens an outer transaction and times
// the savepoint sequence, with a flag choosing whether the insert is undone. The benchmark
// functions only bind an engine to a flag value. A fresh table per call lets ids restart at 1
// without colliding with an earlier call. Without the rollback, rows pile up in the open
// transaction until the final commit; with it, the table is empty again after each iteration. main
// pairs the recorded times by name and prints their ratio.
void run_orvanta(benchmark::State& state, bool roll_back) {
  auto db = bench::memory_database();
  auto connection = Connection::open(db);
  if (!connection || !connection->execute("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)") ||
      !connection->execute("BEGIN")) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::int64_t id = 0;
  std::vector<Value> params{Value::null(), Value::text("a short name")};
  for (auto _ : state) {
    // Every iteration takes a new key, so inserts that were kept never conflict; the null set
    // above is only a placeholder for this slot.
    params[0] = Value::integer(++id);
    bool ok = connection->execute("SAVEPOINT s").has_value();
    ok = ok && connection->execute_params("INSERT INTO t VALUES ($1, $2)", params).has_value();
    if (roll_back) ok = ok && connection->execute("ROLLBACK TO s").has_value();
    // ROLLBACK TO undoes the work but leaves the savepoint in place, so the release is needed in
    // both forms; otherwise savepoints would stack up with every iteration.
    ok = ok && connection->execute("RELEASE s").has_value();
    if (!ok) {
      state.SkipWithError("statement failed");
      break;
    }
  }
  (void)connection->execute("COMMIT");
  state.SetItemsProcessed(state.iterations());
}

void run_sqlite(benchmark::State& state, bool roll_back) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", nullptr, nullptr, nullptr);
  // Inside this transaction RELEASE only folds the savepoint into its parent. Without it,
  // SAVEPOINT would open a transaction itself and each RELEASE would commit.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* savepoint = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* rollback_to = nullptr;
  sqlite3_stmt* release = nullptr;
  sqlite3_prepare_v2(db, "SAVEPOINT s", -1, &savepoint, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "ROLLBACK TO s", -1, &rollback_to, nullptr);
  sqlite3_prepare_v2(db, "RELEASE s", -1, &release, nullptr);
  // None of these statements returns rows, so SQLITE_DONE is the one success result. The reset
  // runs after a failure too and readies the statement for its next binding and run.
  const auto step = [&](sqlite3_stmt* stmt) {
    const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return ok;
  };
  std::int64_t id = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(insert, 1, ++id);
    // The literal lives as long as the program, so SQLite may keep the pointer without copying; -1
    // makes it read up to the terminating zero.
    sqlite3_bind_text(insert, 2, "a short name", -1, SQLITE_STATIC);
    bool ok = step(savepoint) && step(insert);
    if (roll_back) ok = ok && step(rollback_to);
    ok = ok && step(release);
    if (!ok) {
      state.SkipWithError("sqlite statement failed");
      break;
    }
  }
  // Statements are finalized ahead of the close, which would otherwise be refused while any of
  // them exists.
  for (sqlite3_stmt* stmt : {savepoint, insert, rollback_to, release}) sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_SavepointRelease_Orvanta(benchmark::State& state) { run_orvanta(state, false); }
void BM_SavepointRelease_SQLite(benchmark::State& state) { run_sqlite(state, false); }
void BM_SavepointRollback_Orvanta(benchmark::State& state) { run_orvanta(state, true); }
void BM_SavepointRollback_SQLite(benchmark::State& state) { run_sqlite(state, true); }

// main labels the recorded times as microseconds, so the unit here and that label have to change
// together.
BENCHMARK(BM_SavepointRelease_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SavepointRelease_SQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SavepointRollback_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SavepointRollback_SQLite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanta::sql::session

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_SavepointRelease", "BM_SavepointRollback"}) {
    // The lookup key is rebuilt from a prefix and an engine suffix, so it must match the
    // registered function names exactly.
    const double ours = reporter.time_of(std::string(name) + "_Orvanta");
    const double peer = reporter.time_of(std::string(name) + "_SQLite");
    // A pair is printed only if both times are positive, which also rules out a division by zero.
    // This ratio compares times, so lower is better for our side: 6 us against 3 us prints 2.00.
    if (ours > 0 && peer > 0) {
      std::printf("%s: orvanta %.2f us/iteration, sqlite %.2f us/iteration, ratio orvanta/sqlite %.2f\n", name,
                  ours, peer, ours / peer);
    }
  }
  benchmark::Shutdown();
  return 0;
}
