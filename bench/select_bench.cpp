// SELECT through the executor's read entry point over a million stored rows,
// beside SQLite (in memory) answering the same statements over the same rows
// in the same run:
//   - SELECT * FROM t WHERE id = $1: statements per second, each in its own
//     read snapshot with its parameter installed (a random existing id);
//   - SELECT * FROM t WHERE k < 1000 (about 1% of the rows): a whole-table
//     walk tested on stored bytes, in table rows per second;
//   - SELECT * FROM t WHERE k % 100 = 7: the same walk with the evaluator
//     deciding every row;
//   - SELECT id, name FROM t: every row projected from its stored entry;
//   - the two filtered walks again as cached statements through a connection
//     (its compiled plan; the results exceed what the result cache keeps).
// Our store encrypts and authenticates every page; SQLite's does neither.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_database.h"
#include "bench_peer.h"
#include "bench_tables.h"
#include "io/memory_io.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/select/query_execution.h"
#include "sql/session/connection.h"
#include "sql/rows/table_row.h"
#include "sql/rows/table_schema.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::select {
namespace {

constexpr std::int64_t kRows = 1'000'000;
constexpr std::array<std::uint8_t, 32> kDek = {1, 2, 3};
constexpr std::array<std::uint8_t, 32> kMacKey = {4, 5, 6};
constexpr std::array<std::uint8_t, 32> kKeyCheck = {7};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int64_t k_of(std::int64_t id) { return (id * 7919) % 100'000; }
std::string name_of(std::int64_t id) { return "name-" + std::to_string(id); }

TableSchema schema() {
  std::vector<TableColumn> cols(3);
  const char* names[] = {"id", "k", "name"};
  const TypeTag types[] = {TypeTag::Integer, TypeTag::Integer, TypeTag::Text};
  for (std::size_t i = 0; i < 3; ++i) {
    cols[i].name = names[i];
    cols[i].data_type = types[i];
    cols[i].position = static_cast<std::uint16_t>(i);
  }
  return *TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {});
}

frontend::SelectQuery query(const char* sql) {
  auto parsed = frontend::parse_statement(sql, true);
  if (!parsed) std::abort();
  return *parsed->as<frontend::SelectQuery>();
}

struct OurTable {
  std::unique_ptr<TxnManager> manager;
  catalog::Catalog catalog;

  OurTable() {
    auto m = TxnManager::create(std::make_unique<MemoryIo>(), kDek, kMacKey, 1, 7, kKeyCheck, 32768,
                                SyncMode::Off);
    if (!m) std::abort();
    manager = std::move(*m);
    const TableSchema t = schema();
    auto txn = std::move(*manager->begin_write());
    if (!txn->create_table("t")) std::abort();
    const bool filled = bench::fill_table(*txn, t, 1, kRows + 1, [](std::int64_t id) {
      return Row{Value::integer(id), Value::integer(k_of(id)), Value::text(name_of(id))};
    });
    if (!filled) std::abort();
    if (!WriteTxn::commit(std::move(txn))) std::abort();
    catalog.put_table(t);
  }

