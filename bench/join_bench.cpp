// Joins through the executor's read entry point, beside SQLite (in memory;
// both sides with an index on orders(cust)) answering the same statements over the same
// rows in the same run. Tables: regions 100 rows, customers 100k (region),
// orders 1M (cust, amount); small1 and small2 1k rows each.
//   J1: orders JOIN customers, grouped by region;
//   J4: the same reaching the region's name through regions;
//   J2: customers LEFT JOIN orders WHERE o.id IS NULL (customers without
//       orders);
//   J3: the J1 join restricted by WHERE o.id = $1 (we read both tables whole;
//       SQLite looks the row up);
//   J5: a 1k x 1k comma join WHERE a.k = b.k (joined by key, not filtered
//       from the product);
//   L1: each customer's three largest orders through JOIN LATERAL without ON
//       (one key table over orders); SQLite, without LATERAL, answers the
//       same rows with row_number() over a partition per customer
//       (bench/lateral_pg_peer.py times PostgreSQL's LATERAL on the same rows);
//   C1: a correlated scalar subquery per customer over its region (100k rows,
//       100 keys): a select item answered for all customers by one read of
//       regions;
//   C2: the same subquery made volatile, so it runs for every row;
//   S1: customers with an order of amount < 10 (EXISTS, per customer);
//   S4: customers with more than 12 orders ((SELECT count(*) ...) > 12);
//   S5: each customer's largest order ((SELECT max(amount) ...)).
//   S2: customers without an order of amount < 10 (NOT EXISTS);
//   S3: customers IN an uncorrelated subquery over orders;
//   S6: customers whose region is among their orders' amounts (correlated IN);
//   S7: 12 < (SELECT count(*) ...), the S4 question with the subquery on the
//       right.
//   W1: S1 and S2 run in the read snapshot, then in a write transaction,
//       beside SQLite (write/read is the ratio of the two forms).
// S1, S2, S5, S6 and S7 read orders once when the keyed subquery road is on
// (S5 as a select item answered for all customers at once); the
// "PerRow" runs turn it off for the same statements.
// The S statements run one subquery per customer (100k), each reading the
// customer's orders through the index.
// Reported per statement: ours and SQLite in ms and sqlite/ours; the peak
// resident size after J1 (ru_maxrss; it includes the tables of both sides).
// Our store encrypts and authenticates every page; SQLite's does neither.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "bench_tables.h"
#include "io/memory_io.h"
#include "sql/catalog/catalog.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/select/subquery/decorrelation.h"
#include "sql/select/query_execution.h"
#include "sql/plan/access_path.h"
#include "sql/rows/index_key.h"
#include "sql/rows/table_schema.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::select {
namespace {

constexpr std::int64_t kRegions = 100;
constexpr std::int64_t kCustomers = 100'000;
constexpr std::int64_t kOrders = 1'000'000;
constexpr std::int64_t kSmall = 1'000;
constexpr std::array<std::uint8_t, 32> kDek = {1, 2, 3};
constexpr std::array<std::uint8_t, 32> kMacKey = {4, 5, 6};
constexpr std::array<std::uint8_t, 32> kKeyCheck = {7};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every 10th customer has no order.
std::int64_t cust_of(std::int64_t order) {
  const std::int64_t c = 1 + (order * 7919) % kCustomers;
  return c % 10 == 0 ? c - 1 : c;
}
std::int64_t region_of(std::int64_t cust) { return 1 + cust % kRegions; }
std::int64_t small_key(std::int64_t id, std::int64_t salt) { return (id * salt) % 1'500; }

// `indexed`: a one-column index "<name>_<column>" on that position.
TableSchema table(const char* name, std::vector<std::pair<const char*, TypeTag>> columns,
                  std::optional<std::uint16_t> indexed = std::nullopt) {
  std::vector<TableColumn> cols(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    cols[i].name = columns[i].first;
    cols[i].data_type = columns[i].second;
    cols[i].position = static_cast<std::uint16_t>(i);
  }
  std::vector<IndexSchema> indexes;
  if (indexed) {
    IndexSchema index;
    index.name = std::string(name) + "_" + columns[*indexed].first;
    index.columns.push_back(IndexKey{IndexKey::Column{*indexed, Collation::Binary}});
    indexes.push_back(std::move(index));
  }
  return *TableSchema::create(name, std::move(cols), {0}, std::move(indexes), {}, {}, {});
}

// The entries of every index of `schema` for rows [first, end).
template <class RowOf>
bool fill_indexes(WriteTxn& txn, const TableSchema& schema, std::int64_t first, std::int64_t end, RowOf&& row_of) {
  for (const IndexSchema& index : schema.indexes) {
    if (!txn.create_table(plan::index_table_name(schema.name, index.name))) return false;
  }
  KeyBuffer key;
  for (std::int64_t i = first; i < end; ++i) {
    const Row row = row_of(i);
    const std::array<Value, 1> pk = {row[0]};
    for (const IndexSchema& index : schema.indexes) {
      key.clear();
      auto value = index_key_values(index, row, pk);
      if (!index_key_from_columns(index, row, pk, key) || !value) return false;
      if (!txn.table_insert(plan::index_table_name(schema.name, index.name), key, *value)) return false;
    }
  }
  return true;
}

frontend::SelectQuery query(const char* sql) {
  auto parsed = frontend::parse_statement(sql, true);
  if (!parsed) std::abort();
  return *parsed->as<frontend::SelectQuery>();
}

struct OurTables {
  std::unique_ptr<TxnManager> manager;
  catalog::Catalog catalog;

  OurTables() {
    auto m = TxnManager::create(std::make_unique<MemoryIo>(), kDek, kMacKey, 1, 7, kKeyCheck, 65536,
                                SyncMode::Off);
    if (!m) std::abort();
    manager = std::move(*m);
    const TableSchema regions = table("regions", {{"id", TypeTag::Integer}, {"name", TypeTag::Text}});
    const TableSchema customers = table("customers", {{"id", TypeTag::Integer}, {"region", TypeTag::Integer}});
    const TableSchema orders =
        table("orders", {{"id", TypeTag::Integer}, {"cust", TypeTag::Integer}, {"amount", TypeTag::Integer}}, 1);
    const TableSchema small1 = table("small1", {{"id", TypeTag::Integer}, {"k", TypeTag::Integer}});
    const TableSchema small2 = table("small2", {{"id", TypeTag::Integer}, {"k", TypeTag::Integer}});
    auto txn = std::move(*manager->begin_write());
    for (const TableSchema* t : {&regions, &customers, &orders, &small1, &small2}) {
      if (!txn->create_table(t->name)) std::abort();
    }
    bool filled = bench::fill_table(*txn, regions, 1, kRegions + 1, [](std::int64_t id) {
      return Row{Value::integer(id), Value::text("region-" + std::to_string(id))};
    });
    filled = filled && bench::fill_table(*txn, customers, 1, kCustomers + 1, [](std::int64_t id) {
      return Row{Value::integer(id), Value::integer(region_of(id))};
    });
    const auto order_row = [](std::int64_t id) {
      return Row{Value::integer(id), Value::integer(cust_of(id)), Value::integer(id % 1000)};
    };
    filled = filled && bench::fill_table(*txn, orders, 1, kOrders + 1, order_row);
    filled = filled && fill_indexes(*txn, orders, 1, kOrders + 1, order_row);
    filled = filled && bench::fill_table(*txn, small1, 1, kSmall + 1, [](std::int64_t id) {
      return Row{Value::integer(id), Value::integer(small_key(id, 7))};
    });
    filled = filled && bench::fill_table(*txn, small2, 1, kSmall + 1, [](std::int64_t id) {
      return Row{Value::integer(id), Value::integer(small_key(id, 11))};
    });
    if (!filled || !WriteTxn::commit(std::move(txn))) std::abort();
    for (const TableSchema* t : {&regions, &customers, &orders, &small1, &small2}) catalog.put_table(*t);
  }

  std::size_t run(const frontend::SelectQuery& q) {
    auto txn = manager->begin_read();
    auto r = run_read_query(*txn, catalog, q);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::abort();
    }
    return r->rows.size();
  }

  // The same query inside a write transaction that is then dropped.
  std::size_t run_in_write(const frontend::SelectQuery& q) {
    auto txn = manager->begin_write();
    if (!txn) std::abort();
    auto r = run_write_query(**txn, catalog, q);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::abort();
    }
    return r->rows.size();
  }
};

