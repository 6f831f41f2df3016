// orvantadb's side of the UPDATE and DELETE comparison: the statements of
// sql_peer_driver.cpp's DML workloads through the UPDATE and DELETE
// executors, with parameters, in one write transaction of a file-backed
// database after the rows were loaded and committed in another. Tables:
// d(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, k INTEGER, name TEXT), with
// UNIQUE (k) for update_indexed; p(id) and c(id, pid REFERENCES p ON DELETE
// CASCADE) for cascade_delete. Rows have ids 0 .. rows-1, n 0, k = id.
// delete_exists: d(id, k = id) and s(id, k = 2 * id) with an index on s.k,
// rows each; DELETE FROM d WHERE EXISTS (SELECT 1 FROM s WHERE s.k = d.k)
// removes the half of d with an even k (rows_per_s counts d's rows).
//
// Usage: <driver> <dir> <update_range|delete_all|update_indexed|delete_range|cascade_delete|delete_exists> <rows>
//        <driver> <dir> <upsert|upsert_indexed> <keys>   (statements of driver_common.h)
// Prints rows_per_s (rows changed per second, statements and commit), the
// commit's share in seconds and peak memory.
//
// trigger_insert <rows>: rows inserted one statement each, in one
// transaction, into d whose AFTER INSERT row trigger logs (NEW.id, NEW.n)
// to log(id, n); rows_per_s as above. Besides, the same rows into a d
// without triggers (plain_rows_per_s) and into a d with only an UPDATE
// trigger (update_trigger_ratio: its time over the plain time), and the
// cost of one firing in microseconds (firing_us).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver_common.h"
#include "orvanta_db.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/create_trigger.h"
#include "sql/ddl/index_ddl.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/write/insert_executor.h"
#include "sql/write/update_delete.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace {

using namespace bench_driver;
using namespace orvanta;
using namespace orvanta::sql;

constexpr std::int64_t kRanges = 100;  // range statements per workload

struct Db {
  std::unique_ptr<TxnManager> manager;
  std::unique_ptr<WriteTxn> txn;
  catalog::Catalog catalog;

  explicit Db(const std::string& path) : manager(create_orvanta_db(path)) { begin(); }

  void begin() {
    auto w = manager->begin_write();
    if (!w) fail("begin");
    txn = std::move(*w);
  }
  void commit() {
    if (!WriteTxn::commit(std::move(txn))) fail("commit");
  }

  void create(const char* sql) {
    auto stmt = frontend::parse_statement(sql, false);
    if (!stmt) fail(std::string("parse ") + sql);
    if (!ddl::execute_create_table(*txn, catalog, *stmt->as<frontend::CreateTableStmt>())) fail(sql);
    if (!catalog::ensure_constraint_indexes(catalog, *txn)) fail("constraint indexes");
  }

  void index(const char* sql) {
    auto stmt = frontend::parse_statement(sql, false);
    if (!stmt) fail(std::string("parse ") + sql);
    if (!ddl::execute_create_index(*txn, catalog, *stmt->as<frontend::CreateIndexStmt>())) fail(sql);
  }

  void trigger(const char* sql) {
    auto stmt = frontend::parse_statement(sql, false);
    if (!stmt) fail(std::string("parse ") + sql);
    if (!ddl::execute_create_trigger(*txn, catalog, *stmt->as<frontend::CreateTriggerStmt>())) fail(sql);
  }

  // Runs a parsed statement once per parameter row; the rows it changed.
  std::uint64_t run(const frontend::Statement& stmt, std::vector<Value>& params) {
    eval::StatementCells cells;
    cells.params = params;
    auto guard = eval::StatementCellsGuard::install(cells);
    if (!guard) fail("cells");
    Result<write::WriteResult, SqlError> done = write::WriteResult{};
    if (const auto* insert = stmt.as<frontend::InsertStmt>()) {
      write::InsertOptions options;
      options.params = params;
      done = write::run_insert(*txn, catalog, *insert, options);
    } else if (const auto* update = stmt.as<frontend::UpdateStmt>()) {
      done = write::execute_update(*txn, catalog, *update);
    } else if (const auto* del = stmt.as<frontend::DeleteStmt>()) {
      done = write::execute_delete(*txn, catalog, *del);
    }
    if (!done) fail(done.error().message());
    return done->affected;
  }
};

