// Schema changes through SQL on a million-row table: CREATE INDEX (scan,
// build, store the schema) and ADD / RENAME / DROP COLUMN, which must not
// touch the rows, so their time does not grow with the table. For
// comparison, SQLite's CREATE INDEX over the same shape of table takes about
// 0.85 s and its DROP COLUMN, which rewrites every row, about 1.1 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_database.h"
#include "bench_tables.h"
#include "index_build_loop.h"
#include "sql/session/connection.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

constexpr std::int64_t kRows = 1'000'000;

// The million rows, committed once per process, and a connection on them.
struct Loaded {
  std::shared_ptr<DatabaseCore> db = bench::memory_database();
  std::optional<sql::session::Connection> connection;
  bool ok = false;

  Loaded() {
    auto opened = sql::session::Connection::open(db);
    if (!opened) return;
    connection.emplace(std::move(*opened));
    if (!connection->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)")) return;
    const std::optional<sql::TableSchema> schema = connection->table_schema("t");
    auto txn = db->txn_manager().begin_write();
    if (!schema || !txn) return;
    const bool filled = bench::fill_table(**txn, *schema, 0, kRows, [](std::int64_t i) {
      return sql::Row{sql::Value::integer(i), sql::Value::integer((i * 2654435761LL) % 1'000'003),
                      sql::Value::text("row-" + std::to_string(i))};
    });
    ok = filled && WriteTxn::commit(std::move(*txn)).has_value();
  }

  // Milliseconds of one statement; false on failure.
  bool timed(const char* sql, double& ms) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = connection->execute(sql).has_value();
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return done;
  }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

void BM_CreateIndexMillionRows(benchmark::State& state) {
  Loaded& l = loaded();
  if (!l.ok) {
    state.SkipWithError("database setup failed");
    return;
  }
  bench::time_index_builds(state, *l.connection, "CREATE INDEX ix ON t (a)", "DROP INDEX ix", kRows);
}
BENCHMARK(BM_CreateIndexMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// One ADD, RENAME and DROP COLUMN per iteration, each timed on its own.
void BM_AlterColumnMillionRows(benchmark::State& state) {
  Loaded& l = loaded();
  if (!l.ok) {
    state.SkipWithError("database setup failed");
    return;
  }
  double add = 0, rename = 0, drop = 0, ms = 0;
  for (auto _ : state) {
    bool done = l.timed("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 0", ms);
    add += ms;
    done = done && l.timed("ALTER TABLE t RENAME COLUMN c TO d", ms);
    rename += ms;
    done = done && l.timed("ALTER TABLE t DROP COLUMN d", ms);
    drop += ms;
    if (!done) state.SkipWithError("ALTER TABLE failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["add_ms"] = add / n;
  state.counters["rename_ms"] = rename / n;
  state.counters["drop_ms"] = drop / n;
}
BENCHMARK(BM_AlterColumnMillionRows)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace orvanta