struct SqliteTables {
  sqlite3* db = nullptr;
  SqliteTables() {
    sqlite3_open(":memory:", &db);
    bench::sqlite_fill(db, "CREATE TABLE regions(id INTEGER PRIMARY KEY, name TEXT)",
                       "INSERT INTO regions VALUES(?, ?)", 1, kRegions + 1, [](sqlite3_stmt* s, std::int64_t id) {
                         const std::string name = "region-" + std::to_string(id);
                         sqlite3_bind_int64(s, 1, id);
                         sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                       });
    bench::sqlite_fill(db, "CREATE TABLE customers(id INTEGER PRIMARY KEY, region INTEGER)",
                       "INSERT INTO customers VALUES(?, ?)", 1, kCustomers + 1, [](sqlite3_stmt* s, std::int64_t id) {
                         sqlite3_bind_int64(s, 1, id);
                         sqlite3_bind_int64(s, 2, region_of(id));
                       });
    bench::sqlite_fill(db, "CREATE TABLE orders(id INTEGER PRIMARY KEY, cust INTEGER, amount INTEGER)",
                       "INSERT INTO orders VALUES(?, ?, ?)", 1, kOrders + 1, [](sqlite3_stmt* s, std::int64_t id) {
                         sqlite3_bind_int64(s, 1, id);
                         sqlite3_bind_int64(s, 2, cust_of(id));
                         sqlite3_bind_int64(s, 3, id % 1000);
                       });
    for (const auto& [name, salt] : {std::pair{"small1", 7}, std::pair{"small2", 11}}) {
      const std::string create = std::string("CREATE TABLE ") + name + "(id INTEGER PRIMARY KEY, k INTEGER)";
      const std::string insert = std::string("INSERT INTO ") + name + " VALUES(?, ?)";
      bench::sqlite_fill(db, create.c_str(), insert.c_str(), 1, kSmall + 1, [salt](sqlite3_stmt* s, std::int64_t id) {
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, small_key(id, salt));
      });
    }
    sqlite3_exec(db, "CREATE INDEX orders_cust ON orders(cust)", nullptr, nullptr, nullptr);
  }
  ~SqliteTables() { sqlite3_close(db); }
};

