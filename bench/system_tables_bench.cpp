// The system tables are rebuilt from the catalog on every read; this measures
// one read of information_schema.columns and information_schema.tables over a
// catalog of 500 tables with 8 columns each, beside SQLite listing the same
// schema from sqlite_master (with pragma_table_info for the columns) in
// memory. Both produce the same number of rows, ordered by table name.
//
// Our read materialises every row (about 1 MB for the columns table); with
// glibc's default trim threshold that memory goes back to the system after
// each read and is faulted in again by the next, which dominates the figure
// on virtual machines. Run with
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456
// to see the builders' own cost.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/system_tables.h"

namespace orvanta::sql::catalog {
namespace {

constexpr int kTables = 500;
constexpr int kColumns = 8;


std::string table_name(int i) { return "table_" + std::to_string(i * 7919 % kTables); }

Catalog make_catalog() {
  Catalog c;
  register_system_tables(c.system_tables());
  for (int t = 0; t < kTables; ++t) {
    std::vector<TableColumn> cols;
    for (int k = 0; k < kColumns; ++k) {
      TableColumn col;
      col.name = "column_" + std::to_string(k);
      col.data_type = k % 2 ? TypeTag::Text : TypeTag::Integer;
      col.position = static_cast<std::uint16_t>(k);
      col.nullable = k != 0;
      if (k == 3) col.default_sql = "42";
      cols.push_back(std::move(col));
    }
    c.put_table(*TableSchema::create(table_name(t), std::move(cols), {0}, {}, {}, {}, {}));
  }
  return c;
}

void run_orvanta(benchmark::State& state, const char* table) {
  const Catalog catalog = make_catalog();
  const SystemTableEntry* entry = catalog.lookup_system_table(table);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = entry->table->rows(catalog, nullptr);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    rows = r->rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void run_sqlite(benchmark::State& state, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int t = 0; t < kTables; ++t) {
    std::string ddl = "CREATE TABLE " + table_name(t) + " (";
    for (int k = 0; k < kColumns; ++k) {
      ddl += (k ? ", column_" : "column_") + std::to_string(k) + (k % 2 ? " TEXT" : " INTEGER");
      if (k == 0) ddl += " PRIMARY KEY NOT NULL";
      if (k == 3) ddl += " DEFAULT 42";
    }
    ddl += ")";
    sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &query, nullptr);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++rows;
    sqlite3_reset(query);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_Columns_Orvanta(benchmark::State& s) { run_orvanta(s, "information_schema.columns"); }
void BM_Columns_SQLite(benchmark::State& s) {
  run_sqlite(s,
             "SELECT m.name, p.name, p.cid + 1, p.dflt_value, p.\"notnull\", p.type "
             "FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY m.name, p.cid");
}
void BM_Tables_Orvanta(benchmark::State& s) { run_orvanta(s, "information_schema.tables"); }
void BM_Tables_SQLite(benchmark::State& s) {
  run_sqlite(s, "SELECT name, type FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

BENCHMARK(BM_Columns_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Columns_SQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tables_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tables_SQLite)->Unit(benchmark::kMicrosecond);

void print_ratio(const bench::TimeRecordingReporter& times, const char* what, const std::string& ours,
                 const std::string& peer) {
  const double a = times.time_of(ours);  // us per read
  const double b = times.time_of(peer);
  if (a <= 0 || b <= 0) return;
  std::printf("%s: orvanta %.0f us, sqlite %.0f us, time ratio orvanta/sqlite %.2f\n", what, a, b, a / b);
}

}  // namespace
}  // namespace orvanta::sql::catalog

int main(int argc, char** argv) {
  using namespace orvanta::sql::catalog;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "information_schema.columns, 500 tables x 8 columns", "BM_Columns_Orvanta", "BM_Columns_SQLite");
  print_ratio(reporter, "information_schema.tables, 500 tables", "BM_Tables_Orvanta", "BM_Tables_SQLite");
  benchmark::Shutdown();
  return 0;
}
