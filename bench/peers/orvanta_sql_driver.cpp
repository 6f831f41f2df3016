// orvantadb's SQL side of the bulk-load comparison: the rows of
// driver_common.h inserted through a connection with one cached statement,
// INSERT INTO t VALUES ($1, $2, $3), and its parameters per row, into
// t(id INTEGER PRIMARY KEY, name TEXT, data BLOB) in one write transaction of
// a file-backed database (as sql_peer_driver.cpp does through a prepared
// statement), so the statement runs as its compiled plan.
//
// Usage: <driver> <dir> load <rows>
//        <driver> <dir> load_int <rows>  the same into i(id INTEGER PRIMARY
//        KEY, a INTEGER, b INTEGER): every column an INTEGER parameter
//        <driver> <dir> copy <rows>      t loaded and committed, then the time
//        of INSERT INTO t2 SELECT * FROM t (t2 of t's layout) with its commit
//        <driver> <dir> readers <rows> <threads> <count per thread>
//        point SELECTs through connections of one database opened as a user
//        opens it (page cache of 256 pages, or ORVANTA_CACHE_PAGES), each
//        thread its own connection, BEGIN READ ONLY per 100 lookups, as
//        sql_peer_driver.cpp's readers do; the rows go in through SQL first
//        <driver> <dir> phases <rows>   where the time of a row goes: the same
//        rows stored straight through the transaction layer (keys and values
//        encoded by the SQL encoders), then through the executor
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_common.h"
#include "orvanta_db.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "io/mmap_io.h"
#include "io/posix_file.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/parse_sql.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/session/connection.h"
#include "sql/write/insert_executor.h"
#include "txn/sync_mode.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace {

using namespace bench_driver;
using namespace orvanta;
using namespace orvanta::sql;

std::unique_ptr<TxnManager> create_db(const std::string& path) { return create_orvanta_db(path); }

TableColumn column(const char* name, TypeTag type, std::uint16_t position) {
  TableColumn c;
  c.name = name;
  c.data_type = type;
  c.position = position;
  c.nullable = position != 0;
  return c;
}

TableSchema table_t() {
  auto s = TableSchema::create("t",
                               {column("id", TypeTag::Integer, 0), column("name", TypeTag::Text, 1),
                                column("data", TypeTag::Blob, 2)},
                               {0}, {}, {}, {}, {});
  if (!s) fail("schema");
  return std::move(*s);
}

void fill_params(std::int64_t id, std::vector<Value>& params) {
  const bench_driver::Row r = make_row(id);
  params[0] = Value::integer(r.id);
  params[1] = Value::text(r.name);
  params[2] = Value::blob(Bytes(r.blob, r.blob + sizeof r.blob));
}

// Rows through the INSERT executor; seconds spent before the commit.
double load_sql(WriteTxn& w, std::int64_t rows) {
  sql::catalog::Catalog catalog;
  catalog.put_table(table_t());
  if (!w.create_table("t")) fail("create table");
  auto stmt = frontend::parse_statement("INSERT INTO t VALUES ($1, $2, $3)", false);
  if (!stmt) fail("parse");
  const auto& insert = *stmt->as<frontend::InsertStmt>();
  std::vector<Value> params(3);
  write::InsertOptions options;
  options.params = params;
  const double t0 = now_seconds();
  for (std::int64_t i = 0; i < rows; ++i) {
    fill_params(i * kSpacing, params);
    auto done = write::run_insert(w, catalog, insert, options);
    if (!done) fail("insert: " + done.error().message());
  }
  return now_seconds() - t0;
}

// The same rows encoded by the SQL encoders and stored with table_insert.
double load_storage(WriteTxn& w, std::int64_t rows) {
  if (!w.create_table("t")) fail("create table");
  std::vector<Value> params(3);
  KeyBuffer key;
  Bytes value;
  std::vector<Value> slots(2);
  const double t0 = now_seconds();
  for (std::int64_t i = 0; i < rows; ++i) {
    fill_params(i * kSpacing, params);
    key.clear();
    if (!encode_key_value(params[0], key)) fail("key");
    slots[0] = params[1];
    slots[1] = params[2];
    if (!encode_row(slots, value)) fail("row");
    if (!w.table_insert("t", key, value)) fail("insert");
  }
  return now_seconds() - t0;
}

