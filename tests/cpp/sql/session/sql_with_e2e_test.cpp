// WITH lists through a connection: items materialised once and in order,
// names hiding tables, recursive items by the direct and the general way,
// their limits and errors, and WITH in a write transaction and under INSERT.
// Expected rows agree with PostgreSQL 15 unless a case says otherwise.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sql/select/subquery/cte_evaluation.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class WithE2e : public SqlE2e {
 protected:
  WithE2e() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY);"
        "INSERT INTO t VALUES (1), (2);"
        "CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER);"
        "INSERT INTO tree VALUES (1, NULL), (2, 1), (3, 1), (4, 2), (5, 4)");
  }
};

TEST_F(WithE2e, recursive_items_count_dedupe_and_keep_anchor_rows) {
  expect_rows({
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 5) SELECT n FROM t",
       "1, 2, 3, 4, 5"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION SELECT n FROM t) SELECT n FROM t", "1"},
      // Anchor rows all stay (PostgreSQL: 1, 2, 3); a round producing 5 twice keeps one.
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT 1 UNION SELECT n + 1 FROM t WHERE n < 3) SELECT n FROM t",
       "1, 1, 2, 3"},
      {"WITH RECURSIVE t(n) AS (SELECT 4 UNION SELECT 5 FROM t, t AS u WHERE false UNION SELECT 5 FROM t) "
       "SELECT n FROM t",
       "4, 5"},
      {"WITH RECURSIVE t(n) AS (SELECT 4 UNION ALL SELECT 3 UNION SELECT 5 FROM t) SELECT n FROM t", "4, 3, 5"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 WHERE false UNION ALL SELECT n + 1 FROM t) SELECT count(*) FROM t", "0"},
      // Star items, qualified references and a second column on the direct way.
      {"WITH RECURSIVE t(n, sq) AS (SELECT 1, 1 UNION ALL SELECT t.n + 1, (n + 1) * (n + 1) FROM t WHERE n < 3) "
       "SELECT * FROM t",
       "1|1, 2|4, 3|9"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT * FROM t WHERE n < 1) SELECT n FROM t", "1"},
      // Any WHERE value other than NULL, 0 and false lets the row pass.
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE CASE WHEN n < 3 THEN 'x' END) "
       "SELECT n FROM t",
       "1, 2, 3"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 10000) SELECT count(*), max(n) FROM t",
       "10000|10000"},
      // A later item reads an earlier recursive one; the main body orders.
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 3), u AS (SELECT n * 2 AS m FROM t) "
       "SELECT m FROM u ORDER BY m DESC",
       "6, 4, 2"},
  });
}

TEST_F(WithE2e, recursive_terms_that_need_the_whole_round_run_as_queries) {
  expect_rows({
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT DISTINCT n + 1 FROM t WHERE n < 4) SELECT n FROM t",
       "1, 2, 3, 4"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 4 GROUP BY n) SELECT n FROM t",
       "1, 2, 3, 4"},
      // An aggregate or window call sees the whole round, not one row at a time.
      {"WITH RECURSIVE t(n) AS (SELECT 5 UNION SELECT count(*) FROM t) SELECT n FROM t", "5, 1"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT row_number() OVER () + 10 FROM t "
       "WHERE n < 3) SELECT n FROM t",
       "1, 2, 11, 12"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT max(n) + 1 FROM t HAVING max(n) < 3) SELECT n FROM t",
       "1, 2, 3"},
  });
}

// The engine binds a derived table as "__orvanta_from_<k>": a WITH item,
// an alias or a table reference named so would be confused with it.
TEST_F(WithE2e, names_the_engine_binds_its_own_scopes_under_are_refused) {
  const char* from = "unsupported: cannot use the name '__orvanta_from_0': names beginning with '__orvanta_from_' "
                     "are reserved";
  expect_rows({
      {"WITH __orvanta_from_0 AS (SELECT 41 AS x) SELECT q.x, __orvanta_from_0.x "
       "FROM (SELECT 7 AS x) AS q, __orvanta_from_0",
       from},
      {"SELECT * FROM (SELECT 7 AS x) AS __orvanta_from_0", from},
      {"SELECT * FROM (SELECT 7 AS x) AS q, __orvanta_from_0", from},
      {"SELECT * FROM t AS __orvanta_from_0", from},
      {"SELECT * FROM t AS __ORVANTA_DML_SCOPE_1",
       "unsupported: cannot use the name '__ORVANTA_DML_SCOPE_1': names beginning with '__orvanta_dml_scope_' "
       "are reserved"},
      {"WITH orvanta_from_0 AS (SELECT 41 AS x) SELECT q.x, orvanta_from_0.x "
       "FROM (SELECT 7 AS x) AS q, orvanta_from_0",
       "7|41"},
  });
}

