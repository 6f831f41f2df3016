// Window functions over a million rows in 1,000 partitions, in rows per
// second: the post-scan pipeline over in-memory rows (window step, re-entry,
// projection) beside SQLite (in memory) running the same query over a table of
// the same rows. SQLite's figure includes its table scan, ours not, so each
// ratio bounds our share from above.
//
// Queries:
//   ROW_NUMBER() OVER (PARTITION BY g ORDER BY v)
//   SUM(v) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 10 PRECEDING AND CURRENT ROW)
//   LAG(v) OVER (ORDER BY id)
//   the first two in one query
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/rows/table_schema.h"
#include "sql/select/post_scan_pipeline.h"

namespace orvanta::sql::select {
namespace {

// Both engines' input size and the divisor behind the reported rates. The labels printed in main
// spell out "1M rows" and "1000 partitions" by hand, so change them together with these two
// constants.
constexpr std::size_t kRows = 1'000'000;
// Modulus for the random g, so g runs from 0 to 999 and a partition holds about 1,000 rows, not
// exactly that many.
constexpr std::int64_t kPartitions = 1'000;
// Rows of one partition can share a v, and SQL leaves the numbering among such ties open, so the
// two engines may number them differently.
constexpr const char* kRowNumber = "SELECT ROW_NUMBER() OVER (PARTITION BY g ORDER BY v) FROM t";
// The frame grows from 1 row at the start of a partition to 11 from its eleventh row on. Ordering
// by the unique id leaves no ties.
constexpr const char* kSlidingSum =
    "SELECT SUM(v) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 10 PRECEDING AND CURRENT ROW) FROM t";
// Without PARTITION BY the whole table is one partition, and the input already arrives in id
// order.
constexpr const char* kLag = "SELECT LAG(v) OVER (ORDER BY id) FROM t";
// The two windows share their partitioning but not their ordering.
constexpr const char* kBoth =
    "SELECT ROW_NUMBER() OVER (PARTITION BY g ORDER BY v), "
    "SUM(v) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 10 PRECEDING AND CURRENT ROW) FROM t";

// (id, g, v) in id order, as a table scan would give them.
const std::vector<Row>& rows() {
  // Built on the first call and then shared by the benchmarks of both engines, so callers must
  // copy before consuming rows.
  static const std::vector<Row> r = [] {
    // The fixed seed gives the same rows on every run.
    std::mt19937_64 rng(54);
    std::vector<Row> out;
    out.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      // Braces evaluate left to right, so g takes the first draw and v the second. Ids start at 1.
      out.push_back({Value::integer(static_cast<std::int64_t>(i + 1)),
                     Value::integer(static_cast<std::int64_t>(rng() % kPartitions)),
                     Value::integer(static_cast<std::int64_t>(rng() % 100'000))});
    }
    return out;
  }();
  return r;
}

void run_orvanta(benchmark::State& state, const char* sql) {
  const std::vector<Row>& input = rows();  // built before the clock runs
  std::vector<TableColumn> columns(3);
  const char* names[] = {"id", "g", "v"};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    columns[i].name = names[i];
    // Positions must follow the order of the values in rows(): id 0, g 1, v 2.
    columns[i].position = static_cast<std::uint16_t>(i);
  }
  auto statement = frontend::parse_statement(sql, false);
  if (!statement) {
    state.SkipWithError(statement.error().message().c_str());
    return;
  }
  // Relies on sql being a plain SELECT, as the four constants are. The reference points into
  // statement, which must therefore outlive the loop.
  const frontend::SelectStmt& select = *statement->as<frontend::SelectQuery>()->body.as_select();
  PipelineInput pipeline;
  pipeline.input_columns = columns;
  pipeline.select = &select;
  pipeline.row_width = columns.size();
  std::size_t out_rows = 0;
  for (auto _ : state) {
    // Copying a million rows is kept off the clock. Freeing the result is not: it goes out of
    // scope after timing resumes.
    state.PauseTiming();
    std::vector<Row> work = input;  // the pipeline consumes its rows
    state.ResumeTiming();
    auto result = run_select_pipeline(std::move(work), pipeline);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    out_rows = result->rows.size();
    benchmark::DoNotOptimize(result);
  }
  // Counts input rows, so items per second means rows fed to the window step.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["out_rows"] = static_cast<double>(out_rows);
}

void run_sqlite(benchmark::State& state, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const std::vector<Row>& input = rows();
  bench::sqlite_fill(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)",
                     "INSERT INTO t VALUES (?, ?, ?)", 0, static_cast<std::int64_t>(input.size()),
                     [&](sqlite3_stmt* insert, std::int64_t i) {
                       const Row& r = input[static_cast<std::size_t>(i)];
                       // SQLite numbers parameters from 1, so v at index 2 binds to parameter 3.
                       for (int c = 0; c < 3; ++c) sqlite3_bind_int64(insert, c + 1, r[c].as_integer());
                     });
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &query, nullptr);
  std::size_t out_rows = 0;
  for (auto _ : state) {
    out_rows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++out_rows;
    // Rewinds the prepared statement so the next iteration runs the query again without preparing
    // it anew.
    sqlite3_reset(query);
    benchmark::DoNotOptimize(out_rows);
  }
  // The statement must go first, since sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["out_rows"] = static_cast<double>(out_rows);
}

void BM_RowNumber_Orvanta(benchmark::State& s) { run_orvanta(s, kRowNumber); }
void BM_RowNumber_SQLite(benchmark::State& s) { run_sqlite(s, kRowNumber); }
void BM_SlidingSum_Orvanta(benchmark::State& s) { run_orvanta(s, kSlidingSum); }
void BM_SlidingSum_SQLite(benchmark::State& s) { run_sqlite(s, kSlidingSum); }
void BM_Lag_Orvanta(benchmark::State& s) { run_orvanta(s, kLag); }
void BM_Lag_SQLite(benchmark::State& s) { run_sqlite(s, kLag); }
void BM_Both_Orvanta(benchmark::State& s) { run_orvanta(s, kBoth); }
void BM_Both_SQLite(benchmark::State& s) { run_sqlite(s, kBoth); }

// The function name becomes the registered name that main looks up, and print_ratio's conversion
// expects milliseconds.
BENCHMARK(BM_RowNumber_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowNumber_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlidingSum_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlidingSum_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lag_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lag_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Both_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Both_SQLite)->Unit(benchmark::kMillisecond);

void print_ratio(const bench::TimeRecordingReporter& times, const char* what, const std::string& ours,
                 const std::string& peer) {
  const double a = times.time_of(ours) * 1e6 / static_cast<double>(kRows);  // ms -> ns per input row
  const double b = times.time_of(peer) * 1e6 / static_cast<double>(kRows);
  if (a <= 0 || b <= 0) return;
  // Example: 250 ms for the million rows is 250 ns per row, and 1e3 / 250 prints as 4.00 M rows/s.
  // A ratio below 1 means orvanta took less time.
  std::printf("%s: orvanta %.2f M rows/s, sqlite %.2f M rows/s, time ratio orvanta/sqlite %.2f\n", what, 1e3 / a,
              1e3 / b, a / b);
}

}  // namespace
}  // namespace orvanta::sql::select

int main(int argc, char** argv) {
  using namespace orvanta::sql::select;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "ROW_NUMBER, 1M rows, 1000 partitions", "BM_RowNumber_Orvanta", "BM_RowNumber_SQLite");
  print_ratio(reporter, "sliding SUM, 1M rows, 1000 partitions", "BM_SlidingSum_Orvanta", "BM_SlidingSum_SQLite");
  print_ratio(reporter, "LAG over the whole table, 1M rows", "BM_Lag_Orvanta", "BM_Lag_SQLite");
  print_ratio(reporter, "ROW_NUMBER and sliding SUM in one query", "BM_Both_Orvanta", "BM_Both_SQLite");
  benchmark::Shutdown();
  return 0;
}
