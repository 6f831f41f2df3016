// Index walks whose rows a read snapshot fetches in runs on the thread pool
// (tested and decoded there when the WHERE allows) against the same
// statements on one thread, where every row is fetched and tested in turn:
// same rows in the same order, the same error at the same row, the same
// read budget charges and the same refusal when the budget runs out.
#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <functional>
#include <string>
#include <vector>

#include "common/read_budget.h"
#include "general_road.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// 6,000 rows over many leaves under an index on (r, k): rows of several
// groups interleaved, some deleted, some past their expiry, some holding
// an overflow text, a few whose text is not a number (a cast of it fails).
class IndexFetchPoolDifferential : public SqlE2e {
 protected:
  IndexFetchPoolDifferential() {
    run("CREATE TABLE a (id INTEGER PRIMARY KEY, r INTEGER NOT NULL, k TEXT NOT NULL, p TEXT, "
        "n REAL DEFAULT 1, x TIMESTAMP)");
    run("CREATE INDEX a_rk ON a (r, k)");
    run("BEGIN");
    for (int i = 1; i <= 6000; ++i) {
      const std::string text = i % 211 == 0  ? std::string(9000, static_cast<char>('a' + i % 26))
                               : i % 499 == 0 ? "not a number"
                                              : std::to_string(i % 50);
      const std::string expiry = i % 11 == 0  ? "'2001-01-01 00:00:00'"
                                 : i % 13 == 0 ? "'2999-01-01 00:00:00'"
                                               : "NULL";
      run(fmt::format("INSERT INTO a VALUES ({}, {}, '{}', '{}', {}, {})", i, i % 3, i % 4 == 0 ? "audit" : "task",
                      text, i % 17 == 0 ? "NULL" : std::to_string(i % 7) + ".5", expiry));
    }
    run("COMMIT");
    run("DELETE FROM a WHERE id % 29 = 0");
  }

  std::string on_one_thread(const std::function<std::string()>& run_it) {
    tbb::task_arena one(1);
    std::string out;
    one.execute([&] { out = run_it(); });
    return out;
  }

  // The statement's rows or error; the tag keeps each run's text its own
  // (no answer remembered from the other run).
  std::string answer(const std::string& sql, std::span<const Value> params, std::string_view tag) {
    return render(connection_.execute_params(sql + " -- " + std::string(tag), params));
  }
};

