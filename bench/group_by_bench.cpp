// GROUP BY over a million rows in 1,000 groups, and COUNT(DISTINCT), in rows
// per second: the grouped path over in-memory rows beside SQLite (in memory)
// running the same query over a table of the same rows. SQLite's figure
// includes its table scan, ours only grouping and aggregation, so each ratio
// bounds our share from above.
//
// Queries:
//   SELECT g, COUNT(*), SUM(v), MAX(v) FROM t GROUP BY g
//   SELECT COUNT(DISTINCT v) FROM t
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "sql/rows/column_map.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {
namespace {

// Both engines answer from one lazily built set of rows: run_orvanta hands it straight to the
// aggregation, while run_sqlite first copies it into a table and then steps a prepared statement.
// Thin wrappers pair an engine with a query, and their function names are the keys by which main
// looks up the recorded times. The runners also report the result row count, so the two sides of a
// pair can be compared for equal output. The ratios can be printed only after the benchmarks have
// run, because they come from what the reporter recorded.
constexpr std::size_t kRows = 1'000'000;
constexpr std::int64_t kGroups = 1'000;
constexpr const char* kGroupBy = "SELECT g, COUNT(*), SUM(v), MAX(v) FROM t GROUP BY g";
constexpr const char* kCountDistinct = "SELECT COUNT(DISTINCT v) FROM t";


// Built on the first call and then shared by reference. The fixed seed gives the same rows in
// every process, so runs stay comparable.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::mt19937_64 rng(28);
    std::vector<Row> out;
    out.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      // A braced list evaluates left to right, so the group is drawn before the value. g lies in
      // 0..999 and v in 0..99,999: about 1,000 rows per group and ten per distinct v.
      out.push_back({Value::integer(static_cast<std::int64_t>(rng() % kGroups)),
                     Value::integer(static_cast<std::int64_t>(rng() % 100'000))});
    }
    return out;
  }();
  return r;
}

void run_orvanta(benchmark::State& state, const char* sql) {
  const std::vector<Row>& input = rows();  // built before the clock runs
  std::vector<TableColumn> columns(2);
  columns[0].name = "g";
  columns[1].name = "v";
  columns[1].position = 1;
  const ColumnMap scope(columns);
  const GroupContext context{columns, scope, 2, {}};
  // Parsed once, ahead of the loop, so the timing leaves parsing out, as it does for SQLite's
  // prepare.
  auto statement = frontend::parse_statement(sql, false);
  if (!statement) {
    state.SkipWithError(statement.error().message().c_str());
    return;
  }
  const frontend::SelectStmt& select = *statement->as<frontend::SelectQuery>()->body.as_select();
  std::size_t out_rows = 0;
  for (auto _ : state) {
    auto result = execute_aggregation(input, select, context);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    out_rows = result->rows.size();
    // The result is local to the loop body, so freeing it counts towards the measured time.
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["out_rows"] = static_cast<double>(out_rows);
}

void run_sqlite(benchmark::State& state, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const std::vector<Row>& input = rows();
  // SQLite numbers bound parameters from 1, while the row's values are indexed from 0.
  bench::sqlite_fill(db, "CREATE TABLE t(g INTEGER, v INTEGER)", "INSERT INTO t VALUES (?, ?)", 0,
                     static_cast<std::int64_t>(input.size()), [&](sqlite3_stmt* insert, std::int64_t i) {
                       const Row& r = input[static_cast<std::size_t>(i)];
                       sqlite3_bind_int64(insert, 1, r[0].as_integer());
                       sqlite3_bind_int64(insert, 2, r[1].as_integer());
                     });
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &query, nullptr);
  std::size_t out_rows = 0;
  for (auto _ : state) {
    // Restarted each iteration, so the counter shows the rows of one run and not a sum over all of
    // them.
    out_rows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++out_rows;
    // Rewinds the statement so that the next iteration executes it again without preparing it
    // anew.
    sqlite3_reset(query);
    benchmark::DoNotOptimize(out_rows);
  }
  // Must come before the close, since sqlite3_close refuses a connection that still has
  // unfinalized statements.
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["out_rows"] = static_cast<double>(out_rows);
}

void BM_GroupBy1000_Orvanta(benchmark::State& s) { run_orvanta(s, kGroupBy); }
void BM_GroupBy1000_SQLite(benchmark::State& s) { run_sqlite(s, kGroupBy); }
void BM_CountDistinct_Orvanta(benchmark::State& s) { run_orvanta(s, kCountDistinct); }
void BM_CountDistinct_SQLite(benchmark::State& s) { run_sqlite(s, kCountDistinct); }

BENCHMARK(BM_GroupBy1000_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupBy1000_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountDistinct_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountDistinct_SQLite)->Unit(benchmark::kMillisecond);

void print_ratio(const bench::TimeRecordingReporter& times, const char* what, const std::string& ours,
                 const std::string& peer) {
  // For example, 50 ms over 1,000,000 rows is 50 ns per row, which prints as 1e3 / 50 = 20 M
  // rows/s.
  const double a = times.time_of(ours) * 1e6 / static_cast<double>(kRows);  // ms -> ns per input row
  const double b = times.time_of(peer) * 1e6 / static_cast<double>(kRows);
  // Without a positive time on both sides nothing is printed, which also keeps zero out of the
  // divisions below.
  if (a <= 0 || b <= 0) return;
  std::printf("%s: orvanta %.1f M rows/s, sqlite %.1f M rows/s, time ratio orvanta/sqlite %.2f\n", what, 1e3 / a,
              1e3 / b, a / b);
}

}  // namespace
}  // namespace orvanta::sql::select

int main(int argc, char** argv) {
  using namespace orvanta::sql::select;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered functions exactly.
  print_ratio(reporter, "GROUP BY, 1M rows, 1000 groups", "BM_GroupBy1000_Orvanta", "BM_GroupBy1000_SQLite");
  print_ratio(reporter, "COUNT(DISTINCT), 1M rows", "BM_CountDistinct_Orvanta", "BM_CountDistinct_SQLite");
  benchmark::Shutdown();
  return 0;
}
