// The fused one-table scans over a million rows beside SQLite and SQLCipher
// in one run: t(id INTEGER PRIMARY KEY, g INTEGER, v INTEGER, s TEXT) with
// g = id % 1000 and an index on g, in a file of each engine, read after a
// warm-up run (cached). Ours runs each query with the fused scans on and
// off (the general road), on one thread and on eight. Every engine commits a
// one-row write to another table before each timed run: ours would
// otherwise answer a repeated statement from its result cache.
//
// SQLCipher is loaded at run time (libsqlcipher.so.0, its symbols kept
// apart from SQLite's); without it its column reads "-".
//
// Output: per query the median milliseconds of each engine, then the ratios
// the targets name: peer / fused (>= 1.5 for SQLCipher, >= 1.0 for SQLite,
// >= 2 for the aggregate on 8 threads against SQLite) and general / fused.
#include <sqlite3.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_api.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "sql/select/fused/fused_plan.h"
#include "sql/session/connection.h"

namespace {

constexpr int kRows = 1'000'000;
constexpr int kRuns = 5;

struct Query {
  const char* label;
  const char* sql;
};

constexpr Query kQueries[] = {
    {"aggregate", "SELECT COUNT(v), SUM(v), MIN(v), MAX(v) FROM t"},
    {"group by g", "SELECT g, COUNT(*), SUM(v) FROM t GROUP BY g"},
    {"order by v limit 10", "SELECT id, v FROM t ORDER BY v LIMIT 10"},
    {"order by s desc, id", "SELECT id, s FROM t ORDER BY s DESC, id LIMIT 10"},
    {"distinct g", "SELECT DISTINCT g FROM t"},
    {"count where g = 7", "SELECT COUNT(*) FROM t WHERE g = 7"},
    // No entry matches: the statement's fixed cost alone.
    {"count where g = -1", "SELECT COUNT(*) FROM t WHERE g = -1"},
};

// Median wall time of at least kRuns calls, more for a short query (until
// 100 ms were timed, at most 1001 calls), after one warm-up call; `before`
// runs untimed ahead of each call.
double median_ms(const std::function<void()>& fn, const std::function<void()>& before = [] {}) {
  before();
  fn();
  std::vector<double> times;
  double timed = 0;
  while (times.size() < kRuns || (timed < 100 && times.size() < 1001)) {
    before();
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    timed += times.back();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::int64_t value_of(int id) { return static_cast<std::int64_t>((id * 2654435761u) % 1'000'003u); }

// ---- SQLite and SQLCipher (sqlite_api.h) ----

using bench_sqlite::SqliteApi;
using bench_sqlite::linked_sqlite;
using bench_sqlite::loaded_sqlcipher;

class SqlPeer {
 public:
  SqlPeer(SqliteApi api, const std::string& path, bool keyed) : api_(api) {
    api_.open(path.c_str(), &db_);
    // SQLCipher takes its page size from cipher_page_size; the plain pragma
    // alone leaves its file unreadable once the table outgrows the cache.
    if (keyed) exec("PRAGMA key = 'bench passphrase'");
    if (keyed) exec("PRAGMA cipher_page_size = 8192");
    exec("PRAGMA page_size = 8192");
    exec("PRAGMA cache_size = -1000000");
    exec("PRAGMA journal_mode = WAL");
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, v INTEGER, s TEXT)");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    api_.prepare(db_, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (int id = 1; id <= kRows; ++id) {
      const std::string s = "name " + std::to_string(id % 5000);
      api_.bind_int64(insert, 1, id);
      api_.bind_int64(insert, 2, id % 1000);
      api_.bind_int64(insert, 3, value_of(id));
      api_.bind_text(insert, 4, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      api_.step(insert);
      api_.reset(insert);
    }
    api_.finalize(insert);
    exec("COMMIT");
    exec("CREATE INDEX t_g ON t(g)");
    exec("CREATE TABLE bump(n INTEGER PRIMARY KEY)");
  }
  ~SqlPeer() { api_.close(db_); }

  double time(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    api_.prepare(db_, sql, -1, &stmt, nullptr);
    const double ms = median_ms(
        [&] {
          while (api_.step(stmt) == SQLITE_ROW) {
          }
          api_.reset(stmt);
        },
        // The commit ours makes before each run (for its result cache), made
        // here too, so both engines run right after one.
        [&] { exec("INSERT OR REPLACE INTO bump VALUES (1)"); });
    api_.finalize(stmt);
    return ms;
  }

 private:
  void exec(const char* sql) {
    if (api_.exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "peer: %s failed\n", sql);
      std::exit(1);
    }
  }
  SqliteApi api_;
  sqlite3* db_ = nullptr;
};

// ---- ours ----

std::shared_ptr<orvanta::DatabaseCore> orvanta_file(const std::string& path) {
  orvanta::DatabaseBuilder builder(path);
  builder.argon2_profile = orvanta::Argon2Profile::Iot;
  builder.cache_size = 65536;  // pages: the whole table stays cached
  const std::string_view passphrase = "bench passphrase";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto core = std::move(builder).create();
  if (!core) {
    std::fprintf(stderr, "create %s: %s\n", path.c_str(), core.error().message().c_str());
    std::exit(1);
  }
  return *core;
}

void must(const orvanta::sql::session::ScriptOutcome& out) {
  if (out.error) {
    std::fprintf(stderr, "orvanta: %s\n", out.error->message().c_str());
    std::exit(1);
  }
}

void fill(orvanta::sql::session::Connection& c) {
  must(c.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER, s TEXT)"));
  must(c.execute_script("BEGIN"));
  for (int first = 1; first <= kRows; first += 1000) {
    std::string sql = "INSERT INTO t VALUES ";
    for (int id = first; id < first + 1000; ++id) {
      sql += (id == first ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(id % 1000) + ", " +
             std::to_string(value_of(id)) + ", 'name " + std::to_string(id % 5000) + "')";
    }
    must(c.execute_script(sql));
  }
  must(c.execute_script("COMMIT"));
  must(c.execute_script("CREATE INDEX t_g ON t (g)"));
  must(c.execute_script("CREATE TABLE bump (n INTEGER PRIMARY KEY)"));
}

double orvanta_time(orvanta::sql::session::Connection& c, const char* sql, bool fused, int threads) {
  orvanta::sql::select::set_fused_scans_enabled(fused);
  tbb::task_arena arena(threads);
  double ms = 0;
  arena.execute([&] {
    ms = median_ms(
        [&] {
          auto result = c.query(sql);
          if (!result) {
            std::fprintf(stderr, "orvanta: %s: %s\n", sql, result.error().message().c_str());
            std::exit(1);
          }
        },
        // A commit to another table before each run: the compiled plan
        // stays, its result cache (kept per snapshot) does not answer.
        [&] { must(c.execute_script("INSERT INTO bump VALUES (1) ON CONFLICT (n) DO UPDATE SET n = 1")); });
  });
  orvanta::sql::select::set_fused_scans_enabled(true);
  return ms;
}

}  // namespace

// Arguments: an optional part of a query label (only those queries run) and
// "ours" (the peers are not loaded) or "profile" (the peers are not loaded,
// and the queries run only fused for 3 seconds each, after a line "profile"
// on stderr, on the threads of a third argument, default 1), for profiling.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const std::string_view mode = argc > 2 ? argv[2] : "";
  const bool peers = mode != "ours" && mode != "profile";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("fused_scan_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto core = orvanta_file((dir / "orvanta.odb").string());
  auto connection = orvanta::sql::session::Connection::open(core);
  if (!connection) return 1;
  fill(*connection);
  std::optional<SqlPeer> sqlite;
  std::optional<SqlPeer> sqlcipher;
  if (peers) {
    sqlite.emplace(linked_sqlite(), (dir / "sqlite.db").string(), false);
    if (auto api = loaded_sqlcipher()) sqlcipher.emplace(*api, (dir / "sqlcipher.db").string(), true);
  }

  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  if (mode == "profile") {
    std::fprintf(stderr, "profile\n");
    for (const Query& q : kQueries) {
      if (std::string_view(q.label).find(only) == std::string_view::npos) continue;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < until) orvanta_time(*connection, q.sql, true, threads);
    }
    core.reset();
    fs::remove_all(dir);
    return 0;
  }
  std::printf("%-22s %10s %10s %10s %10s %10s %10s | %8s %8s %8s %8s\n", "query (ms)", "fused x1", "fused x8",
              "general", "sqlite", "sqlcipher", "", "lite/f8", "ciph/f8", "gen/f1", "gen/f8");
  for (const Query& q : kQueries) {
    if (std::string_view(q.label).find(only) == std::string_view::npos) continue;
    const double f1 = orvanta_time(*connection, q.sql, true, 1);
    const double f8 = orvanta_time(*connection, q.sql, true, 8);
    const double general = orvanta_time(*connection, q.sql, false, 1);
    const double lite = sqlite ? sqlite->time(q.sql) : 0;
    const double cipher = sqlcipher ? sqlcipher->time(q.sql) : 0;
    char cipher_text[32] = "-";
    char cipher_ratio[32] = "-";
    if (sqlcipher) {
      std::snprintf(cipher_text, sizeof cipher_text, "%.3f", cipher);
      std::snprintf(cipher_ratio, sizeof cipher_ratio, "%.2f", cipher / f8);
    }
    std::printf("%-22s %10.3f %10.3f %10.3f %10.3f %10s %10s | %8.2f %8s %8.2f %8.2f\n", q.label, f1, f8, general,
                lite, cipher_text, "", lite / f8, cipher_ratio, general / f1, general / f8);
  }
  core.reset();
  fs::remove_all(dir);
  return 0;
}
