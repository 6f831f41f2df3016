// apply_correlated over rows handed in, with a subquery runner that counts its
// runs: prepared expressions serve equal keys, volatile subqueries run per
// row, subquery-free conjuncts filter first, and a tripped flag ends the
// per-row loop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/select/select_executor_test_util.h"
#include "sql/plan/entry_source.h"
#include "sql/select/subquery/correlated_select.h"

namespace orvanta::sql::select::exec_test {
namespace {

using plan::test::I;
using plan::test::parse_select;

struct CountingRunner {
  ExecDb db;
  TableSchema table = make_table("t", {{"id", I}, {"k", I}}, {0});
  std::vector<Row> rows;  // 1,000 rows over the keys 0..9
  std::size_t runs = 0;
  CancelFlag flag{false};
  CancelTokenRef token = std::make_shared<CancelToken>();
  std::size_t trip_at = 0;  // trip at this run (0: never)
  bool trip_token = false;  // the transaction's token rather than the flag

  CountingRunner() {
    db.add(table);
    for (int i = 0; i < 1000; ++i) rows.push_back({Value::integer(i), Value::integer(i % 10)});
  }

  Result<QueryResult, SqlError> run(std::string_view sql) {
    auto txn = db.data.db.manager->begin_read();
    plan::ReadSource source(*txn);
    const SelectEnv env{source, db.catalog, TxnForm::Read, nullptr, txn->cancel_token};
    const CteMap ctes;
    const SubqueryExecFn exec = subquery_exec(env, ctes);
    const SubqueryExecFn counting = [&](const frontend::SelectStmt& s) {
      if (++runs == trip_at) trip_token ? token->trip() : flag.store(true);
      return exec(s);
    };
    const std::vector<FromSource> sources = new_table_scope("t", std::nullopt, table.columns);
    const BindingContext binding{db.catalog, &ctes, sources, &flag, token};
    SelectContext settings;
    settings.cancel = &flag;
    runs = 0;
    return apply_correlated(binding, counting, parse_select(sql), rows, table.columns, settings);
  }
};

TEST(CorrelatedSelect, slots_run_once_per_key_unless_volatile) {
  CountingRunner runner;
  struct Case {
    const char* sql;
    std::size_t runs;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"SELECT id, (SELECT t.k + 1) FROM t", 10, 1000},
      {"SELECT id, (SELECT 1) FROM t", 1, 1000},
      {"SELECT id, (SELECT random() + t.k) FROM t", 1000, 1000},
      // An uncorrelated RANDOM() is one value for the statement.
      {"SELECT id, (SELECT random()) FROM t", 1, 1000},
      {"SELECT id FROM t WHERE (SELECT t.k) = 3", 10, 100},
      // Rows the plain conjunct rejects never reach the subquery.
      {"SELECT id FROM t WHERE id < 5 AND (SELECT t.k) >= 0", 5, 5},
      // A branch not taken runs nothing.
      {"SELECT CASE WHEN k = 1 THEN (SELECT t.id) END FROM t", 100, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = runner.run(c.sql);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(runner.runs, c.runs);
    EXPECT_EQ(r->rows.size(), c.rows);
  }
}

TEST(CorrelatedSelect, a_tripped_flag_or_token_stops_the_row_loop_within_256_rows) {
  for (bool token : {false, true}) {
    for (const char* sql : {"SELECT id, (SELECT t.id) FROM t", "SELECT id FROM t WHERE EXISTS (SELECT t.id)",
                            "SELECT id FROM t ORDER BY (SELECT t.id)"}) {
      SCOPED_TRACE(std::string(sql) + (token ? " (token)" : " (flag)"));
      CountingRunner runner;
      runner.trip_at = 5;
      runner.trip_token = token;
      auto r = runner.run(sql);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
      EXPECT_LE(runner.runs, 5u + 256u);
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::select::exec_test
