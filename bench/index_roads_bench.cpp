// The secondary-index roads beyond comparisons, through a connection, beside
// SQLite (in memory) answering the same statements over the same rows, at
// 10k, 100k, 200k and 1M rows: each statement returns a handful of rows, so
// its cost should not grow with the table. Prints per statement and size
// our time, SQLite's, the ratio, the peak anonymous resident growth of each
// engine's runs (above the level before each run), and the growth exponent
// of our time from 10k to 1M rows (0: flat, 1: linear). Goal: within 10x
// SQLite at 200k rows and flat. The shapes marked "in BEGIN" are asked inside
// a write transaction that holds an uncommitted row at the top of every key
// range.
//
// Tables: big(id INTEGER PRIMARY KEY, fk INTEGER, s TEXT) with indexes on fk
// and s, fk about two rows per value, s of fixed width; small(id) of five
// keys that big.fk holds. Times are the best of 7 interleaved runs; before
// each run (untimed) a commit to another table gives a new snapshot, so that
// no run is answered from the result kept for the one before.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_database.h"
#include "heap_peak.h"
#include "sql/session/connection.h"

namespace orvanta::sql::session {
namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
  const char* label;
  const char* ours;    // our statement; $1 is an INTEGER array when `array_param`
  const char* sqlite;  // the same question in SQLite's dialect
  bool array_param = false;
  // Asked inside BEGIN ... ROLLBACK after an uncommitted row at the top of
  // every key range, so that the write transaction's own pages answer it.
  bool in_txn = false;
};

// fk = 0 OR fk = 7 OR ... : 1,000 equalities; SQLite refuses the chain
// ("Expression tree is too large (maximum depth 1000)") and is asked the
// same question as fk IN (0, 7, ...).
const char* or_of_equalities() {
  static const std::string sql = [] {
    std::string out = "SELECT id FROM big WHERE fk = 0";
    for (int i = 1; i < 1000; ++i) out += " OR fk = " + std::to_string(i * 7);
    return out;
  }();
  return sql.c_str();
}
const char* in_list_of_equalities() {
  static const std::string sql = [] {
    std::string out = "SELECT id FROM big WHERE fk IN (0";
    for (int i = 1; i < 1000; ++i) out += ", " + std::to_string(i * 7);
    return out + ")";
  }();
  return sql.c_str();
}

const Shape kShapes[] = {
    {"fk BETWEEN", "SELECT id FROM big WHERE fk BETWEEN 700 AND 702",
     "SELECT id FROM big WHERE fk BETWEEN 700 AND 702"},
    {"s BETWEEN", "SELECT id FROM big WHERE s BETWEEN 'w100000700' AND 'w100000702'",
     "SELECT id FROM big WHERE s BETWEEN 'w100000700' AND 'w100000702'"},
    {"fk IN list", "SELECT id FROM big WHERE fk IN (7, 140, 2100)", "SELECT id FROM big WHERE fk IN (7, 140, 2100)"},
    {"s IN list", "SELECT id FROM big WHERE s IN ('w100000007', 'w100000140', 'w100002100')",
     "SELECT id FROM big WHERE s IN ('w100000007', 'w100000140', 'w100002100')"},
    {"fk = ANY($1)", "SELECT id FROM big WHERE fk = ANY($1)", "SELECT id FROM big WHERE fk IN (7, 140, 2100)", true},
    {"fk = a OR fk = b", "SELECT id FROM big WHERE fk = 7 OR fk = 140", "SELECT id FROM big WHERE fk = 7 OR fk = 140"},
    {"OR of 1,000 equalities", or_of_equalities(), in_list_of_equalities()},
    {"fk IN (SELECT)", "SELECT id FROM big WHERE fk IN (SELECT id FROM small)",
     "SELECT id FROM big WHERE fk IN (SELECT id FROM small)"},
    {"correlated EXISTS", "SELECT id FROM small WHERE EXISTS (SELECT 1 FROM big WHERE big.fk = small.id)",
     "SELECT id FROM small WHERE EXISTS (SELECT 1 FROM big WHERE big.fk = small.id)"},
    {"max(fk)", "SELECT max(fk) FROM big", "SELECT max(fk) FROM big"},
    {"ORDER BY s LIMIT 10", "SELECT id, s FROM big ORDER BY s LIMIT 10", "SELECT id, s FROM big ORDER BY s LIMIT 10"},
    {"ORDER BY fk DESC, id DESC LIMIT 10", "SELECT id FROM big ORDER BY fk DESC, id DESC LIMIT 10",
     "SELECT id FROM big ORDER BY fk DESC, id DESC LIMIT 10"},
    {"max(fk) inside BEGIN", "SELECT max(fk) FROM big", "SELECT max(fk) FROM big", false, true},
    {"ORDER BY fk DESC LIMIT 10 in BEGIN", "SELECT id FROM big ORDER BY fk DESC, id DESC LIMIT 10",
     "SELECT id FROM big ORDER BY fk DESC, id DESC LIMIT 10", false, true},
    {"ORDER BY id DESC LIMIT 10 in BEGIN", "SELECT id, s FROM big ORDER BY id DESC LIMIT 10",
     "SELECT id, s FROM big ORDER BY id DESC LIMIT 10", false, true},
};