  std::size_t run(const frontend::SelectQuery& q) {
    auto txn = manager->begin_read();
    auto r = run_read_query(*txn, catalog, q);
    if (!r) std::abort();
    return r->rows.size();
  }
};

struct SqliteTable {
  sqlite3* db = nullptr;
  SqliteTable() {
    sqlite3_open(":memory:", &db);
    bench::sqlite_fill(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, name TEXT)",
                       "INSERT INTO t VALUES(?, ?, ?)", 1, kRows + 1, [](sqlite3_stmt* insert, std::int64_t id) {
                         const std::string name = name_of(id);
                         sqlite3_bind_int64(insert, 1, id);
                         sqlite3_bind_int64(insert, 2, k_of(id));
                         sqlite3_bind_text(insert, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                       });
  }
  ~SqliteTable() { sqlite3_close(db); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    return stmt;
  }
};

OurTable& ours() {
  static OurTable table;
  return table;
}
SqliteTable& peer() {
  static SqliteTable table;
  return table;
}

// Both sides look up the same random ids; reports lookups per second.
void BM_PointLookup_SideBySide(benchmark::State& state) {
  ours();  // both tables are built before the clock starts
  const frontend::SelectQuery q = query("SELECT * FROM t WHERE id = $1");
  sqlite3_stmt* stmt = peer().prepare("SELECT * FROM t WHERE id = ?");
  std::mt19937_64 rng(5);
  std::vector<std::int64_t> ids(20'000);
  for (auto& id : ids) id = 1 + static_cast<std::int64_t>(rng() % kRows);
  double ours_s = 0, peer_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::int64_t id : ids) {
      const std::array<Value, 1> params = {Value::integer(id)};
      eval::StatementCells cells;
      cells.params = params;
      auto guard = eval::StatementCellsGuard::install(cells);
      if (ours().run(q) != 1) std::abort();
    }
    const double o = seconds_since(start);
    start = Clock::now();
    for (std::int64_t id : ids) {
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, id);
      if (sqlite3_step(stmt) != SQLITE_ROW) std::abort();
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 1));
    }
    const double p = seconds_since(start);
    ours_s += o;
    peer_s += p;
    state.SetIterationTime(o + p);
  }
  sqlite3_finalize(stmt);
  const double n = static_cast<double>(state.iterations() * ids.size());
  state.counters["ours_per_s"] = n / ours_s;
  state.counters["sqlite_per_s"] = n / peer_s;
  state.counters["ours/sqlite"] = peer_s / ours_s;
}
BENCHMARK(BM_PointLookup_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A full scan with a filter, ours by `run_ours` (answering the rows it gave),
// SQLite's by its prepared statement; reports table rows scanned per second.
template <class RunOurs>
void scan_side_by_side(benchmark::State& state, const char* sql, RunOurs run_ours) {
  sqlite3_stmt* stmt = peer().prepare(sql);
  double ours_s = 0, peer_s = 0;
  std::size_t ours_rows = 0, peer_rows = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ours_rows = run_ours();
    const double o = seconds_since(start);
    start = Clock::now();
    sqlite3_reset(stmt);
    peer_rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
      ++peer_rows;
    }
    const double p = seconds_since(start);
    ours_s += o;
    peer_s += p;
    state.SetIterationTime(o + p);
  }
  sqlite3_finalize(stmt);
  if (ours_rows != peer_rows) std::abort();
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(kRows);
  state.counters["rows_out"] = static_cast<double>(ours_rows);
  state.counters["ours_rows_per_s"] = n / ours_s;
  state.counters["sqlite_rows_per_s"] = n / peer_s;
  state.counters["ours/sqlite"] = peer_s / ours_s;
}

// Through the executor's read entry point.
void filtered_scan(benchmark::State& state, const char* sql) {
  ours();
  const frontend::SelectQuery q = query(sql);
  scan_side_by_side(state, sql, [&] { return ours().run(q); });
}

void BM_FilteredScan_StoredBytes_SideBySide(benchmark::State& state) {
  filtered_scan(state, "SELECT * FROM t WHERE k < 1000");
}
BENCHMARK(BM_FilteredScan_StoredBytes_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole-table projection of two columns: the key and a text cell read at
// a fixed offset after the INTEGER cell before it.
void BM_ProjectionScan_SideBySide(benchmark::State& state) { filtered_scan(state, "SELECT id, name FROM t"); }
BENCHMARK(BM_ProjectionScan_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FilteredScan_Evaluator_SideBySide(benchmark::State& state) {
  filtered_scan(state, "SELECT * FROM t WHERE k % 100 = 7");
}
BENCHMARK(BM_FilteredScan_Evaluator_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same rows behind a connection, filled through its cached INSERT.
session::Connection& connection() {
  static std::shared_ptr<DatabaseCore> db = bench::memory_database(65536);
  static session::Connection opened = [] {
    auto c = session::Connection::open(db);
    if (!c || !c->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, name TEXT)") || !c->execute("BEGIN")) {
      std::abort();
    }
    std::vector<Value> row(3);
    for (std::int64_t id = 1; id <= kRows; ++id) {
      row = {Value::integer(id), Value::integer(k_of(id)), Value::text(name_of(id))};
      if (!c->execute_params("INSERT INTO t VALUES ($1, $2, $3)", row)) std::abort();
    }
    if (!c->execute("COMMIT")) std::abort();
    return std::move(*c);
  }();
  return opened;
}

// As a cached statement through a connection.
void cached_scan(benchmark::State& state, const char* sql) {
  session::Connection& c = connection();
  scan_side_by_side(state, sql, [&] {
    auto result = c.query(sql);
    if (!result) std::abort();
    return result->rows.size();
  });
}

void BM_CachedStatement_StoredBytes_SideBySide(benchmark::State& state) {
  cached_scan(state, "SELECT * FROM t WHERE k < 1000");
}
BENCHMARK(BM_CachedStatement_StoredBytes_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CachedStatement_Evaluator_SideBySide(benchmark::State& state) {
  cached_scan(state, "SELECT * FROM t WHERE k % 100 = 7");
}
BENCHMARK(BM_CachedStatement_Evaluator_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace orvanta::sql::select