OurTables& ours() {
  static OurTables tables;
  return tables;
}
SqliteTables& peer() {
  static SqliteTables tables;
  return tables;
}

// One statement on both sides, with $1 / ? bound to `param` when given; the
// peer runs `peer_form` instead when given (a statement it cannot parse).
void side_by_side(benchmark::State& state, const char* sql, std::optional<std::int64_t> param = std::nullopt,
                  const char* peer_form = nullptr) {
  ours();
  peer();
  const frontend::SelectQuery q = query(sql);
  std::string peer_sql = peer_form != nullptr ? peer_form : sql;
  if (const auto at = peer_sql.find("$1"); at != std::string::npos) peer_sql.replace(at, 2, "?");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(peer().db, peer_sql.c_str(), -1, &stmt, nullptr);
  double ours_s = 0, peer_s = 0;
  std::size_t ours_rows = 0, peer_rows = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      std::array<Value, 1> params = {Value::integer(param.value_or(0))};
      eval::StatementCells cells;
      if (param) cells.params = params;
      auto guard = eval::StatementCellsGuard::install(cells);
      ours_rows = ours().run(q);
    }
    const double o = seconds_since(start);
    start = Clock::now();
    sqlite3_reset(stmt);
    if (param) sqlite3_bind_int64(stmt, 1, *param);
    peer_rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++peer_rows;
    const double p = seconds_since(start);
    ours_s += o;
    peer_s += p;
    state.SetIterationTime(o + p);
  }
  sqlite3_finalize(stmt);
  if (ours_rows != peer_rows) {
    std::fprintf(stderr, "%s: %zu rows here, %zu in SQLite\n", sql, ours_rows, peer_rows);
    std::abort();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows_out"] = static_cast<double>(ours_rows);
  state.counters["ours_ms"] = 1e3 * ours_s / n;
  state.counters["sqlite_ms"] = 1e3 * peer_s / n;
  state.counters["sqlite/ours"] = peer_s / ours_s;
}