TEST_F(IndexFetchPoolDifferential, PooledFetchesGiveTheAnswersOfOneRowAfterAnother) {
  const std::vector<Value> clock = {Value::integer(1), Value::text("audit"),
                                    Value::timestamp(1'600'000'000'000'000)};
  struct FetchCase {
    std::string sql;
    std::vector<Value> params;
  };
  const FetchCase cases[] = {
      // The shape of an atom fetch: an equality prefix, a one-column test
      // tree (decoded on the pool), the key order and a LIMIT.
      {"SELECT id, k, p, n, x FROM a WHERE r = $1 AND k = $2 AND (x IS NULL OR x > $3) ORDER BY id ASC "
       "LIMIT 1000001",
       clock},
      {"SELECT * FROM a WHERE r = 2 AND k = 'task' ORDER BY id LIMIT 700", {}},
      {"SELECT id FROM a WHERE r = 0 AND k = 'task' AND n > 3 ORDER BY id LIMIT 5000", {}},
      {"SELECT id, length(p) FROM a WHERE r = 1 AND k = 'task' ORDER BY id LIMIT 3000", {}},
      {"SELECT id FROM a WHERE r = 1 AND k = 'audit' AND (n IS NULL OR n < 2) ORDER BY id DESC LIMIT 40", {}},
      // Filters the pool does not evaluate: the general evaluator's error at
      // the first row that raises it, and a cast of a text that fails.
      {"SELECT id FROM a WHERE r = 2 AND k = 'task' AND 10 / (CAST(n AS INTEGER) - 3) > 0 ORDER BY id "
       "LIMIT 5000",
       {}},
      {"SELECT id FROM a WHERE r = 0 AND k = 'audit' AND CAST(p AS INTEGER) >= 0 ORDER BY id LIMIT 5000", {}},
      // One-column tests over mixed types.
      {"SELECT id FROM a WHERE r = 1 AND k = 'task' AND (x IS NULL OR p > 5) ORDER BY id LIMIT 5000", {}},
      {"SELECT id FROM a WHERE r = 0 AND k = 'task' AND (x IS NULL OR x > 'never') ORDER BY id LIMIT 5000", {}},
      {"SELECT COUNT(*), SUM(n) FROM a WHERE r = 2 AND k = 'audit'", {}},
      {"SELECT id FROM a WHERE r = 2 AND k = 'task' ORDER BY id LIMIT 0", {}},
  };
  for (const FetchCase& c : cases) {
    for (const char* mode : {"autocommit", "begin"}) {
      const bool txn = std::string_view(mode) == "begin";
      const auto run_it = [&](std::string_view tag) {
        std::string out;
        if (txn) out += render(connection_.execute("BEGIN")) + "\n";
        out += answer(c.sql, c.params, std::string(mode) + std::string(tag));
        if (txn) out += render(connection_.execute("ROLLBACK"));
        return out;
      };
      const std::string pooled = run_it(" pooled");
      const std::string single = on_one_thread([&] { return run_it(" one thread"); });
      EXPECT_EQ(pooled, single) << mode << ": " << c.sql;
    }
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM a WHERE r = 1 AND k = 'task'"), "1448");
}

// Columns added with a DEFAULT after the rows were stored: their cells are
// filled, not read; a literal one on the pool, an expression on the
// caller's thread.
TEST_F(IndexFetchPoolDifferential, FilledCellsGiveTheAnswersOfOneRowAfterAnother) {
  run("ALTER TABLE a ADD COLUMN d INTEGER DEFAULT 7");
  run("ALTER TABLE a ADD COLUMN e INTEGER DEFAULT (3 + 5)");
  run("UPDATE a SET d = 3, e = 2 WHERE id % 5 = 0");
  for (const char* sql : {"SELECT id, d FROM a WHERE r = 0 AND k = 'task' AND (d IS NULL OR d > 4) ORDER BY id LIMIT 4000",
                          "SELECT id, e FROM a WHERE r = 0 AND k = 'task' AND (e IS NULL OR e > 4) ORDER BY id LIMIT 4000"}) {
    const std::string pooled = answer(sql, {}, "pooled");
    EXPECT_EQ(pooled, on_one_thread([&] { return answer(sql, {}, "one thread"); })) << sql;
    EXPECT_TRUE(pooled.find("|7]") != std::string::npos || pooled.find("|8]") != std::string::npos)
        << pooled.substr(0, 200);
  }
}

TEST_F(IndexFetchPoolDifferential, PooledFetchesChargeAndRefuseTheReadBudgetAsOneRowAfterAnother) {
  const std::string sql = "SELECT id, p FROM a WHERE r = 0 AND k = 'task' AND (x IS NULL OR x > '2002-01-01') "
                          "ORDER BY id LIMIT 100000";
  const std::uint64_t pooled = read_bytes_charged(sql);
  const std::uint64_t single = [&] {
    std::uint64_t charged = 0;
    on_one_thread([&] {
      charged = read_bytes_charged(sql + " -- one");
      return std::string();
    });
    return charged;
  }();
  EXPECT_EQ(pooled, single);
  EXPECT_GT(pooled, 9000u);
  const auto refused = [&] {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1 << 20;
    budget->remaining = pooled / 2;
    EXPECT_EQ(exec("BEGIN READ ONLY"), "ok");
    connection_.session_for_internal_use().txn.read()->read_budget = budget;
    const std::string out =
        render(connection_.execute(sql + (tbb::this_task_arena::max_concurrency() > 1 ? "" : " -- one")));
    EXPECT_EQ(exec("COMMIT"), "ok");
    return out;
  };
  const std::string pooled_refusal = refused();
  EXPECT_NE(pooled_refusal.find("read"), std::string::npos) << pooled_refusal;
  EXPECT_EQ(pooled_refusal, on_one_thread(refused));
}

}  // namespace
}  // namespace orvanta::sql::session::test
