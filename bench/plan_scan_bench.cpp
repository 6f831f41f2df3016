// Full-table scans and primary-key point lookups over a million-row table:
// the planner's scans over a read snapshot of an in-memory database, beside
// SQLite (in memory) reading the same rows with prepared statements.
//
// Table: t(id INTEGER PRIMARY KEY, a INTEGER, name TEXT), ids 0..N-1.
// Scan: every row decoded into values (SQLite: every column read).
// Lookup: SELECT a, name FROM t WHERE id = $1 with a fresh random id per call,
// ours through the prepared one-table SELECT (key template, no re-planning).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench_peer.h"
#include "bench_tables.h"
#include "io/memory_io.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/scan.h"
#include "sql/plan/single_table_select.h"
#include "sql/rows/table_row.h"
#include "txn/read_txn.h"
#include "txn/sync_mode.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::plan {
namespace {

// Two lazily built fixtures hold the same generated rows, one in each engine, and the timed
// functions only read them. A fixture is filled by the first benchmark that asks for it, before
// that benchmark's timing loop starts. During the run the reporter stores one time per item in
// g_ns under the benchmark's name, and main looks those names up afterwards to print the ratios.
// Registered names, time unit and item counts therefore have to agree between the benchmarks, the
// reporter and main.
constexpr std::int64_t kRows = 1'000'000;
constexpr std::size_t kLookups = 10'000;
constexpr std::array<std::uint8_t, 32> kDek = {1, 2, 3};
constexpr std::array<std::uint8_t, 32> kMacKey = {4, 5, 6};
constexpr std::array<std::uint8_t, 32> kKeyCheck = {7};

std::map<std::string, double> g_ns;  // per row or per lookup, by benchmark name

// 7919 shares no factor with kRows, so the multiplication permutes 0..N-1: names stay distinct but
// do not follow id order. Id 1 gives name-0007919; id 127 gives 1,005,713 % 1,000,000, so
// name-0005713. The padding makes each name 12 bytes long.
std::string name_of(std::int64_t id) { return fmt::format("name-{:07}", id * 7919 % kRows); }

TableSchema schema() {
  std::vector<TableColumn> cols(3);
  cols[0].name = "id";
  cols[0].data_type = TypeTag::Integer;
  cols[1].name = "a";
  cols[1].data_type = TypeTag::Integer;
  cols[1].position = 1;
  cols[2].name = "name";
  cols[2].data_type = TypeTag::Text;
  cols[2].position = 2;
  return *TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {});
}

struct Ours {
  std::unique_ptr<TxnManager> manager;
  TableSchema table = schema();
  // The default initializer of table runs before this body, so the schema is ready when fill_table
  // needs it. Any failed step aborts the process, so no benchmark runs against a partly filled
  // table.
  Ours() {
    auto m = TxnManager::create(std::make_unique<MemoryIo>(), kDek, kMacKey, 1, 1, kKeyCheck, 32768,
                                SyncMode::Normal);
    if (!m) std::abort();
    manager = std::move(*m);
    auto w = manager->begin_write();
    if (!w || !*w) std::abort();
    WriteTxn& txn = **w;
    if (!txn.create_table("t")) std::abort();
    const bool filled = bench::fill_table(txn, table, 0, kRows, [](std::int64_t id) {
      // The second column cycles through 0..999, so a = 7 holds for ids 7, 1007, 2007 and so on:
      // 1000 of the million rows. Peer binds the same values, which keeps the two tables
      // comparable.
      return Row{Value::integer(id), Value::integer(id % 1000), Value::text(name_of(id))};
    });
    if (!filled) std::abort();
    // Commit takes over the transaction object, so the reference txn must not be used after this
    // line.
    if (!WriteTxn::commit(std::move(*w))) std::abort();
  }
};

// The static is constructed on the first call and shared by the later ones. Benchmarks call this
// ahead of their loops, which keeps the million inserts out of the measured time.
const Ours& ours() {
  static const Ours o;
  return o;
}

struct Peer {
  sqlite3* db = nullptr;
  Peer() {
    sqlite3_open(":memory:", &db);
    bench::sqlite_fill(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, name TEXT)",
                       "INSERT INTO t VALUES (?, ?, ?)", 0, kRows, [](sqlite3_stmt* ins, std::int64_t id) {
                         const std::string name = name_of(id);
                         sqlite3_bind_int64(ins, 1, id);
                         sqlite3_bind_int64(ins, 2, id % 1000);
                         // name dies when this lambda returns and the statement has not been
                         // stepped by then, so SQLite must take its own copy of the bytes;
                         // SQLITE_STATIC would leave it a dangling pointer.
                         sqlite3_bind_text(ins, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                       });
  }
  // A connection closes only once its statements are finalized, so each benchmark that prepares
  // one on this handle also finalizes it.
  ~Peer() { sqlite3_close(db); }
};