// The uncommitted row of the in-transaction shapes.
constexpr const char* kTopRow = "INSERT INTO big VALUES (2000000000, 2000000000, 'w999999999')";

// The rows of big for `rows` (a multiple of 1,000), from a table of 1,000
// digits crossed with itself; the same text for both engines.
std::vector<std::string> setup_sql(std::size_t rows) {
  const std::string half = std::to_string(rows / 2);
  const std::string id = "(a.x * 1000 + b.x + 1)";
  return {
      "CREATE TABLE d (x INTEGER PRIMARY KEY)",
      "INSERT INTO d WITH RECURSIVE g(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM g WHERE x < 999) SELECT x FROM g",
      "CREATE TABLE big (id INTEGER PRIMARY KEY, fk INTEGER, s TEXT)",
      "INSERT INTO big SELECT " + id + ", (" + id + " * 7919) % " + half + ", 'w' || (100000000 + (" + id +
          " * 104729) % " + std::to_string(rows) + ") FROM d a, d b WHERE a.x < " + std::to_string(rows / 1000),
      "CREATE INDEX big_fk ON big (fk)",
      "CREATE INDEX big_s ON big (s)",
      "CREATE TABLE small (id INTEGER PRIMARY KEY)",
      "INSERT INTO small VALUES (7), (140), (700), (2100), (4000)",
      "CREATE TABLE bump (id INTEGER PRIMARY KEY, n INTEGER)",
      "INSERT INTO bump VALUES (1, 0)",
  };
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Ours {
  std::optional<Connection> c;
  explicit Ours(std::size_t rows) {
    auto opened = Connection::open(bench::memory_database(1 << 16));
    if (!opened) std::abort();
    c.emplace(std::move(*opened));
    for (const std::string& sql : setup_sql(rows)) {
      if (!c->execute(sql)) {
        std::fprintf(stderr, "set-up failed: %s\n", sql.c_str());
        std::abort();
      }
    }
  }
  // Milliseconds of one run, and the rows it gave.
  double run(const Shape& shape, std::size_t& rows) {
    if (!c->execute("UPDATE bump SET n = n + 1")) std::abort();
    if (shape.in_txn && (!c->execute("BEGIN") || !c->execute(kTopRow))) std::abort();
    std::vector<Value> params;
    if (shape.array_param) params.push_back(Value::array({Value::integer(7), Value::integer(140), Value::integer(2100)}));
    const auto start = Clock::now();
    auto result = c->query(shape.ours, params);
    const double ms = ms_since(start);
    if (shape.in_txn && !c->execute("ROLLBACK")) std::abort();
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", shape.label, result.error().message().c_str());
      std::abort();
    }
    rows = result->rows.size();
    return ms;
  }
};

