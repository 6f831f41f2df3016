// Statements through the connection, one row per statement, beside SQLite
// (in memory, prepared statement) doing the same:
//   InsertAutocommit  INSERT INTO t VALUES ($1, $2) through execute_params,
//                     each in a transaction of its own (begun, committed)
//   InsertInBegin     the same statements inside one open transaction
//   PointSelect       SELECT * FROM t WHERE id = $1 over 100,000 committed
//                     rows, through execute_params (Execute) and query (Query),
//                     each in a read snapshot of its own; SQLite steps one
//                     prepared statement
//   PointSelectCached the Execute lookups with a page cache that holds the
//                     whole table (the default one holds 256 pages), so no
//                     page is decrypted and checked again per lookup
//   PointSelectCachedSideBySide  the same, alternating batches of lookups
//                     with SQLite's in one loop, so both see the same load,
//                     timed in thread CPU time
//   ResultCacheHit    one id asked again and again at one snapshot: the
//                     compiled plan answers from its kept result
//   PointSelectInBegin, PointSelectInReadOnly  the side-by-side lookups, each
//                     batch inside one BEGIN (BEGIN READ ONLY) on our side and
//                     one BEGIN on SQLite's
// Our database is in memory too (pages are still encrypted and MAC'd on
// commit). The ratio printed at the end is ours / SQLite's time per row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <time.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_database.h"
#include "bench_peer.h"
#include "sql/session/connection.h"

