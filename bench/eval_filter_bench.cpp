// A WHERE filter evaluated per row: the engine's evaluator over in-memory rows
// beside SQLite (in memory) filtering the same rows with the same predicate in
// one statement. SQLite's figure includes its table scan, ours only the
// evaluation, so the ratio bounds the evaluator's share from above.
//
// Filter: (a * 3 + b) % 7 > 2 AND x / 2 - a <= 100.5 OR NOT (a = -b)
//
// Second group: a IN (4096 integer constants) over 10k rows, the shape of the
// memory engine's id lists, by the lookup index, by the element-by-element
// road the index replaces, and by SQLite.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/in_list_index.h"
#include "sql/eval/predicates.h"
#include "sql/frontend/expr.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::eval {
namespace {

using frontend::BinaryOperator;
using Op = BinaryOperator;

constexpr std::size_t kRows = 100'000;
double g_ns_per_row[2] = {0, 0};  // ours, SQLite
constexpr std::size_t kInRows = 10'000;
constexpr std::int64_t kInItems = 4096;
double g_in_ns_per_row[3] = {0, 0, 0};  // indexed, element by element, SQLite

struct Rows {
  std::vector<Value> flat;  // a, b, x per row
  Rows() {
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < kRows; ++i) {
      flat.push_back(Value::integer(static_cast<std::int64_t>(rng() % 1000)));
      flat.push_back(Value::integer(static_cast<std::int64_t>(rng() % 1000) - 500));
      flat.push_back(Value::real(static_cast<double>(rng() % 100000) / 100.0));
    }
  }
};

const Rows& rows() {
  static const Rows r;
  return r;
}

Expr col(const char* n) { return Expr::Column{n}; }
Expr lit(Value v) { return Expr::Literal{std::move(v)}; }
Expr bin(Expr l, Op op, Expr r) { return frontend::make_binary(std::move(l), op, std::move(r)); }

Expr filter() {
  return bin(bin(bin(bin(bin(bin(col("a"), Op::Mul, lit(Value::integer(3))), Op::Add, col("b")), Op::Mod,
                         lit(Value::integer(7))),
                     Op::Gt, lit(Value::integer(2))),
                 Op::And,
                 bin(bin(bin(col("x"), Op::Div, lit(Value::integer(2))), Op::Sub, col("a")), Op::LtEq,
                     lit(Value::real(100.5)))),
             Op::Or,
             frontend::make_unary(frontend::UnaryOperator::Not,
                                  bin(col("a"), Op::Eq, frontend::make_unary(frontend::UnaryOperator::Neg, col("b")))));
}