frontend::Statement parse(const char* sql) {
  auto stmt = frontend::parse_statement(sql, false);
  if (!stmt) fail(std::string("parse ") + sql);
  return std::move(*stmt);
}

void load(Db& db, const char* sql, std::int64_t rows, bool child) {
  const frontend::Statement insert = parse(sql);
  std::vector<Value> params(child ? 2 : 4);
  for (std::int64_t i = 0; i < rows; ++i) {
    params[0] = Value::integer(i);
    if (child) {
      params[1] = Value::integer(0);
    } else {
      params[1] = Value::integer(0);
      params[2] = Value::integer(i);
      params[3] = Value::text("key-" + std::to_string(i));
    }
    db.run(insert, params);
  }
}

// `sql` over [lo, hi) key ranges covering every row.
std::uint64_t by_ranges(Db& db, const char* sql, std::int64_t rows) {
  const frontend::Statement stmt = parse(sql);
  std::vector<Value> params(2);
  const std::int64_t step = (rows + kRanges - 1) / kRanges;
  std::uint64_t changed = 0;
  for (std::int64_t lo = 0; lo < rows; lo += step) {
    params[0] = Value::integer(lo);
    params[1] = Value::integer(lo + step);
    changed += db.run(stmt, params);
  }
  return changed;
}

// The upsert workloads of driver_common.h: each statement parsed and run.
void upsert(Db& db, const std::string& workload, std::int64_t keys) {
  const bool indexed = workload == "upsert_indexed";
  db.create(indexed ? "CREATE TABLE u (k INTEGER PRIMARY KEY, n INTEGER, m INTEGER UNIQUE)"
                    : "CREATE TABLE u (k INTEGER PRIMARY KEY, n INTEGER)");
  const frontend::Statement insert = parse(indexed ? "INSERT INTO u VALUES ($1, 0, $1)" : "INSERT INTO u VALUES ($1, 0)");
  std::vector<Value> params(1);
  for (std::int64_t i = 0; i < keys; ++i) {
    params[0] = Value::integer(i);
    db.run(insert, params);
  }
  db.commit();
  db.begin();
  std::vector<std::string> statements;
  for (std::int64_t s = 0; s < kUpsertStatements; ++s) statements.push_back(upsert_sql(s, keys, indexed));
  std::vector<Value> none;
  const double t0 = now_seconds();
  std::uint64_t changed = 0;
  for (const std::string& sql : statements) changed += db.run(parse(sql.c_str()), none);
  db.commit();
  const double t1 = now_seconds();
  const std::int64_t proposed = kUpsertStatements * kUpsertRows;
  if (changed != static_cast<std::uint64_t>(proposed)) fail("changed " + std::to_string(changed) + " rows");
  report("rows_per_s", static_cast<double>(proposed) / (t1 - t0));
  report("peak_mib", peak_rss_mib());
}