namespace orvanta::sql::session {
namespace {


constexpr const char* kCreate = "CREATE TABLE t (id INT PRIMARY KEY, name TEXT)";
constexpr const char* kInsert = "INSERT INTO t VALUES ($1, $2)";


void run_orvanta(benchmark::State& state, bool in_begin) {
  auto db = bench::memory_database();
  auto connection = Connection::open(db);
  if (!connection || !connection->execute(kCreate)) {
    state.SkipWithError("set-up failed");
    return;
  }
  if (in_begin) (void)connection->execute("BEGIN");
  std::int64_t id = 0;
  std::vector<Value> params{Value::null(), Value::text("a short name")};
  for (auto _ : state) {
    params[0] = Value::integer(++id);
    auto done = connection->execute_params(kInsert, params);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
  }
  if (in_begin) (void)connection->execute("COMMIT");
  state.SetItemsProcessed(state.iterations());
}

void run_sqlite(benchmark::State& state, bool in_begin) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", nullptr, nullptr, nullptr);
  if (in_begin) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
  std::int64_t id = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(insert, 1, ++id);
    sqlite3_bind_text(insert, 2, "a short name", -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("sqlite insert failed");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (in_begin) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

constexpr std::int64_t kSelectRows = 100000;
constexpr const char* kPointSelect = "SELECT * FROM t WHERE id = $1";

// Ids in a fixed scattered order, so that lookups do not walk the tree in order.
std::int64_t scattered_id(std::int64_t i) { return (i * 7919) % kSelectRows + 1; }

// Our connection over kSelectRows committed rows; null when set-up failed.
std::optional<Connection> filled_connection(std::uint64_t cache_pages) {
  auto db = bench::memory_database(cache_pages);
  auto connection = Connection::open(db);
  if (!connection || !connection->execute(kCreate) || !connection->execute("BEGIN")) return std::nullopt;
  std::vector<Value> row{Value::null(), Value::text("a short name")};
  for (std::int64_t id = 1; id <= kSelectRows; ++id) {
    row[0] = Value::integer(id);
    if (!connection->execute_params(kInsert, row)) return std::nullopt;
  }
  if (!connection->execute("COMMIT")) return std::nullopt;
  return std::move(*connection);
}

sqlite3* filled_sqlite() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  bench::sqlite_fill(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", "INSERT INTO t VALUES (?, ?)", 1,
                     kSelectRows + 1, [](sqlite3_stmt* insert, std::int64_t id) {
                       sqlite3_bind_int64(insert, 1, id);
                       sqlite3_bind_text(insert, 2, "a short name", -1, SQLITE_STATIC);
                     });
  return db;
}

void run_orvanta_select(benchmark::State& state, bool through_query, std::uint64_t cache_pages = 0) {
  std::optional<Connection> connection = filled_connection(cache_pages);
  if (!connection) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::int64_t i = 0;
  std::vector<Value> params{Value::null()};
  for (auto _ : state) {
    params[0] = Value::integer(scattered_id(++i));
    bool found = false;
    if (through_query) {
      auto result = connection->query(kPointSelect, params);
      found = result && result->rows.size() == 1;
    } else {
      auto result = connection->execute_params(kPointSelect, params);
      found = result && result->as_query() != nullptr && result->as_query()->rows.size() == 1;
    }
    if (!found) {
      state.SkipWithError("point select did not find its row");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void run_sqlite_select(benchmark::State& state) {
  sqlite3* db = filled_sqlite();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM t WHERE id = ?", -1, &select, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, scattered_id(++i));
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("sqlite point select found nothing");
    benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Seconds of CPU time of the calling thread: the machine may be busy with
// other work, which wall time would charge to whichever side it interrupts.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Batches of lookups, ours then SQLite's, over the same scattered ids; with
// `same_id` every lookup asks for one id (our result cache answers). With a
// `begin` text each batch runs inside one transaction that it opens (SQLite's
// inside BEGIN).
void run_side_by_side(benchmark::State& state, bool same_id, const char* begin = nullptr) {
  std::optional<Connection> connection = filled_connection(32768);
  if (!connection) {
    state.SkipWithError("set-up failed");
    return;
  }
  sqlite3* db = filled_sqlite();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM t WHERE id = ?", -1, &select, nullptr);
  constexpr std::int64_t kBatch = 20000;
  double ours_s = 0, peer_s = 0;
  std::int64_t i = 0;
  std::vector<Value> params{Value::null()};
  for (auto _ : state) {
    const std::int64_t first = i;
    double start = thread_seconds();
    if (begin != nullptr) (void)connection->execute(begin);
    for (std::int64_t n = 0; n < kBatch; ++n) {
      params[0] = Value::integer(same_id ? 42 : scattered_id(++i));
      auto result = connection->execute_params(kPointSelect, params);
      if (!result || result->as_query() == nullptr || result->as_query()->rows.size() != 1) {
        state.SkipWithError("point select did not find its row");
        break;
      }
    }
    if (begin != nullptr) (void)connection->execute("COMMIT");
    const double o = thread_seconds() - start;
    i = first;
    start = thread_seconds();
    if (begin != nullptr) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t n = 0; n < kBatch; ++n) {
      sqlite3_bind_int64(select, 1, same_id ? 42 : scattered_id(++i));
      if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("sqlite point select found nothing");
      benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
      sqlite3_reset(select);
    }
    if (begin != nullptr) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double p = thread_seconds() - start;
    ours_s += o;
    peer_s += p;
    state.SetIterationTime(o + p);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  const double n = static_cast<double>(state.iterations() * kBatch);
  state.counters["ours_us"] = ours_s / n * 1e6;
  state.counters["sqlite_us"] = peer_s / n * 1e6;
  state.counters["ours/sqlite_time"] = ours_s / peer_s;
}

void BM_PointSelectCachedSideBySide(benchmark::State& state) { run_side_by_side(state, false); }
void BM_ResultCacheHitSideBySide(benchmark::State& state) { run_side_by_side(state, true); }
void BM_PointSelectInBeginSideBySide(benchmark::State& state) { run_side_by_side(state, false, "BEGIN"); }
void BM_PointSelectInReadOnlySideBySide(benchmark::State& state) {
  run_side_by_side(state, false, "BEGIN READ ONLY");
}

void BM_InsertAutocommit_Orvanta(benchmark::State& state) { run_orvanta(state, false); }
void BM_InsertAutocommit_SQLite(benchmark::State& state) { run_sqlite(state, false); }
void BM_InsertInBegin_Orvanta(benchmark::State& state) { run_orvanta(state, true); }
void BM_InsertInBegin_SQLite(benchmark::State& state) { run_sqlite(state, true); }

void BM_PointSelectExecute_Orvanta(benchmark::State& state) { run_orvanta_select(state, false); }
void BM_PointSelectQuery_Orvanta(benchmark::State& state) { run_orvanta_select(state, true); }
// The whole table in the page cache, as SQLite's in-memory database has it:
// no page is decrypted during the lookups, leaving the statement road's cost.
void BM_PointSelectCached_Orvanta(benchmark::State& state) { run_orvanta_select(state, false, 32768); }
void BM_PointSelect_SQLite(benchmark::State& state) { run_sqlite_select(state); }

BENCHMARK(BM_InsertAutocommit_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertAutocommit_SQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertInBegin_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertInBegin_SQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointSelectExecute_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointSelectQuery_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointSelectCached_Orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointSelect_SQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointSelectCachedSideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ResultCacheHitSideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PointSelectInBeginSideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PointSelectInReadOnlySideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace orvanta::sql::session

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_InsertAutocommit", "BM_InsertInBegin"}) {
    const double ours = reporter.time_of(std::string(name) + "_Orvanta");
    const double peer = reporter.time_of(std::string(name) + "_SQLite");
    if (ours > 0 && peer > 0) {
      std::printf("%s: orvanta %.2f us/row (%.0f rows/s), sqlite %.2f us/row, ratio orvanta/sqlite %.2f\n",
                  name, ours, 1e6 / ours, peer, ours / peer);
    }
  }
  const double peer_select = reporter.time_of("BM_PointSelect_SQLite");
  for (const char* name : {"BM_PointSelectExecute", "BM_PointSelectQuery", "BM_PointSelectCached"}) {
    const double ours = reporter.time_of(std::string(name) + "_Orvanta");
    if (ours > 0 && peer_select > 0) {
      std::printf("%s: orvanta %.2f us/lookup (%.0f lookups/s), sqlite %.2f us/lookup (%.0f lookups/s), "
                  "ratio orvanta/sqlite time %.2f\n",
                  name, ours, 1e6 / ours, peer_select, 1e6 / peer_select, ours / peer_select);
    }
  }
  benchmark::Shutdown();
  return 0;
}