// A new file database; its page cache: ORVANTA_CACHE_PAGES, else 2048 pages
// for the loads, else (`as_user`) the default a user gets. ORVANTA_WRITE_PAGES
// sets the pages a write transaction keeps before it moves some out.
std::shared_ptr<DatabaseCore> create_core(const std::string& path, bool as_user = false) {
  DatabaseBuilder builder(path);
  builder.argon2_profile = Argon2Profile::Iot;
  if (const char* pages = std::getenv("ORVANTA_CACHE_PAGES")) {
    builder.cache_size = std::strtoull(pages, nullptr, 10);
  } else if (!as_user) {
    builder.cache_size = 2048;
  }
  const std::string_view passphrase = "bench";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto core = std::move(builder).create();
  if (!core) fail("create " + path);
  if (const char* pages = std::getenv("ORVANTA_WRITE_PAGES")) {
    (*core)->txn_manager().set_write_page_limit(std::strtoull(pages, nullptr, 10));
  }
  return *core;
}

void run(sql::session::Connection& c, const std::string& sql) {
  auto done = c.execute(sql);
  if (!done) fail(sql + ": " + done.error().message());
}

// After the timings, table `table` must hold exactly `rows` rows with the
// loaded keys: a fast road that dropped or doubled rows would otherwise look
// fast. Reading the table back maps its pages, so the load's peak memory is
// reported before this.
void check_stored(sql::session::Connection& c, const std::string& table, std::int64_t rows) {
  auto counted = c.query("SELECT count(*), sum(id), min(id), max(id) FROM " + table, {});
  if (!counted || counted->rows.size() != 1) fail("count of " + table);
  const auto& row = counted->rows[0];
  if (row[0].as_integer() != rows || row[1].as_integer() != kSpacing * (rows * (rows - 1) / 2) ||
      row[2].as_integer() != 0 || row[3].as_integer() != (rows - 1) * kSpacing) {
    fail("table " + table + " does not hold the loaded rows");
  }
}

// Rows through one cached statement in one transaction, `fill` setting the
// parameters of row i; rows per second with the commit, and the commit.
template <class Fill>
void load_rows(sql::session::Connection& c, const char* sql, std::size_t width, std::int64_t rows, Fill fill) {
  std::vector<Value> params(width);
  HeapPeak heap;
  const double t0 = now_seconds();
  run(c, "BEGIN");
  for (std::int64_t i = 0; i < rows; ++i) {
    fill(i, params);
    auto done = c.execute_params(sql, params);
    if (!done) fail(std::string("insert: ") + done.error().message());
  }
  const double t1 = now_seconds();
  run(c, "COMMIT");
  const double t2 = now_seconds();
  report("rows_per_s", static_cast<double>(rows) / (t2 - t0));
  report("commit_s", t2 - t1);
  report("peak_heap_mib", heap.stop());
}

sql::session::Connection connect(const std::shared_ptr<DatabaseCore>& core) {
  auto c = sql::session::Connection::open(core);
  if (!c) fail("connect: " + c.error().message());
  return std::move(*c);
}

void fill_row(std::int64_t i, std::vector<Value>& params) { fill_params(i * kSpacing, params); }

void exec(sql::session::Connection& c, const char* sql) { run(c, sql); }

// `count` lookups of random ids below `bound`, a read transaction per 100.
std::int64_t sql_lookups(sql::session::Connection& c, std::int64_t bound, std::int64_t count,
                         std::uint64_t seed) {
  KeyStream keys(seed);
  std::vector<Value> params(1);
  std::int64_t found = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (i % 100 == 0) exec(c, "BEGIN READ ONLY");
    params[0] = Value::integer(keys.next(bound) * kSpacing);
    auto rows = c.query("SELECT name, data FROM t WHERE id = $1", params);
    if (!rows) fail("lookup: " + rows.error().message());
    found += static_cast<std::int64_t>(rows->rows.size());
    if (i % 100 == 99 || i + 1 == count) exec(c, "COMMIT");
  }
  return found;
}

