// UPDATE and DELETE of one row by primary key through the connection, 100,000
// statements inside one transaction over a table of 100,000 committed rows,
// beside SQLite (in memory, one prepared statement) doing the same in
// alternating batches:
//   UpdateByKey   UPDATE t SET v = v + 1 WHERE id = $1
//   DeleteByKey   DELETE FROM t WHERE id = $1 (every row once)
// Ours runs the compiled plans; the "GeneralRoad" variants run the same
// statements with compiled plans switched off, for the road's own cost. Both
// databases are in memory (ours still encrypts and MACs pages on commit).
// Keys are visited in a fixed scattered order. The counter "ratio" is ours /
// SQLite's time per statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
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

// The committed table of kRows rows on our side.
Result<Connection, SqlError> orvanta_table(bool compiled) {
  auto connection = compiled ? Connection::open(bench::memory_database(32768))
                             : Connection::open(bench::memory_database(32768), general_road_executors());
  if (!connection) return connection;
  ORV_CHECK(connection->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)"));
  ORV_CHECK(connection->execute("BEGIN"));
  std::vector<Value> row{Value::null(), Value::integer(0)};
  for (std::int64_t id = 1; id <= kRows; ++id) {
    row[0] = Value::integer(id);
    ORV_CHECK(connection->execute_params("INSERT INTO t VALUES ($1, $2)", row));
  }
  ORV_CHECK(connection->execute("COMMIT"));
  return connection;
}

// The same table on SQLite's side, with `sql` prepared.
struct SqliteTable {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;

  explicit SqliteTable(const char* sql) {
    sqlite3_open(":memory:", &db);
    bench::sqlite_fill(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)", "INSERT INTO t VALUES (?, 0)", 1,
                       kRows + 1, [](sqlite3_stmt* insert, std::int64_t id) { sqlite3_bind_int64(insert, 1, id); });
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  }
  ~SqliteTable() {
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  bool run(std::int64_t id) {
    sqlite3_bind_int64(statement, 1, id);
    const bool changed = sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db) == 1;
    sqlite3_reset(statement);
    return changed;
  }
};

// Every key once, in batches that alternate between the two databases so
// that both see the same machine load; each side in one transaction.
// Counters: microseconds per statement of each side and their ratio.
void run_side_by_side(benchmark::State& state, const char* ours_sql, const char* sqlite_sql, bool compiled) {
  constexpr std::int64_t kBatch = 250;
  for (auto _ : state) {
    state.PauseTiming();
    auto connection = orvanta_table(compiled);
    SqliteTable peer(sqlite_sql);
    if (!connection || !connection->execute("BEGIN")) {
      state.SkipWithError("set-up failed");
      return;
    }
    sqlite3_exec(peer.db, "BEGIN", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    std::chrono::nanoseconds ours{0};
    std::chrono::nanoseconds theirs{0};
    std::vector<Value> params{Value::null()};
    for (std::int64_t first = 0; first < kRows; first += kBatch) {
      const auto start = std::chrono::steady_clock::now();
      for (std::int64_t i = first; i < first + kBatch; ++i) {
        params[0] = Value::integer(scattered_id(i));
        auto done = connection->execute_params(ours_sql, params);
        const auto* count = done ? done->as_rows_affected() : nullptr;
        if (count == nullptr || count->count != 1) {
          state.SkipWithError(done ? "statement changed no row" : done.error().message().c_str());
          return;
        }
      }
      const auto middle = std::chrono::steady_clock::now();
      for (std::int64_t i = first; i < first + kBatch; ++i) {
        if (!peer.run(scattered_id(i))) {
          state.SkipWithError("sqlite statement changed no row");
          return;
        }
      }
      ours += middle - start;
      theirs += std::chrono::steady_clock::now() - middle;
    }
    if (!connection->execute("COMMIT")) state.SkipWithError("commit failed");
    sqlite3_exec(peer.db, "COMMIT", nullptr, nullptr, nullptr);
    const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / kRows;
    const double theirs_us = std::chrono::duration<double, std::micro>(theirs).count() / kRows;
    state.counters["orvanta_us"] = ours_us;
    state.counters["sqlite_us"] = theirs_us;
    state.counters["ratio"] = ours_us / theirs_us;
  }
}

constexpr const char* kSqliteUpdate = "UPDATE t SET v = v + 1 WHERE id = ?";
constexpr const char* kSqliteDelete = "DELETE FROM t WHERE id = ?";

void BM_UpdateByKey(benchmark::State& state) { run_side_by_side(state, kUpdate, kSqliteUpdate, true); }
void BM_UpdateByKeyGeneralRoad(benchmark::State& state) { run_side_by_side(state, kUpdate, kSqliteUpdate, false); }
void BM_DeleteByKey(benchmark::State& state) { run_side_by_side(state, kDelete, kSqliteDelete, true); }
void BM_DeleteByKeyGeneralRoad(benchmark::State& state) { run_side_by_side(state, kDelete, kSqliteDelete, false); }

BENCHMARK(BM_UpdateByKey)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateByKeyGeneralRoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteByKey)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteByKeyGeneralRoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta::sql::session

BENCHMARK_MAIN();