struct Peer {
  sqlite3* db = nullptr;
  explicit Peer(std::size_t rows) {
    sqlite3_open(":memory:", &db);
    for (const std::string& sql : setup_sql(rows)) sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  ~Peer() { sqlite3_close(db); }
  double run(const Shape& shape, std::size_t& rows) {
    sqlite3_exec(db, "UPDATE bump SET n = n + 1", nullptr, nullptr, nullptr);
    if (shape.in_txn) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_exec(db, kTopRow, nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* stmt = nullptr;
    const auto start = Clock::now();
    sqlite3_prepare_v2(db, shape.sqlite, -1, &stmt, nullptr);
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    const double ms = ms_since(start);
    if (shape.in_txn) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ms;
  }
};

}  // namespace
}  // namespace orvanta::sql::session

int main() {
  using namespace orvanta::sql::session;
  constexpr std::size_t kSizes[] = {10'000, 100'000, 200'000, 1'000'000};
  constexpr std::size_t kShapeCount = std::size(kShapes);
  std::vector<std::vector<double>> ours(kShapeCount), peer(kShapeCount);
  std::vector<std::vector<long>> ours_kib(kShapeCount), peer_kib(kShapeCount);
  for (const std::size_t size : kSizes) {
    Ours o(size);
    Peer p(size);
    for (std::size_t s = 0; s < kShapeCount; ++s) {
      double best_ours = 1e30, best_peer = 1e30;
      long peak_ours = 0, peak_peer = 0;
      std::size_t rows_ours = 0, rows_peer = 0;
      for (int run = 0; run < 8; ++run) {
        orvanta::bench::PeakSampler ours_sampler;
        const double a = o.run(kShapes[s], rows_ours);
        peak_ours = std::max(peak_ours, ours_sampler.stop());
        orvanta::bench::PeakSampler peer_sampler;
        const double b = p.run(kShapes[s], rows_peer);
        peak_peer = std::max(peak_peer, peer_sampler.stop());
        if (run == 0) continue;  // warm-up
        best_ours = std::min(best_ours, a);
        best_peer = std::min(best_peer, b);
      }
      if (size == kSizes[0]) std::printf("%s: %zu rows\n", kShapes[s].label, rows_ours);
      if (rows_ours != rows_peer) {
        std::printf("%s at %zu rows: %zu rows against sqlite's %zu\n", kShapes[s].label, size, rows_ours, rows_peer);
      }
      ours[s].push_back(best_ours);
      peer[s].push_back(best_peer);
      ours_kib[s].push_back(peak_ours);
      peer_kib[s].push_back(peak_peer);
    }
  }
  std::printf("%-36s %8s %10s %10s %8s %13s %13s\n", "statement", "table", "ours ms", "sqlite ms", "ratio",
              "ours peak", "sqlite peak");
  for (std::size_t s = 0; s < kShapeCount; ++s) {
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
      std::printf("%-36s %8zu %10.3f %10.3f %7.2fx %+9.1f MiB %+9.1f MiB\n", kShapes[s].label, kSizes[i], ours[s][i],
                  peer[s][i], ours[s][i] / peer[s][i], ours_kib[s][i] / 1024.0, peer_kib[s][i] / 1024.0);
    }
    const double growth = std::log(ours[s].back() / ours[s].front()) / std::log(100.0);
    const double peer_growth = std::log(peer[s].back() / peer[s].front()) / std::log(100.0);
    std::printf("%-36s growth 10k->1M: ours %.2f, sqlite %.2f; at 200k %.2fx sqlite (goal within 10x, flat)\n\n",
                kShapes[s].label, growth, peer_growth, ours[s][2] / peer[s][2]);
  }
  return 0;
}