TEST_F(WithE2e, recursive_errors_in_their_order) {
  expect_rows({
      // PostgreSQL has no limit.
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 10001) SELECT count(*) FROM t",
       "recursive CTE 't' exceeded maximum iterations (10000)"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT max(n) FROM t GROUP BY n) SELECT count(*) FROM t",
       "recursive CTE 't' exceeded maximum iterations (10000)"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 INTERSECT SELECT n FROM t) SELECT n FROM t",
       "recursive CTE 't' requires UNION or UNION ALL"},
      {"WITH RECURSIVE t(n) AS (SELECT n FROM t) SELECT n FROM t", "recursive CTE 't' requires UNION or UNION ALL"},
      {"WITH RECURSIVE t(a, b) AS (SELECT 1 UNION ALL SELECT a FROM t) SELECT * FROM t",
       "CTE 't' column alias count mismatch: expected 2, got 1"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n, n FROM t) SELECT * FROM t",
       "compound column count mismatch: left has 1, right has 2"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT *, n FROM t WHERE false) SELECT * FROM t",
       "compound column count mismatch: left has 1, right has 2"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT DISTINCT n, n FROM t) SELECT * FROM t",
       "compound column count mismatch: left has 1, right has 2"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n / 0 FROM t) SELECT * FROM t", "division by zero"},
      // ORDER BY or LIMIT after the last term belongs to the whole body.
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 3 ORDER BY 1) SELECT * FROM t",
       "unsupported: ORDER BY, LIMIT, OFFSET or WITH in a recursive CTE"},
  });
}

// A cyclic graph: every round of `reach` adds rows, so only the statement's
// LIMIT can end it.
class RecursiveLimitE2e : public WithE2e {
 protected:
  RecursiveLimitE2e() {
    run("CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER);"
        "INSERT INTO e VALUES (1, 1, 2), (2, 2, 3), (3, 3, 1), (4, 1, 3), (5, 2, 1), (6, 3, 2)");
  }
  ~RecursiveLimitE2e() override { select::set_recursive_cte_row_bytes(select::kDefaultCteRowBytes); }

  static constexpr const char* kReach =
      "WITH RECURSIVE reach AS (SELECT 1 AS node UNION ALL SELECT e.dst FROM e JOIN reach ON e.src = reach.node) ";
  static constexpr const char* kCount =
      "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t) ";
};

TEST_F(RecursiveLimitE2e, rounds_stop_once_a_plain_limit_has_its_rows) {
  // Rows in production order: the anchor, then each round's.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kCount) + "SELECT n FROM t LIMIT 5", "1, 2, 3, 4, 5"},
      {std::string(kCount) + "SELECT n * 2 AS m, t.n FROM t LIMIT 3 OFFSET 9000", "18002|9001, 18004|9002, 18006|9003"},
      {std::string(kCount) + "SELECT n FROM t LIMIT 0", ""},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION SELECT n + 1 FROM t) SELECT n FROM t LIMIT 4", "1, 2, 3, 4"},
      // A round that only a later row would need is never run: 1, 6, 3, then 10 / 0.
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 10 / (3 - n) FROM t) SELECT n FROM t LIMIT 3",
       "1, 6, 3"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 10 / (3 - n) FROM t) SELECT n FROM t LIMIT 4",
       "division by zero"},
      // Sorted or grouped first: every round runs.
      {std::string(kCount) + "SELECT n FROM t ORDER BY n LIMIT 2",
       "recursive CTE 't' exceeded maximum iterations (10000)"},
      {std::string(kCount) + "SELECT count(*) FROM (SELECT n FROM t GROUP BY n LIMIT 2) q",
       "recursive CTE 't' exceeded maximum iterations (10000)"},
      {std::string(kCount) + "SELECT n FROM t WHERE n > 0 LIMIT 2", "1, 2"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(rows(sql), expected) << sql;
  // Every round doubles the rows; 40 of them come at once.
  const std::string reach = rows(std::string(kReach) + "SELECT node FROM reach LIMIT 40");
  EXPECT_EQ(std::count(reach.begin(), reach.end(), ','), 39) << reach;
  EXPECT_EQ(reach.substr(0, 3), "1, ") << reach;
  const std::string far = rows(std::string(kReach) + "SELECT reach.node FROM reach LIMIT 2 OFFSET 100000");
  EXPECT_EQ(std::count(far.begin(), far.end(), ','), 1) << far;
}

