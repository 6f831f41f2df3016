// UPDATE and DELETE of one row by primary key through the connection, 100,000
// statements inside one transaction over a table of 100,000 committed rows,
// beside SQLite (in memory, one prepared statement) doing the same:
//   UpdateByKey   UPDATE t SET v = v + 1 WHERE id = $1
//   DeleteByKey   DELETE FROM t WHERE id = $1 (every row once)
// Ours runs the compiled plans; the "General" variants run the same
// statements with compiled plans switched off, for the road's own cost. Both
// databases are in memory (ours still encrypts and MACs pages on commit).
// Keys are visited in a fixed scattered order. The ratios printed at the end
// are ours / SQLite's time per statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_database.h"
#include "bench_peer.h"
#include "sql/session/connection.h"
#include "sql/session/executors.h"

namespace orvanta::sql::session {
namespace {

constexpr std::int64_t kRows = 100000;
constexpr const char* kUpdate = "UPDATE t SET v = v + 1 WHERE id = $1";
constexpr const char* kDelete = "DELETE FROM t WHERE id = $1";

std::int64_t scattered_id(std::int64_t i) { return (i * 7919) % kRows + 1; }

void run_orvanta(benchmark::State& state, const char* sql, bool compiled) {
  auto db = bench::memory_database(32768);
  auto connection = compiled ? Connection::open(db) : Connection::open(db, general_road_executors());
  if (!connection || !connection->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)") ||
      !connection->execute("BEGIN")) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<Value> row{Value::null(), Value::integer(0)};
  for (std::int64_t id = 1; id <= kRows; ++id) {
    row[0] = Value::integer(id);
    if (!connection->execute_params("INSERT INTO t VALUES ($1, $2)", row)) {
      state.SkipWithError("set-up insert failed");
      return;
    }
  }
  if (!connection->execute("COMMIT") || !connection->execute("BEGIN")) {
    state.SkipWithError("set-up commit failed");
    return;
  }
  std::int64_t i = 0;
  std::vector<Value> params{Value::null()};
  for (auto _ : state) {
    params[0] = Value::integer(scattered_id(i++));
    auto done = connection->execute_params(sql, params);
    const auto* count = done ? done->as_rows_affected() : nullptr;
    if (count == nullptr || count->count != 1) {
      state.SkipWithError(done ? "statement changed no row" : done.error().message().c_str());
      break;
    }
  }
  if (!connection->execute("COMMIT")) state.SkipWithError("commit failed");
  state.SetItemsProcessed(state.iterations());
}

void run_sqlite(benchmark::State& state, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, 0)", -1, &insert, nullptr);
  for (std::int64_t id = 1; id <= kRows; ++id) {
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(statement, 1, scattered_id(i++));
    if (sqlite3_step(statement) != SQLITE_DONE || sqlite3_changes(db) != 1) {
      state.SkipWithError("sqlite statement changed no row");
    }
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

constexpr const char* kSqliteUpdate = "UPDATE t SET v = v + 1 WHERE id = ?";
constexpr const char* kSqliteDelete = "DELETE FROM t WHERE id = ?";

void BM_UpdateByKey_Orvanta(benchmark::State& state) { run_orvanta(state, kUpdate, true); }
void BM_UpdateByKey_General(benchmark::State& state) { run_orvanta(state, kUpdate, false); }
void BM_UpdateByKey_SQLite(benchmark::State& state) { run_sqlite(state, kSqliteUpdate); }
void BM_DeleteByKey_Orvanta(benchmark::State& state) { run_orvanta(state, kDelete, true); }
void BM_DeleteByKey_General(benchmark::State& state) { run_orvanta(state, kDelete, false); }
void BM_DeleteByKey_SQLite(benchmark::State& state) { run_sqlite(state, kSqliteDelete); }

// Every statement of one run inside one transaction: a fixed count, not one
// the library picks (a DELETE run visits each row once).
BENCHMARK(BM_UpdateByKey_Orvanta)->Iterations(kRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateByKey_General)->Iterations(kRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateByKey_SQLite)->Iterations(kRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeleteByKey_Orvanta)->Iterations(kRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeleteByKey_General)->Iterations(kRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeleteByKey_SQLite)->Iterations(kRows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanta::sql::session

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Fixed-iteration runs are reported under "<name>/iterations:<count>".
  const std::string suffix = "/iterations:" + std::to_string(orvanta::sql::session::kRows);
  for (const char* name : {"BM_UpdateByKey", "BM_DeleteByKey"}) {
    const double peer = reporter.time_of(std::string(name) + "_SQLite" + suffix);
    for (const char* road : {"_Orvanta", "_General"}) {
      const double ours = reporter.time_of(std::string(name) + road + suffix);
      if (ours > 0 && peer > 0) {
        std::printf("%s%s: orvanta %.2f us/statement (%.0f/s), sqlite %.2f us/statement (%.0f/s), "
                    "ratio orvanta/sqlite time %.2f\n",
                    name, road, ours, 1e6 / ours, peer, 1e6 / peer, ours / peer);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