void readers(const std::string& dir, std::int64_t rows, int threads, std::int64_t count) {
  auto core = create_core(dir + "/readers.odb", true);
  {
    sql::session::Connection c = connect(core);
    exec(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    exec(c, "BEGIN");
    std::vector<Value> params(3);
    for (std::int64_t i = 0; i < rows; ++i) {
      fill_params(i * kSpacing, params);
      if (auto done = c.execute_params("INSERT INTO t VALUES ($1, $2, $3)", params); !done) {
        fail("insert: " + done.error().message());
      }
    }
    exec(c, "COMMIT");
    sql_lookups(c, rows, count, 99);  // warm the cache
  }
  std::vector<sql::session::Connection> conns;
  for (int t = 0; t < threads; ++t) conns.push_back(connect(core));
  std::vector<std::thread> pool;
  const double t0 = now_seconds();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { sql_lookups(conns[t], rows, count, 1000 + t); });
  }
  for (std::thread& th : pool) th.join();
  const double t1 = now_seconds();
  report("lookups_per_s", static_cast<double>(count) * threads / (t1 - t0));
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: <dir> <workload> ...");
  const std::string dir = argv[1];
  const std::string workload = argv[2];
  const std::int64_t rows = arg_int(argc, argv, 3, 1000000);
  if (workload == "load" || workload == "copy") {
    auto core = create_core(dir + "/orvanta.db");
    auto c = connect(core);
    run(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    if (workload == "load") {
      load_rows(c, "INSERT INTO t VALUES ($1, $2, $3)", 3, rows, fill_row);
    } else {
      load_rows(c, "INSERT INTO t VALUES ($1, $2, $3)", 3, rows, fill_row);
      run(c, "CREATE TABLE t2 (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
      const double t0 = now_seconds();
      run(c, "INSERT INTO t2 SELECT * FROM t");
      report("copy_rows_per_s", static_cast<double>(rows) / (now_seconds() - t0));
    }
    report("peak_mib", peak_rss_mib());
    check_stored(c, "t", rows);
    if (workload == "copy") check_stored(c, "t2", rows);
  } else if (workload == "load_int") {
    auto core = create_core(dir + "/orvanta.db");
    auto c = connect(core);
    run(c, "CREATE TABLE i (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
    load_rows(c, "INSERT INTO i VALUES ($1, $2, $3)", 3, rows, [](std::int64_t i, std::vector<Value>& params) {
      params[0] = Value::integer(i * kSpacing);
      params[1] = Value::integer(i * 7);
      params[2] = Value::integer(-i);
    });
    report("peak_mib", peak_rss_mib());
    check_stored(c, "i", rows);
  } else if (workload == "readers") {
    readers(dir, rows, static_cast<int>(arg_int(argc, argv, 4, 1)), arg_int(argc, argv, 5, 100000));
  } else if (workload == "phases") {
    // Each road twice, alternating, on fresh databases; the faster run of
    // each counts, so that neither pays alone for the process's first pages.
    double storage = 1e300;
    double sql = 1e300;
    for (int round = 0; round < 2; ++round) {
      {
        auto m = create_db(dir + "/storage" + std::to_string(round) + ".db");
        auto w = std::move(*m->begin_write());
        storage = std::min(storage, load_storage(*w, rows));
      }
      {
        auto m = create_db(dir + "/sql" + std::to_string(round) + ".db");
        auto w = std::move(*m->begin_write());
        sql = std::min(sql, load_sql(*w, rows));
      }
    }
    report("storage_us_per_row", storage * 1e6 / static_cast<double>(rows));
    report("executor_us_per_row", sql * 1e6 / static_cast<double>(rows));
  } else {
    fail("unknown workload " + workload);
  }
  return 0;
}