// The readers that stop the rounds once they have their rows, over a
// 4-edge cycle, against PostgreSQL 15's answers (kept here as data): a
// filter, a derived table with LIMIT under an aggregate, joins that stream
// the item's rows, OFFSET. Then over the fixture's graph, whose rows double
// every round: under a bound of 1 MiB each answers, where reading every
// round fails.
TEST_F(RecursiveLimitE2e, filters_derived_tables_and_joins_stop_the_rounds) {
  run("CREATE TABLE c (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER);"
      "INSERT INTO c VALUES (1, 1, 2), (2, 2, 3), (3, 3, 4), (4, 4, 1)");
  const std::string cycle =
      "WITH RECURSIVE reach AS (SELECT 1 AS node UNION ALL SELECT c.dst FROM c JOIN reach ON c.src = reach.node) ";
  const std::string deep = "WITH RECURSIVE reach(node, depth) AS (SELECT 1, 0 UNION ALL SELECT c.dst, depth + 1 "
                           "FROM c JOIN reach ON c.src = reach.node) ";
  const std::pair<std::string, std::string> cases[] = {
      {cycle + "SELECT node FROM reach WHERE node = 3 LIMIT 5", "3, 3, 3, 3, 3"},
      {cycle + "SELECT count(*) FROM (SELECT node FROM reach LIMIT 40) q", "40"},
      {cycle + "SELECT count(*) FROM (SELECT r.node FROM reach r JOIN c ON c.src = r.node LIMIT 10) q", "10"},
      {cycle + "SELECT r.node, c.dst FROM reach r JOIN c ON c.src = r.node WHERE r.node = 2 LIMIT 3",
       "2|3, 2|3, 2|3"},
      {cycle + "SELECT sum(node) FROM (SELECT node FROM reach WHERE node > 2 LIMIT 6) q", "21"},
      {cycle + "SELECT node FROM reach WHERE node = 4 LIMIT 2 OFFSET 3", "4, 4"},
      {cycle + "SELECT r.node, x.id FROM reach r LEFT JOIN c x ON x.src = r.node AND x.dst = 1 WHERE r.node >= 3 "
               "LIMIT 4",
       "3|NULL, 4|4, 3|NULL, 4|4"},
      {deep + "SELECT node, depth FROM reach WHERE depth % 5 = 0 LIMIT 3", "1|0, 2|5, 3|10"},
      {deep + "SELECT max(depth), count(*) FROM (SELECT depth FROM reach CROSS JOIN c WHERE c.id = 1 LIMIT 7) q",
       "6|7"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(rows(sql), expected) << sql;

  select::set_recursive_cte_row_bytes(1 << 20);
  const std::pair<std::string, std::string> doubling[] = {
      {std::string(kReach) + "SELECT node FROM reach WHERE node = 3 LIMIT 5", "3, 3, 3, 3, 3"},
      {std::string(kReach) + "SELECT count(*) FROM (SELECT node FROM reach LIMIT 40) q", "40"},
      {std::string(kReach) + "SELECT count(*) FROM (SELECT reach.node FROM reach JOIN e ON e.src = reach.node "
                             "LIMIT 10) q",
       "10"},
      {std::string(kReach) + "SELECT count(*) FROM (SELECT e.dst FROM reach JOIN e ON e.src = reach.node "
                             "WHERE reach.node = 2 LIMIT 1000) q",
       "1000"},
      {std::string(kReach) + "SELECT count(*) FROM (SELECT node FROM reach ORDER BY node LIMIT 10) q",
       "recursive CTE 'reach' exceeded its memory bound (1048576 bytes of rows)"},
  };
  for (const auto& [sql, expected] : doubling) EXPECT_EQ(rows(sql), expected) << sql;
}

// A reader that picks its rows by a volatile call would pick others when it
// runs again over the rows kept: its answer is the rows its counting runs
// drew, over a finite item and an endless one alike. A volatile select list
// picks no rows. PostgreSQL: 100 every time, 5, and the first rows.
TEST_F(RecursiveLimitE2e, volatile_conditions_keep_the_rows_they_drew) {
  const std::string finite = "WITH RECURSIVE c AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM c WHERE n < 10000) ";
  run("CREATE TABLE k (id INTEGER PRIMARY KEY);"
      "INSERT INTO k VALUES (1), (2)");
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(rows(finite + "SELECT count(*) FROM (SELECT n FROM c WHERE RANDOM() % 2 = 0 LIMIT 100) q"), "100");
    ASSERT_EQ(rows(finite + "SELECT count(*) FROM (SELECT n FROM c JOIN k ON RANDOM() < 0.5 LIMIT 100) q"), "100");
    ASSERT_EQ(rows(finite + "SELECT count(*) FROM (SELECT n FROM c CROSS JOIN k WHERE k.id = 1 AND "
                            "CLOCK_TIMESTAMP() > TIMESTAMP '2000-01-01' AND RANDOM() < 0.3 LIMIT 100) q"),
              "100");
  }
  EXPECT_EQ(rows(std::string(kCount) + "SELECT count(*) FROM (SELECT n, RANDOM() FROM t WHERE n % 2 = 0 LIMIT 5) q"),
            "5");
  const std::string endless = kCount;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(rows(endless + "SELECT count(*) FROM (SELECT n FROM t WHERE RANDOM() % 2 = 0 LIMIT 100) q"), "100");
    ASSERT_EQ(rows(endless + "SELECT count(*) FROM (SELECT n FROM t JOIN k ON RANDOM() < 0.5 LIMIT 100 OFFSET 7) q"),
              "100");
  }
  EXPECT_EQ(rows(endless + "SELECT n FROM t WHERE RANDOM() IS NOT NULL LIMIT 3"), "1, 2, 3");
  EXPECT_EQ(rows(endless + "SELECT n * 10 FROM t WHERE RANDOM() IS NOT NULL LIMIT 2 OFFSET 4"), "50, 60");
  EXPECT_EQ(rows(finite + "SELECT count(*) FROM (SELECT n FROM c WHERE RANDOM() IS NOT NULL AND n > 9990 LIMIT 100) q"),
            "10");
}

