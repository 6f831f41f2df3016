// The SQL peers' side of the storage comparison: the same workloads as
// orvanta_driver.cpp through SQLite or SQLCipher (built twice: linked to
// SQLite, and with PEER_SQLCIPHER set, loading SQLCipher at run time through
// sqlite_api.h). Rows go into
// t(id INTEGER PRIMARY KEY, name TEXT, data BLOB) through prepared statements;
// WAL journal, 8 KiB pages, a 16 MiB page cache, synchronous FULL unless the
// workload asks for NORMAL.
//
// Usage: <driver> <dir> commit <full|normal|off> <preload> <count>
//        <driver> <dir> load <rows>
//        <driver> <dir> lookups <preload> <count>
//        <driver> <dir> readers <preload> <threads> <count per thread>
//        <driver> <dir> <update_range|delete_all|update_indexed|delete_range|cascade_delete> <rows>
//            the statements of orvanta_dml_driver.cpp, in one transaction
//            after the rows were loaded and committed in another
//        <driver> <dir> <upsert|upsert_indexed> <keys>
//            the INSERT ... ON CONFLICT statements of driver_common.h, likewise
//        <driver> <dir> memory_load <rows>
//            the atom rows of memory_rows.h in one transaction, indexed on
//            (region_id, kind)
//        <driver> <dir> trigger_insert <rows>
//            one INSERT per row, in one transaction, into d whose AFTER
//            INSERT row trigger logs (NEW.id, NEW.n) to log
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "driver_common.h"
#include "memory_rows.h"
#include "../sqlite_api.h"

namespace {

using namespace bench_driver;

// The peer's entry points: SQLite's, or SQLCipher's loaded at run time.
bench_sqlite::SqliteApi api;

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (api.exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string what = sql + ": " + (err != nullptr ? err : "?");
    api.free(err);
    fail(what);
  }
}

sqlite3* open_db(const std::string& path, const char* sync) {
  sqlite3* db = nullptr;
  if (api.open(path.c_str(), &db) != SQLITE_OK) fail("open " + path);
#ifdef PEER_SQLCIPHER
  // Keyed, so every page is encrypted and authenticated. The cipher keeps its
  // default settings but for the page size, 8 KiB as the other engines use,
  // set as this library wants it: its own 1 KiB default with the plain page
  // size pragma beside it gives "database disk image is malformed" once the
  // table outgrows the cache (1M-row copy). PEER_CIPHER_DEFAULT_PAGES=1 keeps
  // the library's own pages (and no page size pragma).
  exec(db, "PRAGMA key = 'bench passphrase'");
  const char* own_pages = std::getenv("PEER_CIPHER_DEFAULT_PAGES");
  const bool default_pages = own_pages != nullptr && std::string(own_pages) == "1";
  if (!default_pages) exec(db, "PRAGMA cipher_page_size = 8192");
#else
  const bool default_pages = false;
#endif
  if (!default_pages) exec(db, "PRAGMA page_size = 8192");
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, std::string("PRAGMA synchronous = ") + sync);
  exec(db, "PRAGMA cache_size = -16384");
  exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (api.prepare(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql);
  return s;
}

void insert_row(sqlite3_stmt* ins, std::int64_t id) {
  const Row r = make_row(id);
  api.bind_int64(ins, 1, r.id);
  api.bind_text(ins, 2, r.name.data(), static_cast<int>(r.name.size()), SQLITE_TRANSIENT);
  api.bind_blob(ins, 3, r.blob, sizeof r.blob, SQLITE_TRANSIENT);
  if (api.step(ins) != SQLITE_DONE) fail("insert");
  api.reset(ins);
}

void load(sqlite3* db, std::int64_t from, std::int64_t rows) {
  sqlite3_stmt* ins = prepare(db, "INSERT INTO t VALUES (?, ?, ?)");
  exec(db, "BEGIN");
  for (std::int64_t i = from; i < from + rows; ++i) insert_row(ins, i * kSpacing);
  exec(db, "COMMIT");
  api.finalize(ins);
}