const Peer& peer() {
  static const Peer p;
  return p;
}

// The fixed seed gives both point-lookup benchmarks the same ids in the same order. The modulo
// keeps them within 0..N-1, so each id exists in the table; an id may occur more than once.
std::vector<std::int64_t> lookup_ids() {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> ids(kLookups);
  for (auto& id : ids) id = static_cast<std::int64_t>(rng() % kRows);
  return ids;
}

void BM_FullScan_Orvanta(benchmark::State& state) {
  const Ours& o = ours();
  std::size_t n = 0;
  for (auto _ : state) {
    // The snapshot is opened inside the loop, so its cost is part of each measured scan. The point
    // lookups instead keep one snapshot for the whole run.
    auto reader = o.manager->begin_read();
    ReadSource src(*reader);
    auto rows = scan_index(src, o.table, FullScan{}, ScanOptions{});
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    n = rows ? rows->rows.size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  state.counters["rows"] = static_cast<double>(n);
}

// The same walk streamed: each row decoded into one reused buffer and handed
// on, as SQLite hands out its rows.
void BM_FullScanStream_Orvanta(benchmark::State& state) {
  const Ours& o = ours();
  struct Count final : RowSink {
    std::size_t n = 0;
    std::size_t sum = 0;
    Result<bool, SqlError> row(Row& r) override {
      ++n;
      // Reading all three cells gives every decoded value a use, and sum reaches DoNotOptimize
      // after the scan so the work cannot be dropped. The row with id 1007 adds 1007 + 7 + 12 =
      // 1026.
      sum += static_cast<std::size_t>(r[0].as_integer() + r[1].as_integer()) + r[2].as_text().size();
      return true;
    }
  };
  std::size_t n = 0;
  for (auto _ : state) {
    auto reader = o.manager->begin_read();
    ReadSource src(*reader);
    Count sink;
    auto r = scan_each(src, o.table, FullScan{}, ScanOptions{}, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    n = sink.n;
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  state.counters["rows"] = static_cast<double>(n);
}

// A full scan under WHERE a = 7 (1 row in 1000 passes), streamed.
void BM_FilteredScan_Orvanta(benchmark::State& state) {
  const Ours& o = ours();
  auto st = frontend::parse_statement("SELECT * FROM t WHERE a = 7", false);
  const Expr where = *st->as<frontend::SelectQuery>()->body.as_select()->where_clause;
  struct Count final : RowSink {
    std::size_t n = 0;
    Result<bool, SqlError> row(Row&) override {
      ++n;
      return true;
    }
  };
  std::size_t n = 0;
  for (auto _ : state) {
    auto reader = o.manager->begin_read();
    ReadSource src(*reader);
    Count sink;
    ScanOptions options;
    // options keeps only a pointer, so where is declared outside the loop and outlives every scan
    // that uses it.
    options.filter = &where;
    auto r = scan_each(src, o.table, FullScan{}, options, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    n = sink.n;
  }
  // The rate counts rows examined, not rows passed on: the filter lets 1000 through, yet each
  // iteration counts as a million items. sqlite_scan counts the same way, so the two rates can be
  // compared.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  state.counters["rows"] = static_cast<double>(n);
}

// Runs `sql` to its end once per iteration with on_row(statement) per row;
// counts kRows items per run (the rows examined) and reports the rows returned.
template <class OnRow>
void sqlite_scan(benchmark::State& state, const char* sql, OnRow&& on_row) {
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(peer().db, sql, -1, &q, nullptr);
  std::size_t n = 0;
  for (auto _ : state) {
    // Restarting the count per pass makes the reported figure the rows of one full run, however
    // many iterations the library chooses.
    n = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      on_row(q);
      ++n;
    }
    // The statement is prepared once and reused; the reset rewinds it so that the next iteration
    // starts again at the first row.
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  state.counters["rows"] = static_cast<double>(n);
}

void BM_FilteredScan_SQLite(benchmark::State& state) {
  sqlite_scan(state, "SELECT id, a, name FROM t WHERE a = 7",
              [](sqlite3_stmt* q) { benchmark::DoNotOptimize(sqlite3_column_text(q, 2)); });
}

void BM_FullScan_SQLite(benchmark::State& state) {
  std::size_t bytes = 0;
  sqlite_scan(state, "SELECT id, a, name FROM t", [&](sqlite3_stmt* q) {
    // This mirrors the sum in the streamed scan: both integers plus the length of the name. The
    // total runs on across iterations and serves only to keep the column reads alive.
    bytes += static_cast<std::size_t>(sqlite3_column_int64(q, 0) + sqlite3_column_int64(q, 1));
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(q, 2));
    benchmark::DoNotOptimize(sqlite3_column_text(q, 2));
  });
  benchmark::DoNotOptimize(bytes);
}

void BM_PointLookup_Orvanta(benchmark::State& state) {
  const Ours& o = ours();
  catalog::Catalog cat;
  cat.put_table(o.table);
  auto st = frontend::parse_statement("SELECT a, name FROM t WHERE id = $1", false);
  // Planning happens once, before the loop; each lookup then supplies only a new value for $1.
  const auto prepared =
      prepare_single_table_select(cat, *st->as<frontend::SelectQuery>()->body.as_select());
  if (!prepared) std::abort();
  const std::vector<std::int64_t> ids = lookup_ids();
  auto reader = o.manager->begin_read();
  ReadSource src(*reader);
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::int64_t id : ids) {
      const Value param = Value::integer(id);
      eval::StatementCells cells;
      cells.params = std::span<const Value>(&param, 1);
      // Locals are destroyed in reverse order, so the guard goes first, then cells, then param,
      // which cells.params views without copying. Keep this declaration order.
      auto guard = eval::StatementCellsGuard::install(cells);
      auto r = run_single_table_select(*prepared, src, nullptr);
      // An error and a result without exactly one row both add 0, so found equals kLookups only
      // when every lookup succeeded.
      found += r && r->rows.size() == 1;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLookups));
  state.counters["found"] = static_cast<double>(found);
}

void BM_PointLookup_SQLite(benchmark::State& state) {
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(peer().db, "SELECT a, name FROM t WHERE id = ?", -1, &q, nullptr);
  const std::vector<std::int64_t> ids = lookup_ids();
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::int64_t id : ids) {
      sqlite3_bind_int64(q, 1, id);
      // One step is enough because id is the primary key and matches at most one row. The reset
      // below must follow on either outcome, since SQLite refuses to bind to a statement still in
      // progress.
      if (sqlite3_step(q) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
        benchmark::DoNotOptimize(sqlite3_column_text(q, 1));
        ++found;
      }
      sqlite3_reset(q);
    }
    benchmark::DoNotOptimize(found);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLookups));
  state.counters["found"] = static_cast<double>(found);
}

