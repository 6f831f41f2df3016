// What a fresh connection costs on the memory engine's 100k-atom database,
// whose every operation opens one: the open alone, the open with one point
// read of an atom by id (a connection's first statement, prepared anew), and
// the memory engine's single-atom fetch_by_ids on a plaintext and an
// encrypted region; beside SQLite preparing and stepping the same point read
// on an open connection, the work one fetch costs it. Ratios are printed
// after the runs.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../tests/cpp/io/temp_dir.h"
#include "mem_bench_fixture.h"

namespace {

namespace mem = orvanta::mem;
using orvanta::bench::check;
using orvanta::bench::Fixture;
using orvanta::bench::kAtoms;
using orvanta::sql::Value;
using orvanta::sql::session::Connection;

// The static local is built on the first call, so the benchmark that runs first pays for the
// set-up before its loop, and all the engine benchmarks then share one database.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Ids spread over the region: a multiplicative walk modulo kAtoms.
std::int64_t id_at(std::uint64_t step, std::int64_t first) {
  // 7919 is prime and shares no factor with 100,000, so each run of kAtoms steps visits every id
  // once before repeating. With first = 1, step 0 gives 1, step 1 gives 7920 and step 13 gives
  // 102947 % 100000 + 1 = 2948.
  return first + static_cast<std::int64_t>((step * 7919u) % static_cast<std::uint64_t>(kAtoms));
}

// Microseconds per iteration, zero until the matching benchmark has run. The library may call a
// benchmark several times while it settles on an iteration count; each call overwrites the figure,
// so the last one is what main prints.
double g_open_and_read_us = 0;
double g_fetch_plain_us = 0;
double g_fetch_sealed_us = 0;
double g_sqlite_us = 0;

// Total seconds become microseconds per pass: 0.5 s over 100,000 iterations gives 5.
double micros_per_iteration(const benchmark::State& state, double seconds) {
  return seconds * 1e6 / static_cast<double>(state.iterations());
}

void BM_ConnectionOpen(benchmark::State& state) {
  auto core = fixture().core;
  for (auto _ : state) {
    auto connection = Connection::open(core);
    check(connection.has_value(), "open");
    // Keeps the compiler from discarding the unused result. The connection is also destroyed at
    // the end of each pass, so the figure covers closing as well as opening.
    benchmark::DoNotOptimize(connection);
  }
}

void BM_OpenAndPointRead(benchmark::State& state) {
  auto core = fixture().core;
  const std::string table = fixture().memory->find_attachment("plain").value().atom_table;
  // The table name has to be spliced into the text because a parameter can stand only for a value.
  // Doing it before the loop keeps the formatting out of the timing.
  const std::string sql = fmt::format("SELECT id, kind, payload, text_content FROM {} WHERE id = $1", table);
  std::uint64_t step = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto connection = Connection::open(core);
    check(connection.has_value(), "open");
    const Value params[] = {Value::integer(id_at(step++, 1))};
    auto rows = connection->query(sql, params);
    check(rows.has_value() && rows->rows.size() == 1, "point read");
  }
  g_open_and_read_us = micros_per_iteration(
      state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Shared loop for both regions; `first` must be the lowest atom id of `region`, and the time per
// fetch is left in `out`.
void fetch_one(benchmark::State& state, const char* region, std::int64_t first, double& out) {
  mem::Memory& memory = *fixture().memory;
  std::uint64_t step = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::int64_t ids[] = {id_at(step++, first)};
    auto fetched = memory.fetch_by_ids(region, ids);
    // Three things must hold: the call succeeded, it returned one slot for the one id asked, and
    // that slot holds an atom. A miss would otherwise be timed as a fetch.
    check(fetched.has_value() && fetched->size() == 1 && (*fetched)[0].has_value(), "fetch");
  }
  out = micros_per_iteration(
      state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_FetchOne_Plain(benchmark::State& state) { fetch_one(state, "plain", 1, g_fetch_plain_us); }
void BM_FetchOne_Sealed(benchmark::State& state) {
  // The encrypted region's ids follow the plaintext ones, so they start at kAtoms + 1.
  fetch_one(state, "sealed", kAtoms + 1, g_fetch_sealed_us);
}

// SQLite's side: the same columns and 100k rows in a file of its own.
void BM_PointRead_SQLite(benchmark::State& state) {
  orvanta::testing::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open(dir.file("peer.db").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT "
               "NOT NULL, embedding BLOB, payload TEXT, text_content TEXT, created_at INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO atoms VALUES (?1, 1, 'fact', ?2, ?3, ?4, ?1)", -1, &insert,
                     nullptr);
  const std::vector<float> vector(orvanta::bench::kDim, 0.25f);
  // One transaction around the whole load avoids a commit per row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (std::int64_t id = 1; id <= kAtoms; ++id) {
    const std::string payload = orvanta::bench::payload_of(id);
    const std::string text = orvanta::bench::text_of(id);
    sqlite3_bind_int64(insert, 1, id);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the buffers must stay alive
    // and unchanged until the step below. `payload` and `text` last until the end of this pass,
    // and every parameter is bound again in the next.
    sqlite3_bind_blob(insert, 2, vector.data(), static_cast<int>(vector.size() * sizeof(float)),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  std::uint64_t step = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Preparing and finalizing inside the loop is deliberate: a fresh connection also prepares its
    // statement anew, so reusing one here would make the comparison uneven.
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, kind, payload, text_content FROM atoms WHERE id = ?1", -1,
                       &select, nullptr);
    sqlite3_bind_int64(select, 1, id_at(step++, 1));
    check(sqlite3_step(select) == SQLITE_ROW, "sqlite point read");
    // Result columns count from 0, unlike parameters, so 2 is the payload.
    benchmark::DoNotOptimize(sqlite3_column_bytes(select, 2));
    sqlite3_finalize(select);
  }
  g_sqlite_us = micros_per_iteration(
      state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  sqlite3_close(db);
}

BENCHMARK(BM_ConnectionOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndPointRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchOne_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchOne_Sealed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointRead_SQLite)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Without a SQLite figure, for instance when a filter left that benchmark out, there is nothing
  // to divide by. A ratio above 1 means the engine took longer: 30 us against 6 us prints 5.0x.
  if (g_sqlite_us > 0) {
    std::printf("open + point read: orvanta/sqlite time %.1fx\n", g_open_and_read_us / g_sqlite_us);
    std::printf("fetch one plaintext atom: orvanta/sqlite time %.1fx\n", g_fetch_plain_us / g_sqlite_us);
    std::printf("fetch one encrypted atom: orvanta/sqlite time %.1fx\n", g_fetch_sealed_us / g_sqlite_us);
  }
  return 0;
}