// The shapes users write around an endless item, against PostgreSQL 15's
// answers: a view of the walk, INSERT under the WITH, the item joined
// second, subqueries in the reader's select list, a later item, a LIMIT
// given by a subquery, a WITH over UPDATE.
TEST_F(RecursiveLimitE2e, readers_in_the_shapes_users_write_stop_the_rounds) {
  run("CREATE TABLE c (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER);"
      "INSERT INTO c VALUES (1, 1, 2), (2, 2, 3), (3, 3, 4), (4, 4, 1);"
      "CREATE TABLE sink (id INTEGER PRIMARY KEY, node INTEGER);"
      "CREATE VIEW vr AS WITH RECURSIVE reach AS (SELECT 1 AS node UNION ALL SELECT c.dst FROM c "
      "JOIN reach ON c.src = reach.node) SELECT node FROM reach;"
      "CREATE VIEW vf AS WITH RECURSIVE reach AS (SELECT 1 AS node UNION ALL SELECT c.dst FROM c "
      "JOIN reach ON c.src = reach.node) SELECT node FROM reach WHERE node > 2");
  const std::string cycle =
      "WITH RECURSIVE reach AS (SELECT 1 AS node UNION ALL SELECT c.dst FROM c JOIN reach ON c.src = reach.node) ";
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT node FROM vr LIMIT 3", "1, 2, 3"},
      {"SELECT node * 10 FROM vr LIMIT 2 OFFSET 5", "20, 30"},
      {"SELECT count(*) FROM (SELECT node FROM vr LIMIT 7) q", "7"},
      {"SELECT node FROM vf LIMIT 3", "3, 4, 3"},
      {cycle + "SELECT count(*) FROM (SELECT c.id FROM c JOIN reach r ON c.src = r.node LIMIT 5) q", "5"},
      {cycle + "SELECT c.dst FROM c JOIN reach r ON c.src = r.node WHERE c.id = 2 LIMIT 2", "3, 3"},
      {cycle + "SELECT node, (SELECT dst FROM c WHERE c.src = reach.node) FROM reach LIMIT 3", "1|2, 2|3, 3|4"},
      {cycle + "SELECT node, EXISTS (SELECT 1 FROM c WHERE c.dst = reach.node AND c.id > 2) FROM reach LIMIT 4",
       "1|TRUE, 2|FALSE, 3|FALSE, 4|TRUE"},
      {cycle + "SELECT node IN (SELECT src FROM c WHERE id < 3) FROM reach LIMIT 4", "TRUE, TRUE, FALSE, FALSE"},
      {std::string(kCount) + ", u AS (SELECT 1 AS one) SELECT n FROM t LIMIT 2", "1, 2"},
      {std::string(kCount) + ", u AS (SELECT n FROM t LIMIT 3) SELECT sum(n) FROM u", "6"},
      {std::string(kCount) + "SELECT n FROM t LIMIT (SELECT count(*) FROM c)", "1, 2, 3, 4"},
      {std::string(kCount) + "SELECT n FROM t LIMIT 2 OFFSET (SELECT max(id) FROM c)", "5, 6"},
      {std::string(kCount) + "SELECT id FROM c WHERE id IN (SELECT n + 1 FROM t LIMIT 2)", "2, 3"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(rows(sql), expected) << sql;
  EXPECT_EQ(exec("WITH RECURSIVE reach(node, depth) AS (SELECT 1, 0 UNION ALL SELECT c.dst, depth + 1 FROM c "
                 "JOIN reach ON c.src = reach.node) INSERT INTO sink SELECT depth, node FROM reach LIMIT 40"),
            "40 rows");
  EXPECT_EQ(rows("SELECT count(*), sum(node) FROM sink"), "40|100");
  EXPECT_EQ(exec(std::string(kCount) + "UPDATE sink SET node = node + 100 WHERE node IN (SELECT n FROM t LIMIT 2)"),
            "20 rows");
  EXPECT_EQ(rows("SELECT count(*), sum(node) FROM sink"), "40|2100");
}

std::vector<std::string> split_rows(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(", ", at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Each stopping shape over finite items answers as the full evaluation,
// which a second reader of the item (an unused later item) forces.
TEST_F(RecursiveLimitE2e, stopped_readers_answer_as_the_full_evaluation) {
  run("CREATE TABLE c (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER);"
      "INSERT INTO c VALUES (1, 1, 2), (2, 2, 3), (3, 3, 4), (4, 4, 1), (5, 2, 4)");
  const std::string items[] = {
      "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 300)",
      "WITH RECURSIVE t(n, d) AS (SELECT 1, 0 UNION ALL SELECT c.dst, d + 1 FROM c JOIN t ON c.src = t.n "
      "WHERE d < 9)",
      "WITH RECURSIVE t(n) AS (SELECT 1 UNION SELECT c.dst FROM c JOIN t ON c.src = t.n)",
  };
  const std::string bodies[] = {
      "SELECT n FROM t LIMIT 7",
      "SELECT n FROM t WHERE n % 3 = 1 LIMIT 6 OFFSET 2",
      "SELECT t.n, c.id FROM t JOIN c ON c.src = t.n LIMIT 9",
      "SELECT x.n, c.dst FROM t x LEFT JOIN c ON c.src = x.n AND c.id > 3 LIMIT 8",
      "SELECT count(*), sum(n) FROM (SELECT n FROM t CROSS JOIN c WHERE c.id < 3 LIMIT 11) q",
      "SELECT n, (SELECT count(*) FROM c WHERE c.src = t.n) FROM t LIMIT 5",
      "SELECT n FROM t LIMIT (SELECT count(*) FROM c)",
      "SELECT id FROM c WHERE id IN (SELECT n FROM t WHERE n > 1 LIMIT 2)",
      "SELECT id, (SELECT n FROM t WHERE n > c.id LIMIT 1) FROM c",
      "SELECT n FROM t LIMIT 1000",
  };
  for (const std::string& item : items) {
    for (const std::string& body : bodies) {
      const std::string stopped = item + " " + body;
      const std::string full = item + ", z AS (SELECT count(*) AS k FROM t) " + body;
      EXPECT_EQ(rows(stopped), rows(full)) << stopped;
    }
    // The item joined second: the stored side drives the join, so the first
    // rows differ; any 9 rows of the join are an answer.
    const std::string joined = " SELECT c.id, t.n FROM c JOIN t ON c.src = t.n";
    const std::vector<std::string> some = split_rows(rows(item + joined + " LIMIT 9"));
    std::vector<std::string> all = split_rows(rows(item + joined));
    EXPECT_EQ(some.size(), std::min<std::size_t>(9, all.size())) << item;
    for (const std::string& row : some) {
      const auto at = std::find(all.begin(), all.end(), row);
      ASSERT_NE(at, all.end()) << row << " in " << item;
      all.erase(at);
    }
  }
}

TEST_F(RecursiveLimitE2e, rows_past_the_bound_fail_naming_the_item_and_harm_nothing) {
  select::set_recursive_cte_row_bytes(1 << 20);
  const std::string refused = "recursive CTE 'reach' exceeded its memory bound (1048576 bytes of rows)";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kReach) + "SELECT count(*) FROM reach", refused},
      {std::string(kReach) + "SELECT node FROM reach ORDER BY node LIMIT 3", refused},
      {"WITH RECURSIVE reach AS (SELECT 1 AS node, '" + std::string(1000, 'x') + "' AS pad UNION "
       "SELECT e.dst, pad || e.id FROM e JOIN reach ON e.src = reach.node) SELECT count(*) FROM reach",
       refused},
      // Below the bound the same item answers.
      {"WITH RECURSIVE reach AS (SELECT 1 AS node, 0 AS depth UNION ALL SELECT e.dst, depth + 1 FROM e "
       "JOIN reach ON e.src = reach.node WHERE depth < 8) SELECT count(*) FROM reach",
       "511"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(rows(sql), expected) << sql;
  EXPECT_EQ(exec(std::string("INSERT INTO t ") + kReach + "SELECT node + 100 FROM reach"), refused);
  EXPECT_EQ(rows("SELECT id FROM t"), "1, 2");
  run("BEGIN; INSERT INTO t VALUES (3)");
  EXPECT_EQ(exec(std::string("INSERT INTO t ") + kReach + "SELECT node + 100 FROM reach"), refused);
  EXPECT_EQ(rows("SELECT id FROM t"), "1, 2, 3");
  run("ROLLBACK");
}

TEST_F(WithE2e, items_run_once_in_order_and_hide_tables) {
  expect_rows({
      {"WITH t AS (SELECT id * 10 AS id FROM t) SELECT * FROM t", "10, 20"},
      {"WITH t AS (SELECT 7 AS id) SELECT id FROM t", "7"},
      {"WITH a AS (SELECT 1 AS v), b AS (SELECT v + 1 AS w FROM a) SELECT * FROM b", "2"},
      {"WITH a AS (SELECT id FROM t WHERE id > 1), b AS (SELECT 3 AS id) SELECT id FROM a UNION ALL SELECT id FROM b",
       "2, 3"},
      {"WITH c(x) AS (SELECT id FROM t) SELECT x FROM c WHERE x > 1", "2"},
      {"WITH c(x, y) AS (SELECT id FROM t) SELECT x FROM c", "CTE 'c' column alias count mismatch: expected 2, got 1"},
      // An item nobody reads still runs (PostgreSQL skips it).
      {"WITH z AS (SELECT 1/0) SELECT 1", "division by zero"},
      // A later item is not visible to an earlier one (PostgreSQL allows it under RECURSIVE).
      {"WITH RECURSIVE x AS (SELECT * FROM y), y AS (SELECT 1 AS z) SELECT * FROM x", "table 'y' not found"},
      {"SELECT * FROM (WITH s AS (SELECT 4 AS v) SELECT v FROM s) AS d", "4"},
  });
}

TEST_F(WithE2e, write_transactions_and_insert_read_with_lists) {
  run("CREATE TABLE seq (n INTEGER PRIMARY KEY)");
  EXPECT_EQ(exec("INSERT INTO seq WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 4) "
                 "SELECT n FROM c"),
            "4 rows");
  EXPECT_EQ(rows("SELECT n FROM seq"), "1, 2, 3, 4");
  run("BEGIN; INSERT INTO t VALUES (3)");
  expect_rows({
      {"WITH RECURSIVE c(n) AS (SELECT max(id) FROM t UNION ALL SELECT n - 1 FROM c WHERE n > 1) SELECT n FROM c",
       "3, 2, 1"},
      {"WITH RECURSIVE w AS (INSERT INTO t VALUES (9) RETURNING id) SELECT * FROM w",
       "unsupported: Recursive self-references in data-modifying statements are not allowed"},
      {"WITH w AS (INSERT INTO t VALUES (9) RETURNING id) SELECT * FROM w", "9"},
  });
  run("ROLLBACK");
  EXPECT_EQ(rows("SELECT id FROM t"), "1, 2");
}

TEST_F(WithE2e, data_modifying_items_and_main_bodies) {
  run("CREATE TABLE log (id INTEGER PRIMARY KEY, note TEXT)");
  // Items run in list order, each once, read or not; later items and the
  // main body see what earlier ones wrote.
  expect_rows({
      {"WITH w AS (INSERT INTO t VALUES (5), (6) RETURNING id * 10 AS x) SELECT x FROM w ORDER BY x", "50, 60"},
      {"WITH unread AS (DELETE FROM t WHERE id = 6) SELECT count(*) FROM t", "3"},
      {"WITH d AS (DELETE FROM t WHERE id > 2 RETURNING id), "
       "i AS (INSERT INTO log SELECT id, 'moved' FROM d RETURNING id) SELECT id FROM i",
       "5"},
      {"WITH u AS (UPDATE log SET note = 'seen' WHERE id = 5 RETURNING note) SELECT note, (1) FROM u", "seen|1"},
      {"WITH nothing AS (UPDATE log SET note = 'x' WHERE id = 404) SELECT * FROM nothing", ""},
      {"SELECT id FROM t ORDER BY id", "1, 2"},
      {"SELECT id, note FROM log", "5|seen"},
  });
  // A data-modifying main body: its count, or its RETURNING rows; its query
  // source reads the WITH items.
  EXPECT_EQ(exec("WITH s AS (SELECT 7 AS k, 'seven' AS n) INSERT INTO log SELECT k, n FROM s"), "1 rows");
  EXPECT_EQ(rows("WITH s AS (SELECT 1) UPDATE log SET note = upper(note) RETURNING id, note"), "5|SEEN, 7|SEVEN");
  EXPECT_EQ(exec("WITH s AS (INSERT INTO t VALUES (8)) DELETE FROM log WHERE id = 7"), "1 rows");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), "1, 2, 8");
  // A failure anywhere undoes every item of the statement.
  EXPECT_EQ(rows("WITH a AS (INSERT INTO t VALUES (20) RETURNING id), b AS (INSERT INTO t VALUES (1)) SELECT * FROM a"),
            "duplicate primary key");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), "1, 2, 8");
  // Read-only transactions refuse them before anything runs.
  run("BEGIN READ ONLY");
  EXPECT_EQ(rows("WITH w AS (DELETE FROM t RETURNING id) SELECT * FROM w"),
            "unsupported: cannot execute mutating statement inside a read-only transaction");
  run("ROLLBACK");
}

}  // namespace
}  // namespace orvanta::sql::session::test
