// Index build over a million-row table: scanning the table in the write
// transaction, collecting every row's ordered entry and writing the index
// tree, against SQLite's CREATE INDEX over the same rows in the same run.
// Reported per row: ours_ns, sqlite_ns and sqlite/ours.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_peer.h"
#include "bench_tables.h"
#include "io/memory_io.h"
#include "sql/catalog/index_build.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_row.h"
#include "sql/rows/table_schema.h"
#include "txn/sync_mode.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

constexpr std::array<std::uint8_t, 32> kDek = {1, 2, 3};
constexpr std::array<std::uint8_t, 32> kMacKey = {4, 5, 6};
constexpr std::array<std::uint8_t, 32> kKeyCheck = {7};
constexpr std::int64_t kRows = 1'000'000;

// The indexed value of row i: a scrambled integer, so that index order
// differs from table order.
std::int64_t value_of(std::int64_t i) { return (i * 2654435761LL) % 1'000'003; }
std::string text_of(std::int64_t i) { return "row-" + std::to_string(i); }

sql::TableSchema table() {
  std::vector<sql::TableColumn> cols(3);
  cols[0].name = "id";
  cols[0].data_type = sql::TypeTag::Integer;
  cols[0].nullable = false;
  cols[1].name = "a";
  cols[1].data_type = sql::TypeTag::Integer;
  cols[1].position = 1;
  cols[2].name = "b";
  cols[2].data_type = sql::TypeTag::Text;
  cols[2].position = 2;
  return *sql::TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {});
}

sql::IndexSchema index_on_a() {
  sql::IndexSchema ix;
  ix.name = "ix";
  ix.columns.push_back(sql::IndexKey{sql::IndexKey::Column{1, sql::Collation::Binary}});
  return ix;
}

// The million-row table, committed once per process.
struct Loaded {
  std::unique_ptr<TxnManager> manager;
  sql::TableSchema schema = table();

  Loaded() {
    auto m = TxnManager::create(std::make_unique<MemoryIo>(), kDek, kMacKey, 1, 1, kKeyCheck, 1 << 16,
                                SyncMode::Off);
    if (!m) return;
    manager = std::move(*m);
    auto txn = std::move(*manager->begin_write());
    (void)txn->create_table("t");
    (void)bench::fill_table(*txn, schema, 0, kRows, [](std::int64_t i) {
      return sql::Row{sql::Value::integer(i), sql::Value::integer(value_of(i)), sql::Value::text(text_of(i))};
    });
    (void)WriteTxn::commit(std::move(txn));
  }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// SQLite with the same rows; each measurement creates and drops the index.
struct SqliteTable {
  sqlite3* db = nullptr;
  SqliteTable() {
    sqlite3_open(":memory:", &db);
    bench::sqlite_fill(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
                       "INSERT INTO t VALUES (?, ?, ?)", 0, kRows, [](sqlite3_stmt* st, std::int64_t i) {
                         const std::string b = text_of(i);
                         sqlite3_bind_int64(st, 1, i);
                         sqlite3_bind_int64(st, 2, value_of(i));
                         sqlite3_bind_text(st, 3, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
                       });
  }
  ~SqliteTable() { sqlite3_close(db); }
  double build_ns() {
    const auto start = std::chrono::steady_clock::now();
    sqlite3_exec(db, "CREATE INDEX ix ON t (a)", nullptr, nullptr, nullptr);
    const auto end = std::chrono::steady_clock::now();
    sqlite3_exec(db, "DROP INDEX ix", nullptr, nullptr, nullptr);
    return std::chrono::duration<double, std::nano>(end - start).count();
  }
};

void BM_IndexBuildMillionRows(benchmark::State& state) {
  Loaded& l = loaded();
  if (!l.manager) {
    state.SkipWithError("database setup failed");
    return;
  }
  const sql::IndexSchema ix = index_on_a();
  double ours_total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto txn = std::move(*l.manager->begin_write());
    const auto start = std::chrono::steady_clock::now();
    (void)txn->create_table("__idx_t_ix");
    auto plan = sql::catalog::build_index(l.schema, ix, nullptr);
    auto built = sql::catalog::build_btree_index(*plan, *txn, "__idx_t_ix");
    const auto end = std::chrono::steady_clock::now();
    if (!built) state.SkipWithError(built.error().message().c_str());
    ours_total += std::chrono::duration<double, std::nano>(end - start).count();
    ++runs;
    state.PauseTiming();
    txn.reset();  // roll back: the next run builds from scratch
    state.ResumeTiming();
  }
  SqliteTable peer;
  double peer_total = 0;
  for (std::int64_t i = 0; i < runs; ++i) peer_total += peer.build_ns();
  bench::report_ratio(state, ours_total / static_cast<double>(runs * kRows),
                      peer_total / static_cast<double>(runs * kRows));
  state.SetItemsProcessed(runs * kRows);
}
BENCHMARK(BM_IndexBuildMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvanta
