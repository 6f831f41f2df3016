// ORDER BY ... LIMIT 10 over a million materialised rows (id, k), k random
// with ties: the pipeline's top-k against a full sort cut to 10, and SQLite
// (in memory) answering the same statement over the same rows, side by side
// in one run. Our figures exclude the scan (the rows are already in memory);
// SQLite's include its table scan, so the ratio bounds ours from below.
//
// Statement: SELECT id, k FROM t ORDER BY k LIMIT 10
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <vector>

#include "bench_peer.h"
#include "sql/rows/column_map.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {
namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr const char* kSql = "SELECT id, k FROM t ORDER BY k LIMIT 10";

std::vector<Row> make_rows() {
  std::mt19937_64 rng(11);
  std::vector<Row> rows;
  rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    rows.push_back({Value::integer(static_cast<std::int64_t>(i)),
                    Value::integer(static_cast<std::int64_t>(rng() % 100'000))});
  }
  return rows;
}

const std::vector<Row>& source_rows() {
  static const std::vector<Row> rows = make_rows();
  return rows;
}

std::vector<TableColumn> scope() {
  std::vector<TableColumn> cols(2);
  cols[0].name = "id";
  cols[1].name = "k";
  cols[1].position = 1;
  return cols;
}

frontend::SelectStmt statement() {
  auto parsed = frontend::parse_statement(kSql, true);
  return *parsed->as<frontend::SelectQuery>()->body.as_select();
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The whole pipeline: top-k of 10, then projection of the 10 rows.
double run_pipeline_once(const frontend::SelectStmt& select, const std::vector<TableColumn>& cols) {
  std::vector<Row> rows = source_rows();
  PipelineInput input;
  input.input_columns = cols;
  input.select = &select;
  input.row_width = 2;
  const auto start = Clock::now();
  auto result = run_select_pipeline(std::move(rows), input);
  const double ms = ms_since(start);
  if (!result || result->rows.size() != 10) std::abort();
  benchmark::DoNotOptimize(result->rows.data());
  return ms;
}

// The same order through a full sort, then cut to 10.
double run_full_sort_once(const frontend::SelectStmt& select, const ColumnMap& map) {
  std::vector<Row> rows = source_rows();
  const auto start = Clock::now();
  auto sorted = sort_rows(rows, select.order_by, map, std::nullopt, {});
  rows.resize(10);
  const double ms = ms_since(start);
  if (!sorted) std::abort();
  benchmark::DoNotOptimize(rows.data());
  return ms;
}

struct SqliteTable {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  SqliteTable() {
    sqlite3_open(":memory:", &db);
    const std::vector<Row>& rows = source_rows();
    bench::sqlite_fill(db, "CREATE TABLE t(id INTEGER, k INTEGER)", "INSERT INTO t VALUES(?, ?)", 0,
                       static_cast<std::int64_t>(rows.size()), [&](sqlite3_stmt* insert, std::int64_t i) {
                         const Row& r = rows[static_cast<std::size_t>(i)];
                         sqlite3_bind_int64(insert, 1, r[0].as_integer());
                         sqlite3_bind_int64(insert, 2, r[1].as_integer());
                       });
    sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr);
  }
  ~SqliteTable() {
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  double run_once() {
    const auto start = Clock::now();
    sqlite3_reset(stmt);
    std::int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) sum += sqlite3_column_int64(stmt, 1);
    const double ms = ms_since(start);
    benchmark::DoNotOptimize(sum);
    return ms;
  }
};

void BM_OrderByLimit10_TopK(benchmark::State& state) {
  const auto select = statement();
  const auto cols = scope();
  for (auto _ : state) state.SetIterationTime(run_pipeline_once(select, cols) / 1000.0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_OrderByLimit10_TopK)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OrderByLimit10_FullSort(benchmark::State& state) {
  const auto select = statement();
  const auto cols = scope();
  const ColumnMap map(cols);
  for (auto _ : state) state.SetIterationTime(run_full_sort_once(select, map) / 1000.0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_OrderByLimit10_FullSort)->UseManualTime()->Unit(benchmark::kMillisecond);

// All three in one run, with the ratios: full sort / top-k and SQLite / top-k.
void BM_OrderByLimit10_SideBySide(benchmark::State& state) {
  const auto select = statement();
  const auto cols = scope();
  const ColumnMap map(cols);
  static SqliteTable sqlite;
  double topk = 0, full = 0, peer = 0;
  for (auto _ : state) {
    const double t = run_pipeline_once(select, cols);
    const double f = run_full_sort_once(select, map);
    const double p = sqlite.run_once();
    topk += t;
    full += f;
    peer += p;
    state.SetIterationTime((t + f + p) / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["topk_ms"] = topk / n;
  state.counters["fullsort_ms"] = full / n;
  state.counters["sqlite_ms"] = peer / n;
  state.counters["fullsort/topk"] = full / topk;
  state.counters["sqlite/topk"] = peer / topk;
}
BENCHMARK(BM_OrderByLimit10_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace orvanta::sql::select