void BM_J1_OrdersCustomersByRegion(benchmark::State& state) {
  side_by_side(state,
               "SELECT c.region, count(*), sum(o.amount) FROM orders o JOIN customers c ON o.cust = c.id "
               "GROUP BY c.region");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_J1_OrdersCustomersByRegion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_J4_ThroughRegions(benchmark::State& state) {
  side_by_side(state,
               "SELECT r.name, count(*) FROM orders o JOIN customers c ON o.cust = c.id "
               "JOIN regions r ON c.region = r.id GROUP BY r.name");
}
BENCHMARK(BM_J4_ThroughRegions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_J2_CustomersWithoutOrders(benchmark::State& state) {
  side_by_side(state, "SELECT c.id FROM customers c LEFT JOIN orders o ON o.cust = c.id WHERE o.id IS NULL");
}
BENCHMARK(BM_J2_CustomersWithoutOrders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_J3_OneOrder(benchmark::State& state) {
  side_by_side(state, "SELECT c.region, o.amount FROM orders o JOIN customers c ON o.cust = c.id WHERE o.id = $1",
               424'242);
}
BENCHMARK(BM_J3_OneOrder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_J5_CommaJoinWhereEquality(benchmark::State& state) {
  side_by_side(state, "SELECT a.id, b.id FROM small1 a, small2 b WHERE a.k = b.k");
}
BENCHMARK(BM_J5_CommaJoinWhereEquality)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_L1_LateralTopThreePerCustomer(benchmark::State& state) {
  side_by_side(state,
               "SELECT c.id, x.amount FROM customers c JOIN LATERAL (SELECT amount FROM orders o "
               "WHERE o.cust = c.id ORDER BY amount DESC LIMIT 3) x",
               std::nullopt,
               "SELECT c.id, o.amount FROM customers c JOIN (SELECT cust, amount, row_number() OVER "
               "(PARTITION BY cust ORDER BY amount DESC) AS rn FROM orders) o ON o.cust = c.id WHERE o.rn <= 3");
}
BENCHMARK(BM_L1_LateralTopThreePerCustomer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_C1_CorrelatedPerKey(benchmark::State& state) {
  side_by_side(state, "SELECT c.id, (SELECT r.name FROM regions r WHERE r.id = c.region) FROM customers c");
}
BENCHMARK(BM_C1_CorrelatedPerKey)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr const char* kS1 =
    "SELECT c.id FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id AND o.amount < 10)";
constexpr const char* kS2 =
    "SELECT c.id FROM customers c WHERE NOT EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id AND o.amount < 10)";
constexpr const char* kS6 =
    "SELECT c.id FROM customers c WHERE c.region IN (SELECT o.amount FROM orders o WHERE o.cust = c.id)";
constexpr const char* kS7 =
    "SELECT c.id FROM customers c WHERE 12 < (SELECT count(*) FROM orders o WHERE o.cust = c.id)";

void BM_S1_ExistsPerCustomer(benchmark::State& state) { side_by_side(state, kS1); }
BENCHMARK(BM_S1_ExistsPerCustomer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_S4_CountPerCustomer(benchmark::State& state) {
  side_by_side(state, "SELECT c.id FROM customers c WHERE (SELECT count(*) FROM orders o WHERE o.cust = c.id) > 12");
}
BENCHMARK(BM_S4_CountPerCustomer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr const char* kS5 = "SELECT c.id, (SELECT max(amount) FROM orders o WHERE o.cust = c.id) FROM customers c";
void BM_S5_MaxPerCustomer(benchmark::State& state) { side_by_side(state, kS5); }
BENCHMARK(BM_S5_MaxPerCustomer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The statement with the keyed subquery road turned off.
void per_row(benchmark::State& state, const char* sql) {
  set_decorrelation_enabled(false);
  side_by_side(state, sql);
  set_decorrelation_enabled(true);
}

void BM_S1_ExistsPerCustomer_PerRow(benchmark::State& state) { per_row(state, kS1); }
BENCHMARK(BM_S1_ExistsPerCustomer_PerRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_S5_MaxPerCustomer_PerRow(benchmark::State& state) { per_row(state, kS5); }
BENCHMARK(BM_S5_MaxPerCustomer_PerRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_S2_NotExists(benchmark::State& state) { side_by_side(state, kS2); }
BENCHMARK(BM_S2_NotExists)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_S2_NotExists_PerRow(benchmark::State& state) { per_row(state, kS2); }
BENCHMARK(BM_S2_NotExists_PerRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_S3_UncorrelatedIn(benchmark::State& state) {
  side_by_side(state, "SELECT c.id FROM customers c WHERE c.id IN (SELECT cust FROM orders WHERE amount < 10)");
}
BENCHMARK(BM_S3_UncorrelatedIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_S6_CorrelatedIn(benchmark::State& state) { side_by_side(state, kS6); }
BENCHMARK(BM_S6_CorrelatedIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_S6_CorrelatedIn_PerRow(benchmark::State& state) { per_row(state, kS6); }
BENCHMARK(BM_S6_CorrelatedIn_PerRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_S7_CountOnTheRight(benchmark::State& state) { side_by_side(state, kS7); }
BENCHMARK(BM_S7_CountOnTheRight)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_S7_CountOnTheRight_PerRow(benchmark::State& state) { per_row(state, kS7); }
BENCHMARK(BM_S7_CountOnTheRight_PerRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_C2_CorrelatedPerRow(benchmark::State& state) {
  side_by_side(state,
               "SELECT c.id, (SELECT r.name FROM regions r WHERE r.id = c.region AND random() IS NOT NULL) "
               "FROM customers c");
}
BENCHMARK(BM_C2_CorrelatedPerRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// W1: S1 and S2 inside a write transaction beside their read form and
// SQLite, the same rows from all three.
void write_beside_read(benchmark::State& state, const char* sql) {
  ours();
  peer();
  const frontend::SelectQuery q = query(sql);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(peer().db, sql, -1, &stmt, nullptr);
  double read_s = 0, write_s = 0, peer_s = 0;
  std::size_t read_rows = 0, write_rows = 0, peer_rows = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    read_rows = ours().run(q);
    const double r = seconds_since(start);
    start = Clock::now();
    write_rows = ours().run_in_write(q);
    const double w = seconds_since(start);
    start = Clock::now();
    sqlite3_reset(stmt);
    peer_rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++peer_rows;
    const double p = seconds_since(start);
    read_s += r;
    write_s += w;
    peer_s += p;
    state.SetIterationTime(r + w + p);
  }
  sqlite3_finalize(stmt);
  if (read_rows != peer_rows || write_rows != peer_rows) {
    std::fprintf(stderr, "%s: %zu rows read, %zu in a write transaction, %zu in SQLite\n", sql, read_rows,
                 write_rows, peer_rows);
    std::abort();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows_out"] = static_cast<double>(read_rows);
  state.counters["read_ms"] = 1e3 * read_s / n;
  state.counters["write_ms"] = 1e3 * write_s / n;
  state.counters["write/read"] = write_s / read_s;
  state.counters["sqlite_ms"] = 1e3 * peer_s / n;
  state.counters["sqlite/write"] = peer_s / write_s;
}

void BM_W1_S1_InWriteTransaction(benchmark::State& state) { write_beside_read(state, kS1); }
BENCHMARK(BM_W1_S1_InWriteTransaction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_W1_S2_InWriteTransaction(benchmark::State& state) { write_beside_read(state, kS2); }
BENCHMARK(BM_W1_S2_InWriteTransaction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvanta::sql::select