// Seconds to insert `rows` rows into d (made by `create`, then `trigger`
// when given), statements and commit, on a fresh database.
double timed_insert(const std::string& path, std::int64_t rows, const char* trigger) {
  Db db(path);
  db.create("CREATE TABLE d (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, k INTEGER, name TEXT)");
  db.create("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  if (trigger != nullptr) db.trigger(trigger);
  db.commit();
  db.begin();
  const double t0 = now_seconds();
  load(db, "INSERT INTO d VALUES ($1, $2, $3, $4)", rows, false);
  db.commit();
  return now_seconds() - t0;
}

void trigger_insert(const std::string& dir, std::int64_t rows) {
  const double logged = timed_insert(dir + "/logged.db", rows,
                                     "CREATE TRIGGER lg AFTER INSERT ON d BEGIN INSERT INTO log VALUES (NEW.id, NEW.n); END");
  // The untriggered and UPDATE-trigger runs alternate twice; the faster of
  // each counts.
  double plain = 1e300;
  double update_only = 1e300;
  for (int round = 0; round < 2; ++round) {
    plain = std::min(plain, timed_insert(dir + "/plain" + std::to_string(round) + ".db", rows, nullptr));
    update_only = std::min(
        update_only, timed_insert(dir + "/upd" + std::to_string(round) + ".db", rows,
                                  "CREATE TRIGGER up AFTER UPDATE ON d BEGIN INSERT INTO log VALUES (NEW.id, NEW.n); END"));
  }
  report("rows_per_s", static_cast<double>(rows) / logged);
  report("plain_rows_per_s", static_cast<double>(rows) / plain);
  report("update_trigger_ratio", update_only / plain);
  report("firing_us", (logged - plain) * 1e6 / static_cast<double>(rows));
  report("peak_mib", peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: <dir> <workload> <rows>");
  const std::string workload = argv[2];
  if (workload == "upsert" || workload == "upsert_indexed") {
    Db db(std::string(argv[1]) + "/orvanta.db");
    upsert(db, workload, arg_int(argc, argv, 3, 10000));
    return 0;
  }
  const std::int64_t rows = arg_int(argc, argv, 3, 1000000);
  if (workload == "trigger_insert") {
    trigger_insert(argv[1], rows);
    return 0;
  }
  Db db(std::string(argv[1]) + "/orvanta.db");
  if (workload == "cascade_delete") {
    db.create("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    db.create("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE CASCADE)");
    std::vector<Value> one{Value::integer(0)};
    db.run(parse("INSERT INTO p VALUES ($1)"), one);
    load(db, "INSERT INTO c VALUES ($1, $2)", rows, true);
  } else if (workload == "delete_exists") {
    db.create("CREATE TABLE d (id INTEGER PRIMARY KEY, k INTEGER)");
    db.create("CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER)");
    db.index("CREATE INDEX s_k ON s (k)");
    const frontend::Statement into_d = parse("INSERT INTO d VALUES ($1, $1)");
    const frontend::Statement into_s = parse("INSERT INTO s VALUES ($1, $1 * 2)");
    std::vector<Value> id(1);
    for (std::int64_t i = 0; i < rows; ++i) {
      id[0] = Value::integer(i);
      db.run(into_d, id);
      db.run(into_s, id);
    }
  } else {
    db.create(workload == "update_indexed"
                  ? "CREATE TABLE d (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, k INTEGER UNIQUE, name TEXT)"
                  : "CREATE TABLE d (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, k INTEGER, name TEXT)");
    load(db, "INSERT INTO d VALUES ($1, $2, $3, $4)", rows, false);
  }
  db.commit();
  db.begin();
  std::vector<Value> none;
  const double t0 = now_seconds();
  std::uint64_t changed = 0;
  if (workload == "update_range") {
    changed = by_ranges(db, "UPDATE d SET n = n + 1 WHERE id >= $1 AND id < $2", rows);
  } else if (workload == "update_indexed") {
    changed = by_ranges(db, "UPDATE d SET k = k - 1 WHERE id >= $1 AND id < $2", rows);
  } else if (workload == "delete_range") {
    changed = by_ranges(db, "DELETE FROM d WHERE id >= $1 AND id < $2", rows);
  } else if (workload == "delete_all") {
    changed = db.run(parse("DELETE FROM d"), none);
  } else if (workload == "cascade_delete") {
    db.run(parse("DELETE FROM p"), none);
    changed = static_cast<std::uint64_t>(rows);
  } else if (workload == "delete_exists") {
    changed = db.run(parse("DELETE FROM d WHERE EXISTS (SELECT 1 FROM s WHERE s.k = d.k)"), none) * 2;
  } else {
    fail("unknown workload " + workload);
  }
  const double statements = now_seconds();
  db.commit();
  const double t1 = now_seconds();
  if (changed != static_cast<std::uint64_t>(rows)) fail("changed " + std::to_string(changed) + " rows");
  if (workload == "cascade_delete") {
    db.begin();
    auto left = db.txn->table_info("c");
    if (!left || *left != 0) fail("children left");
  }
  report("rows_per_s", static_cast<double>(rows) / (t1 - t0));
  report("commit_s", t1 - statements);
  report("peak_mib", peak_rss_mib());
  return 0;
}