// Our evaluator over the first `row_count` rows: `eval` answers one row.
template <class Eval>
void run_orvanta(benchmark::State& state, std::size_t row_count, Eval eval) {
  std::vector<TableColumn> defs(3);
  defs[0].name = "a";
  defs[1].name = "b";
  defs[2].name = "x";
  const ColumnMap map(defs);
  const std::vector<Value>& flat = rows().flat;
  std::size_t kept = 0;
  for (auto _ : state) {
    kept = 0;
    EvalScope scope;
    scope.columns = &map;
    for (std::size_t i = 0; i < row_count; ++i) {
      scope.row = std::span<const Value>(flat).subspan(i * 3, 3);
      const auto v = eval(EvalEnv{scope, nullptr});
      kept += v && v->is(TypeTag::Boolean) && v->as_boolean();
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * row_count));
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_FilterPerRow_Orvanta(benchmark::State& state) {
  const Expr where = filter();
  run_orvanta(state, kRows, [&](const EvalEnv& env) { return eval_expr_in_context(where, env); });
}

// SQLite counting the rows of t(a, b, x), loaded with the first `row_count`
// rows, that pass `sql`'s filter.
void run_sqlite_count(benchmark::State& state, std::size_t row_count, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(a INTEGER, b INTEGER, x REAL)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
  const std::vector<Value>& flat = rows().flat;
  for (std::size_t i = 0; i < row_count; ++i) {
    sqlite3_bind_int64(insert, 1, flat[i * 3].as_integer());
    sqlite3_bind_int64(insert, 2, flat[i * 3 + 1].as_integer());
    sqlite3_bind_double(insert, 3, flat[i * 3 + 2].as_real());
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr);
  std::int64_t kept = 0;
  for (auto _ : state) {
    sqlite3_step(query);
    kept = sqlite3_column_int64(query, 0);
    sqlite3_reset(query);
    benchmark::DoNotOptimize(kept);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * row_count));
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_FilterPerRow_SQLite(benchmark::State& state) {
  run_sqlite_count(state, kRows,
                   "SELECT count(*) FROM t WHERE (a * 3 + b) % 7 > 2 AND x / 2 - a <= 100.5 OR NOT (a = -b)");
}

// The list: even numbers 0, 2, ..., so about half of the rows' a (0..999
// and beyond) match.
std::string in_list_sql() {
  std::string sql = "SELECT count(*) FROM t WHERE a IN (";
  for (std::int64_t k = 0; k < kInItems; ++k) sql += (k ? "," : "") + std::to_string(k * 2);
  return sql + ")";
}

Expr in_list_filter() {
  Expr::InList in;
  in.expr = frontend::boxed(col("a"));
  for (std::int64_t k = 0; k < kInItems; ++k) in.list.push_back(lit(Value::integer(k * 2)));
  return in;
}

void run_in_list(benchmark::State& state, std::size_t index_min_items) {
  const Expr where = in_list_filter();
  const auto& in = *where.as<Expr::InList>();
  run_orvanta(state, kInRows,
              [&](const EvalEnv& env) { return eval_in_list_indexed_from(in, env, index_min_items); });
}

void BM_InListPerRow_Orvanta(benchmark::State& state) { run_in_list(state, kInListIndexMinItems); }
void BM_InListPerRow_OrvantaElementwise(benchmark::State& state) {
  run_in_list(state, std::numeric_limits<std::size_t>::max());
}

void BM_InListPerRow_SQLite(benchmark::State& state) { run_sqlite_count(state, kInRows, in_list_sql()); }

BENCHMARK(BM_FilterPerRow_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterPerRow_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InListPerRow_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InListPerRow_OrvantaElementwise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InListPerRow_SQLite)->Unit(benchmark::kMillisecond);

// Remembers each run's time per row, to print the ratio after both ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string& name = run.benchmark_name();
      const bool in_list = name.find("InList") != std::string::npos;
      const double rows = static_cast<double>(in_list ? kInRows : kRows);
      const double ns = run.GetAdjustedRealTime() * 1e6 / rows;  // ms -> ns per row
      double* slots = in_list ? g_in_ns_per_row : g_ns_per_row;
      if (name.find("Elementwise") != std::string::npos) {
        g_in_ns_per_row[1] = ns;
      } else if (name.find("Orvanta") != std::string::npos) {
        slots[0] = ns;
      } else if (name.find("SQLite") != std::string::npos) {
        slots[in_list ? 2 : 1] = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace orvanta::sql::eval

int main(int argc, char** argv) {
  using orvanta::sql::eval::g_ns_per_row;
  benchmark::Initialize(&argc, argv);
  orvanta::sql::eval::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_ns_per_row[0] > 0 && g_ns_per_row[1] > 0) {
    std::printf("filter per row: orvanta %.1f ns, sqlite %.1f ns, ratio orvanta/sqlite %.2f\n", g_ns_per_row[0],
                g_ns_per_row[1], g_ns_per_row[0] / g_ns_per_row[1]);
  }
  using orvanta::sql::eval::g_in_ns_per_row;
  if (g_in_ns_per_row[0] > 0 && g_in_ns_per_row[1] > 0 && g_in_ns_per_row[2] > 0) {
    std::printf("IN (4096 constants) per row: orvanta indexed %.1f ns, element by element %.1f ns, sqlite %.1f ns, "
                "ratio indexed/sqlite %.2f, element by element/sqlite %.2f\n",
                g_in_ns_per_row[0], g_in_ns_per_row[1], g_in_ns_per_row[2], g_in_ns_per_row[0] / g_in_ns_per_row[2],
                g_in_ns_per_row[1] / g_in_ns_per_row[2]);
  }
  benchmark::Shutdown();
  return 0;
}
