// Recursive WITH through a connection: counting to 10,000 with a term that
// only filters and projects the item (evaluated without the query machinery)
// beside SQLite (in memory) running the same statement, and the same count
// with a GROUP BY in the term, which runs every round as a query (reported
// alone: SQLite refuses aggregates in a recursive term).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "bench_database.h"
#include "bench_peer.h"
#include "sql/session/connection.h"

namespace orvanta::sql::session {
namespace {

constexpr const char* kCountDirect =
    "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 10000) SELECT count(*) FROM t";
constexpr const char* kCountGeneral =
    "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 10000 GROUP BY n) "
    "SELECT count(*) FROM t";

void run_orvanta(benchmark::State& state, const char* sql) {
  auto db = bench::memory_database();
  auto connection = Connection::open(db);
  if (!connection) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto result = connection->query(sql);
    if (!result || result->rows.size() != 1 || result->rows[0][0].as_integer() != 10000) {
      state.SkipWithError(result ? "wrong count" : result.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

void run_sqlite(benchmark::State& state, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &query, nullptr);
  for (auto _ : state) {
    std::int64_t count = 0;
    if (sqlite3_step(query) == SQLITE_ROW) count = sqlite3_column_int64(query, 0);
    sqlite3_reset(query);
    benchmark::DoNotOptimize(count);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
}

void BM_CountDirect_Orvanta(benchmark::State& s) { run_orvanta(s, kCountDirect); }
void BM_CountDirect_SQLite(benchmark::State& s) { run_sqlite(s, kCountDirect); }
void BM_CountGeneral_Orvanta(benchmark::State& s) { run_orvanta(s, kCountGeneral); }

BENCHMARK(BM_CountDirect_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountDirect_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountGeneral_Orvanta)->Unit(benchmark::kMillisecond);

void print_ratio(const bench::TimeRecordingReporter& times, const char* what, const std::string& ours,
                 const std::string& peer) {
  const double a = times.time_of(ours);
  const double b = times.time_of(peer);
  if (a <= 0 || b <= 0) return;
  std::printf("%s: orvanta %.2f ms, sqlite %.2f ms, speed orvanta/sqlite %.2fx\n", what, a, b, b / a);
}

}  // namespace
}  // namespace orvanta::sql::session

int main(int argc, char** argv) {
  using namespace orvanta::sql::session;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "count to 10,000, filtering term", "BM_CountDirect_Orvanta", "BM_CountDirect_SQLite");
  benchmark::Shutdown();
  return 0;
}