// `count` lookups of random ids below `bound`, a read transaction per 100.
std::int64_t lookups(sqlite3* db, std::int64_t bound, std::int64_t count, std::uint64_t seed) {
  sqlite3_stmt* sel = prepare(db, "SELECT name, data FROM t WHERE id = ?");
  KeyStream keys(seed);
  std::int64_t found = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (i % 100 == 0) exec(db, "BEGIN");
    api.bind_int64(sel, 1, keys.next(bound) * kSpacing);
    if (api.step(sel) == SQLITE_ROW) {
      found += api.column_bytes(sel, 0) + api.column_bytes(sel, 1) > 0;
    }
    api.reset(sel);
    if (i % 100 == 99 || i + 1 == count) exec(db, "COMMIT");
  }
  api.finalize(sel);
  return found;
}

// Rows inserted per second, statements and commit, through a logging trigger.
void trigger_insert(const std::string& path, std::int64_t rows) {
  sqlite3* db = open_db(path, "FULL");
  exec(db, "CREATE TABLE d (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, k INTEGER, name TEXT)");
  exec(db, "CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  exec(db, "CREATE TRIGGER lg AFTER INSERT ON d BEGIN INSERT INTO log VALUES (NEW.id, NEW.n); END");
  sqlite3_stmt* ins = prepare(db, "INSERT INTO d VALUES (?, 0, ?, ?)");
  const double t0 = now_seconds();
  exec(db, "BEGIN");
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string name = "key-" + std::to_string(i);
    api.bind_int64(ins, 1, i);
    api.bind_int64(ins, 2, i);
    api.bind_text(ins, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (api.step(ins) != SQLITE_DONE) fail("insert");
    api.reset(ins);
  }
  exec(db, "COMMIT");
  const double t1 = now_seconds();
  api.finalize(ins);
  api.close(db);
  report("rows_per_s", static_cast<double>(rows) / (t1 - t0));
  report("peak_mib", peak_rss_mib());
}

// The atoms of memory_rows.h as rows of one table, the vector as a BLOB and
// the payload as TEXT, indexed on (region_id, kind), in one transaction:
// rows per second (statements and commit) and bytes per row on disk.
void memory_load(const std::string& path, std::int64_t rows) {
  std::vector<MemoryRow> atoms;
  atoms.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t n = 0; n < rows; ++n) atoms.push_back(make_memory_row(n));
  sqlite3* db = open_db(path, "FULL");
  exec(db,
       "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT NOT "
       "NULL, embedding BLOB NOT NULL, payload TEXT NOT NULL, text_content TEXT, score REAL, "
       "confidence REAL, access_count INTEGER, immutable INTEGER, created_at INTEGER, "
       "accessed_at INTEGER, expires_at INTEGER)");
  exec(db, "CREATE INDEX atoms_rk ON atoms (region_id, kind)");
  sqlite3_stmt* ins = prepare(
      db, "INSERT INTO atoms VALUES (?1, 1, 'note', ?2, ?3, ?4, 0.5, 1.0, 0, 0, ?5, ?5, NULL)");
  const double t0 = now_seconds();
  exec(db, "BEGIN");
  for (std::int64_t n = 0; n < rows; ++n) {
    const MemoryRow& row = atoms[static_cast<std::size_t>(n)];
    api.bind_int64(ins, 1, n + 1);
    api.bind_blob(ins, 2, row.vector.data(), static_cast<int>(row.vector.size() * sizeof(float)),
                  SQLITE_STATIC);
    api.bind_text(ins, 3, row.payload.data(), static_cast<int>(row.payload.size()), SQLITE_STATIC);
    api.bind_text(ins, 4, row.text.data(), static_cast<int>(row.text.size()), SQLITE_STATIC);
    api.bind_int64(ins, 5, 1'700'000'000'000'000 + n);
    if (api.step(ins) != SQLITE_DONE) fail("insert");
    api.reset(ins);
  }
  exec(db, "COMMIT");
  const double t1 = now_seconds();
  api.finalize(ins);
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  api.close(db);
  std::uint64_t bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    struct stat info{};
    if (::stat((path + suffix).c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
  }
  report("rows_per_s", static_cast<double>(rows) / (t1 - t0));
  report("bytes_per_row", static_cast<double>(bytes) / static_cast<double>(rows));
  report("peak_mib", peak_rss_mib());
}

// The DML workloads: rows changed per second, statements and commit.
void dml(const std::string& path, const std::string& workload, std::int64_t rows) {
  sqlite3* db = open_db(path, "FULL");
  exec(db, "PRAGMA foreign_keys = ON");
  exec(db, "BEGIN");
  if (workload == "cascade_delete") {
    exec(db, "CREATE TABLE p (id INTEGER PRIMARY KEY)");
    exec(db, "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE CASCADE)");
    exec(db, "CREATE INDEX c_pid ON c (pid)");
    exec(db, "INSERT INTO p VALUES (0)");
    sqlite3_stmt* ins = prepare(db, "INSERT INTO c VALUES (?, 0)");
    for (std::int64_t i = 0; i < rows; ++i) {
      api.bind_int64(ins, 1, i);
      if (api.step(ins) != SQLITE_DONE) fail("insert");
      api.reset(ins);
    }
    api.finalize(ins);
  } else if (workload == "delete_exists") {
    exec(db, "CREATE TABLE d (id INTEGER PRIMARY KEY, k INTEGER)");
    exec(db, "CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER)");
    exec(db, "CREATE INDEX s_k ON s (k)");
    sqlite3_stmt* into_d = prepare(db, "INSERT INTO d VALUES (?1, ?1)");
    sqlite3_stmt* into_s = prepare(db, "INSERT INTO s VALUES (?1, ?1 * 2)");
    for (std::int64_t i = 0; i < rows; ++i) {
      for (sqlite3_stmt* ins : {into_d, into_s}) {
        api.bind_int64(ins, 1, i);
        if (api.step(ins) != SQLITE_DONE) fail("insert");
        api.reset(ins);
      }
    }
    api.finalize(into_d);
    api.finalize(into_s);
  } else {
    exec(db, workload == "update_indexed"
                 ? "CREATE TABLE d (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, k INTEGER UNIQUE, name TEXT)"
                 : "CREATE TABLE d (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, k INTEGER, name TEXT)");
    sqlite3_stmt* ins = prepare(db, "INSERT INTO d VALUES (?, 0, ?, ?)");
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::string name = "key-" + std::to_string(i);
      api.bind_int64(ins, 1, i);
      api.bind_int64(ins, 2, i);
      api.bind_text(ins, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (api.step(ins) != SQLITE_DONE) fail("insert");
      api.reset(ins);
    }
    api.finalize(ins);
  }
  exec(db, "COMMIT");
  const char* sql = workload == "update_range"     ? "UPDATE d SET n = n + 1 WHERE id >= ? AND id < ?"
                    : workload == "update_indexed" ? "UPDATE d SET k = k - 1 WHERE id >= ? AND id < ?"
                    : workload == "delete_range"   ? "DELETE FROM d WHERE id >= ? AND id < ?"
                    : workload == "delete_all"     ? "DELETE FROM d"
                    : workload == "cascade_delete" ? "DELETE FROM p"
                    : workload == "delete_exists"  ? "DELETE FROM d WHERE EXISTS (SELECT 1 FROM s WHERE s.k = d.k)"
                                                   : nullptr;
  if (sql == nullptr) fail("unknown workload " + workload);
  sqlite3_stmt* stmt = prepare(db, sql);
  const bool ranges = api.bind_parameter_count(stmt) == 2;
  const std::int64_t step = ranges ? (rows + 99) / 100 : rows;
  const double t0 = now_seconds();
  exec(db, "BEGIN");
  for (std::int64_t lo = 0; lo < rows; lo += step) {
    if (ranges) {
      api.bind_int64(stmt, 1, lo);
      api.bind_int64(stmt, 2, lo + step);
    }
    if (api.step(stmt) != SQLITE_DONE) fail(sql);
    api.reset(stmt);
  }
  exec(db, "COMMIT");
  const double t1 = now_seconds();
  api.finalize(stmt);
  api.close(db);
  report("rows_per_s", static_cast<double>(rows) / (t1 - t0));
  report("peak_mib", peak_rss_mib());
}

// The upsert workloads of driver_common.h: rows proposed per second, each
// statement prepared and run, and the commit.
void upsert(const std::string& path, const std::string& workload, std::int64_t keys) {
  const bool indexed = workload == "upsert_indexed";
  sqlite3* db = open_db(path, "FULL");
  exec(db, "BEGIN");
  exec(db, indexed ? "CREATE TABLE u (k INTEGER PRIMARY KEY, n INTEGER, m INTEGER UNIQUE)"
                   : "CREATE TABLE u (k INTEGER PRIMARY KEY, n INTEGER)");
  sqlite3_stmt* ins = prepare(db, indexed ? "INSERT INTO u VALUES (?, 0, ?)" : "INSERT INTO u VALUES (?, 0)");
  for (std::int64_t i = 0; i < keys; ++i) {
    api.bind_int64(ins, 1, i);
    if (indexed) api.bind_int64(ins, 2, i);
    if (api.step(ins) != SQLITE_DONE) fail("insert");
    api.reset(ins);
  }
  api.finalize(ins);
  exec(db, "COMMIT");
  std::vector<std::string> statements;
  for (std::int64_t s = 0; s < kUpsertStatements; ++s) statements.push_back(upsert_sql(s, keys, indexed));
  const double t0 = now_seconds();
  exec(db, "BEGIN");
  for (const std::string& sql : statements) exec(db, sql.c_str());
  exec(db, "COMMIT");
  const double t1 = now_seconds();
  api.close(db);
  report("rows_per_s", static_cast<double>(kUpsertStatements * kUpsertRows) / (t1 - t0));
  report("peak_mib", peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: <dir> <workload> ...");
#ifdef PEER_SQLCIPHER
  const auto loaded = bench_sqlite::loaded_sqlcipher();
  if (!loaded) fail("libsqlcipher.so.0 or one of its entry points is missing");
  api = *loaded;
#else
  api = bench_sqlite::linked_sqlite();
#endif
  const std::string path = std::string(argv[1]) + "/peer.db";
  const std::string workload = argv[2];
  if (workload == "commit") {
    const std::string mode = argc > 3 ? argv[3] : "full";
    const std::int64_t preload = arg_int(argc, argv, 4, 1000000);
    const std::int64_t count = arg_int(argc, argv, 5, 200);
    sqlite3* db = open_db(path, mode == "normal" ? "NORMAL" : mode == "off" ? "OFF" : "FULL");
    load(db, 0, preload);
    sqlite3_stmt* ins = prepare(db, "INSERT OR REPLACE INTO t VALUES (?, ?, ?)");
    std::vector<double> times;
    KeyStream keys(7);
    const double cpu0 = cpu_seconds();
    for (std::int64_t i = 0; i < count; ++i) {
      // A new id between two loaded ones, anywhere in the table.
      const std::int64_t id = keys.next(preload) * kSpacing + 1 + i % (kSpacing - 1);
      const double t0 = now_seconds();
      exec(db, "BEGIN");
      insert_row(ins, id);
      exec(db, "COMMIT");
      times.push_back(now_seconds() - t0);
    }
    api.finalize(ins);
    api.close(db);
    const double cpu = cpu_seconds() - cpu0;
    std::sort(times.begin(), times.end());
    report("commit_us", times[times.size() / 2] * 1e6);
    report("commit_cpu_us", cpu / static_cast<double>(count) * 1e6);
  } else if (workload == "load" || workload == "load_int") {
    // load: the rows of driver_common.h; load_int: three INTEGERs per row.
    const std::int64_t rows = arg_int(argc, argv, 3, 1000000);
    const bool integers = workload == "load_int";
    sqlite3* db = open_db(path, "FULL");
    if (integers) exec(db, "CREATE TABLE i (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
    sqlite3_stmt* ins = prepare(db, integers ? "INSERT INTO i VALUES (?, ?, ?)" : "INSERT INTO t VALUES (?, ?, ?)");
    HeapPeak heap;
    const double t0 = now_seconds();
    exec(db, "BEGIN");
    for (std::int64_t i = 0; i < rows; ++i) {
      if (!integers) {
        insert_row(ins, i * kSpacing);
        continue;
      }
      api.bind_int64(ins, 1, i * kSpacing);
      api.bind_int64(ins, 2, i * 7);
      api.bind_int64(ins, 3, -i);
      if (api.step(ins) != SQLITE_DONE) fail("insert");
      api.reset(ins);
    }
    const double t1 = now_seconds();
    exec(db, "COMMIT");
    const double t2 = now_seconds();
    api.finalize(ins);
    api.close(db);
    report("rows_per_s", static_cast<double>(rows) / (t2 - t0));
    report("commit_s", t2 - t1);
    report("peak_mib", peak_rss_mib());
    report("peak_heap_mib", heap.stop());
  } else if (workload == "memory_load") {
    memory_load(path, arg_int(argc, argv, 3, 100000));
  } else if (workload == "copy") {
    const std::int64_t rows = arg_int(argc, argv, 3, 1000000);
    sqlite3* db = open_db(path, "FULL");
    load(db, 0, rows);
    exec(db, "CREATE TABLE t2 (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    const double t0 = now_seconds();
    exec(db, "INSERT INTO t2 SELECT * FROM t");
    const double t1 = now_seconds();
    api.close(db);
    report("copy_rows_per_s", static_cast<double>(rows) / (t1 - t0));
    report("peak_mib", peak_rss_mib());
  } else if (workload == "lookups" || workload == "readers") {
    const std::int64_t preload = arg_int(argc, argv, 3, 1000000);
    const int threads = workload == "readers" ? static_cast<int>(arg_int(argc, argv, 4, 1)) : 1;
    const std::int64_t count = arg_int(argc, argv, workload == "readers" ? 5 : 4, 100000);
    {
      sqlite3* db = open_db(path, "FULL");
      load(db, 0, preload);
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      api.close(db);
    }
    std::vector<sqlite3*> conns;
    for (int t = 0; t < threads; ++t) conns.push_back(open_db(path, "FULL"));
    if (workload == "readers") {
      for (sqlite3* db : conns) lookups(db, preload, count, 99);  // warm each cache
    }
    std::vector<std::thread> pool;
    const double t0 = now_seconds();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] { lookups(conns[t], preload, count, 1000 + t); });
    }
    for (std::thread& th : pool) th.join();
    const double t1 = now_seconds();
    for (sqlite3* db : conns) api.close(db);
    report("lookups_per_s", static_cast<double>(count) * threads / (t1 - t0));
  } else if (workload == "upsert" || workload == "upsert_indexed") {
    upsert(path, workload, arg_int(argc, argv, 3, 10000));
  } else if (workload == "trigger_insert") {
    trigger_insert(path, arg_int(argc, argv, 3, 100000));
  } else {
    dml(path, workload, arg_int(argc, argv, 3, 1000000));
  }
  return 0;
}