// RatioReporter converts from milliseconds, so every benchmark registered here has to keep this
// unit or its printed rate will be off by the unit's factor.
BENCHMARK(BM_FullScan_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScanStream_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScan_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredScan_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredScan_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointLookup_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointLookup_SQLite)->Unit(benchmark::kMillisecond);

// Remembers each run's time per item, to print the ratios after all ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The item count is chosen by name: anything containing "Scan" is divided by kRows, the rest
      // by kLookups. A new benchmark needs a name that fits this rule.
      const bool scan = run.benchmark_name().find("Scan") != std::string::npos;
      const double items = scan ? static_cast<double>(kRows) : static_cast<double>(kLookups);
      // A scan of 250 ms gives 250 * 1e6 / 1e6 = 250 ns per row; a lookup batch of 5 ms gives 5 *
      // 1e6 / 1e4 = 500 ns per lookup. A repeated run under the same name replaces the earlier
      // value.
      g_ns[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e6 / items;  // ms -> ns per item
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Times are inverted into rates, so a ratio above 1 means our side is faster. With 200 ns against
// SQLite's 100 ns it prints 5000000/s, 10000000/s and 0.50. If either benchmark did not run, for
// instance because of a command-line filter, nothing is printed.
void print_ratio(const char* what, const std::string& ours_name, const std::string& peer_name) {
  const auto o = g_ns.find(ours_name);
  const auto p = g_ns.find(peer_name);
  if (o == g_ns.end() || p == g_ns.end()) return;
  std::printf("%s: orvanta %.0f/s, sqlite %.0f/s, ratio orvanta/sqlite throughput %.2f\n", what,
              1e9 / o->second, 1e9 / p->second, p->second / o->second);
}

}  // namespace
}  // namespace orvanta::sql::plan

int main(int argc, char** argv) {
  using namespace orvanta::sql::plan;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The ratios below depend on g_ns, which is filled only while this call runs.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio("full scan rows, collected", "BM_FullScan_Orvanta", "BM_FullScan_SQLite");
  print_ratio("full scan rows, streamed", "BM_FullScanStream_Orvanta", "BM_FullScan_SQLite");
  print_ratio("filtered scan rows examined", "BM_FilteredScan_Orvanta", "BM_FilteredScan_SQLite");
  print_ratio("point lookups", "BM_PointLookup_Orvanta", "BM_PointLookup_SQLite");
  benchmark::Shutdown();
  return 0;
}
