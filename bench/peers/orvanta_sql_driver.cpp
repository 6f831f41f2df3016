// orvantadb's SQL side of the bulk-load comparison: the rows of
// driver_common.h inserted through the INSERT executor with one parsed
// statement, INSERT INTO t VALUES ($1, $2, $3), and its parameters per row,
// into t(id INTEGER PRIMARY KEY, name TEXT, data BLOB) in one write
// transaction of a file-backed database (as sql_peer_driver.cpp does through
// a prepared statement). This is the general INSERT road, without a compiled
// fast path.
//
// Usage: <driver> <dir> load <rows>
//        <driver> <dir> phases <rows>   where the time of a row goes: the same
//        rows stored straight through the transaction layer (keys and values
//        encoded by the SQL encoders), then through the executor
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver_common.h"
#include "orvanta_db.h"
#include "io/mmap_io.h"
#include "io/posix_file.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/parse_sql.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/rows/table_schema.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: <dir> <workload> ...");
  const std::string dir = argv[1];
  const std::string workload = argv[2];
  const std::int64_t rows = arg_int(argc, argv, 3, 1000000);
  if (workload == "load") {
    auto m = create_db(dir + "/orvanta.db");
    const double t0 = now_seconds();
    auto w = std::move(*m->begin_write());
    load_sql(*w, rows);
    const double t1 = now_seconds();
    if (!WriteTxn::commit(std::move(w))) fail("commit");
    const double t2 = now_seconds();
    report("rows_per_s", static_cast<double>(rows) / (t2 - t0));
    report("commit_s", t2 - t1);
    report("peak_mib", peak_rss_mib());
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
