// Bulk INSERT through a prepared statement, in one transaction with its
// commit: 100,000 rows (integer key, short text, 100-byte blob) per
// iteration into a fresh in-memory database, ours through the INSERT
// executor's general road beside SQLite (in memory). The file-backed
// comparison with SQLite and SQLCipher over a million rows, with peak
// memory, is bench/peers/compare.py --only sql_load.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "io/memory_io.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/rows/table_schema.h"
#include "sql/write/insert_executor.h"
#include "txn/sync_mode.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {
namespace {

// Both insert loops run to this count and ReportRuns divides by it, which keeps the two ns-per-row
// figures comparable.
constexpr std::int64_t kRows = 100'000;
// A zero means that side has not been reported, for example when a filter left it out, and main
// then prints no ratio.
double g_ns_per_row[2] = {0, 0};  // ours, SQLite

constexpr std::array<std::uint8_t, 32> kDek = {1, 2, 3};
constexpr std::array<std::uint8_t, 32> kMacKey = {4, 5, 6};
constexpr std::array<std::uint8_t, 32> kKeyCheck = {7};

struct BenchRow {
  std::int64_t id;
  std::string name;
  std::array<std::uint8_t, 100> blob;
};

BenchRow make_row(std::int64_t id) {
  BenchRow r{id, "key-" + std::to_string(id), {}};
  // The cast keeps the low eight bits: id 9 with i 0 gives 279, stored as 23.
  for (int i = 0; i < 100; ++i) r.blob[i] = static_cast<std::uint8_t>(id * 31 + i);
  return r;
}

TableSchema table_t() {
  std::vector<TableColumn> cols(3);
  const char* names[] = {"id", "name", "data"};
  const TypeTag types[] = {TypeTag::Integer, TypeTag::Text, TypeTag::Blob};
  for (std::uint16_t i = 0; i < 3; ++i) {
    cols[i].name = names[i];
    cols[i].data_type = types[i];
    cols[i].position = i;
    // Position 0, the key column passed as {0} below, is the one that refuses nulls.
    cols[i].nullable = i != 0;
  }
  return std::move(*TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {}));
}

void BM_BulkInsert_Orvanta(benchmark::State& state) {
  // Parsed once ahead of the loop, so the measured time holds execution without parsing.
  auto stmt = frontend::parse_statement("INSERT INTO t VALUES ($1, $2, $3)", false);
  const auto& insert = *stmt->as<frontend::InsertStmt>();
  std::vector<Value> params(3);
  InsertOptions options;
  options.params = params;
  for (auto _ : state) {
    // Each iteration needs a new store because the ids start again at 0 and would meet the keys of
    // the previous one. Creating it is part of the measured time, as opening the database is for
    // SQLite.
    auto m = std::move(*TxnManager::create(std::make_unique<MemoryIo>(), kDek, kMacKey, 1, 1, kKeyCheck,
                                           2048, SyncMode::Full));
    catalog::Catalog catalog;
    catalog.put_table(table_t());
    auto w = std::move(*m->begin_write());
    if (!w->create_table("t")) state.SkipWithError("create table");
    for (std::int64_t i = 0; i < kRows; ++i) {
      // Keys rise in steps of 1024 from 0 to 102,398,976, so none repeats; the SQLite loop uses
      // the same formula and stores equal rows.
      const BenchRow r = make_row(i * 1024);
      params[0] = Value::integer(r.id);
      params[1] = Value::text(r.name);
      params[2] = Value::blob(Bytes(r.blob.begin(), r.blob.end()));
      if (!run_insert(*w, catalog, insert, options)) state.SkipWithError("insert");
    }
    // Committing inside the loop puts its cost in the measured time. The move gives up w, so
    // nothing may use it afterwards.
    if (!WriteTxn::commit(std::move(w))) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BulkInsert_SQLite(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    // Has to follow CREATE TABLE, since SQLite resolves the table name while preparing.
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
    // Without an explicit transaction SQLite would commit after every single INSERT.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t i = 0; i < kRows; ++i) {
      const BenchRow r = make_row(i * 1024);
      sqlite3_bind_int64(ins, 1, r.id);
      // SQLITE_TRANSIENT makes SQLite take its own copy during the bind, so the statement never
      // points into r after r is destroyed.
      sqlite3_bind_text(ins, 2, r.name.data(), static_cast<int>(r.name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 3, r.blob.data(), static_cast<int>(r.blob.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert");
      // A stepped statement refuses new bindings until it is reset; the old values stay bound
      // until the next row overwrites them.
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Must come before the close, which fails with SQLITE_BUSY while a statement is still open.
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_BulkInsert_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkInsert_SQLite)->Unit(benchmark::kMillisecond);

// Remembers each run's time per row, to print the ratio after both ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The adjusted time comes in the benchmark's own unit, so 1e6 holds only while both are
      // registered in milliseconds: 50 ms becomes 50 * 1e6 / 100,000 = 500 ns per row.
      const double ns = run.GetAdjustedRealTime() * 1e6 / static_cast<double>(kRows);
      if (run.benchmark_name().find("Orvanta") != std::string::npos) g_ns_per_row[0] = ns;
      if (run.benchmark_name().find("SQLite") != std::string::npos) g_ns_per_row[1] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace orvanta::sql::write

int main(int argc, char** argv) {
  using orvanta::sql::write::g_ns_per_row;
  benchmark::Initialize(&argc, argv);
  orvanta::sql::write::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_ns_per_row[0] > 0 && g_ns_per_row[1] > 0) {
    // Throughput is the inverse of time, so SQLite's time is the numerator: 500 ns for ours and
    // 1000 ns for SQLite print 2.00x.
    std::printf("bulk INSERT ns/row: orvanta %.0f, SQLite %.0f; rows/s orvanta/SQLite %.2fx\n", g_ns_per_row[0],
                g_ns_per_row[1], g_ns_per_row[1] / g_ns_per_row[0]);
  }
  return 0;
}
