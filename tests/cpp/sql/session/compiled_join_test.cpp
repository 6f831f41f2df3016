// The join form of compiled SELECT plans against the general road: two
// connections on one database, one of whose compilers answers no plan, must
// give the same columns, rows in order and errors in every transaction form;
// plus the join rules the form's integer probe must keep and the inner rows
// it keeps per snapshot.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/session/compiled_plan.h"
#include "sql/session/compiled_select.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "compiled_plan_test_support.h"
#include "sql_e2e_support.h"
#include "txn/txn_manager.h"

// A named namespace: the unity build compiles this file with the other
// compiled-plan suites.
namespace orvanta::sql::session::test::join_form {

// a and b share INTEGER keys with NULLs and keys without partners on either
// side; c hangs off b; r holds REAL keys equal to some INTEGER keys of a;
// s holds TEXT keys, one of them alone among NULLs.
constexpr const char* kSchema = R"(
  CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, name TEXT);
  CREATE TABLE b (id INTEGER PRIMARY KEY, k INTEGER, w TEXT);
  CREATE TABLE c (id INTEGER PRIMARY KEY, bid INTEGER, z REAL);
  CREATE TABLE r (id INTEGER PRIMARY KEY, k REAL);
  CREATE TABLE s (id INTEGER PRIMARY KEY, k TEXT);
  CREATE TABLE tk (code TEXT PRIMARY KEY, k INTEGER);
  CREATE TABLE rk (k REAL PRIMARY KEY, v INTEGER);
  CREATE VIEW bv AS SELECT id, k FROM b;
  INSERT INTO a VALUES (1, 1, 'one'), (2, 2, 'two'), (3, NULL, 'none'), (4, 4, 'four'), (5, 2, 'two again');
  INSERT INTO b VALUES (10, 1, 'x'), (11, 1, 'y'), (12, 2, 'x'), (13, NULL, 'n'), (14, 5, 'z');
  INSERT INTO c VALUES (1, 10, 0.5), (2, 12, 1.5), (3, 99, 2.5), (4, NULL, 3.5), (5, 10, 4.5);
  INSERT INTO r VALUES (1, 1.0), (2, 2.5), (3, NULL), (4, 4.0);
  INSERT INTO s VALUES (1, NULL), (2, '2'), (3, NULL);
  INSERT INTO tk VALUES ('a', 1), ('b', 2), ('c', NULL);
  INSERT INTO rk VALUES (0.0, 1), (1.5, 2);
)";

class CompiledJoin : public ::testing::Test {
 protected:
  CompiledJoin() : db_(memory_db()), writer_(connect(db_)) {
    const ScriptOutcome setup = writer_.execute_script(kSchema);
    EXPECT_FALSE(setup.error) << setup.error->message();
    compiled_.emplace(connect(db_));
    auto general = Connection::open(db_, general_road_executors());
    EXPECT_TRUE(general) << general.error().message();
    general_.emplace(std::move(*general));
  }

  std::uint64_t scanned() { return db_->txn_manager().entries_scanned().load(); }

  const CompiledSelectPlan* plan_of(const std::string& sql) {
    auto parsed = frontend::parse_statement(sql, false);
    EXPECT_TRUE(parsed) << sql;
    if (!parsed) return nullptr;
    kept_ = compile_fast_path_plan(compiled_->session_for_internal_use(), *parsed);
    return dynamic_cast<const CompiledSelectPlan*>(kept_.get());
  }

  // The rows the compiled connection gives, checked against the general road.
  std::string rows(const Query& q) {
    const std::string compiled = render(*compiled_, q, "compiled");
    EXPECT_EQ(compiled, render(*general_, q, "general")) << q.sql;
    return compiled.substr(compiled.find("->") + 2);
  }

  void expect_same(const std::vector<Query>& queries, const std::string& stage) {
    for (const Query& q : queries) {
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(render(*compiled_, q, "compiled"), render(*general_, q, "general")) << stage << ": " << q.sql;
      }
    }
  }

  std::shared_ptr<DatabaseCore> db_;
  Connection writer_;
  std::optional<Connection> compiled_;
  std::optional<Connection> general_;
  SharedPlan kept_;
};

Value param_of(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0:
    case 1: return Value::integer(static_cast<std::int64_t>(rng() % 8) - 1);
    case 2: return Value::real(static_cast<double>(rng() % 5) + (rng() % 2 ? 0.5 : 0.0));
    case 3: return Value::text(rng() % 2 ? "2" : "x");
    default: return Value();
  }
}

std::vector<Query> seeded_queries() {
  const std::vector<std::pair<const char*, int>> shapes = {
      {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE a.id = $1", 1},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE a.id = $1", 1},
      {"SELECT a.id, b.w FROM a RIGHT JOIN b ON a.k = b.k WHERE a.id = $1", 1},
      {"SELECT a.name, b.id FROM a JOIN b ON b.k = a.k AND b.w = $1", 1},
      {"SELECT a.id, b.id FROM a FULL JOIN b ON a.k = b.k WHERE b.k > $1 OR a.k IS NULL", 1},
      {"SELECT count(*), sum(b.k), max(a.name) FROM a JOIN b ON a.k = b.k WHERE a.k >= $1", 1},
      {"SELECT a.id, c.z FROM a JOIN b ON a.k = b.k JOIN c ON c.bid = b.id WHERE a.id = $1", 1},
      {"SELECT tk.code, b.id FROM tk JOIN b ON tk.k = b.k WHERE tk.code = $1", 1},
  };
  std::mt19937 rng(64);
  std::vector<Query> out = seeded_shapes(shapes, rng, param_of);
  for (const char* sql : {
           "SELECT * FROM a JOIN b ON a.k = b.k",
           "SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k",
           "SELECT a.id, b.id FROM a RIGHT JOIN b ON a.k = b.k",
           "SELECT a.id, b.id FROM a FULL JOIN b ON a.k = b.k",
           "SELECT a.id, b.id FROM a CROSS JOIN b WHERE a.k = b.k",
           "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k AND a.id < b.id - 9",
           "SELECT a.id, b.id, c.id FROM a JOIN b ON a.k = b.k LEFT JOIN c ON c.bid = b.id ORDER BY 3 DESC, 1",
           "SELECT a.id, b.id, c.id FROM a FULL JOIN b ON a.k = b.k RIGHT JOIN c ON c.bid = b.id",
           "SELECT DISTINCT b.w FROM a JOIN b ON a.k = b.k ORDER BY b.w LIMIT 2",
           "SELECT a.k, count(*) FROM a LEFT JOIN b ON a.k = b.k GROUP BY a.k ORDER BY a.k",
           "SELECT a.id, r.id FROM a JOIN r ON a.k = r.k",
           "SELECT a.id, r.id FROM r LEFT JOIN a ON r.k = a.k",
           "SELECT a.id, s.id FROM a JOIN s ON a.k = s.k",
           "SELECT a.id, s.id FROM a LEFT JOIN s ON a.name = s.k",
           "SELECT x.id, y.id FROM a AS x JOIN a AS y ON x.k = y.k",
           "SELECT a.id, bv.id FROM a JOIN bv ON a.k = bv.k",
           "SELECT a.id FROM a JOIN b ON a.k = b.k WHERE a.id = 99",
           "SELECT a.id FROM a JOIN b ON a.k = b.k WHERE a.id = '2'",
           "SELECT a.id FROM a JOIN b ON a.k = b.k WHERE 1 = a.id",
           "SELECT nope FROM a JOIN b ON a.k = b.k",
           "SELECT id FROM a JOIN b ON a.k = b.k",
           "SELECT a.id FROM a JOIN b ON a.nope = b.k",
           // A qualifier reads its own item's columns only; a bare ORDER BY
           // name is an output column's first.
           "SELECT a.w FROM a JOIN b ON a.k = b.k",
           "SELECT b.name FROM a LEFT JOIN b ON a.k = b.k",
           "SELECT a.id FROM a JOIN b ON a.k = b.k ORDER BY id DESC",
           "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k ORDER BY id",
           "SELECT * FROM a JOIN missing ON a.k = missing.k",
       }) {
    out.push_back(Query{sql, {}});
  }
  return out;
}

TEST_F(CompiledJoin, AgreesWithTheGeneralRoadInEveryTransactionForm) {
  // The join shapes get the form (else this would compare the general road
  // with itself); a view, a table function or a subquery keeps them off it.
  for (const char* sql : {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE a.id = $1",
                          "SELECT a.id, b.id, c.id FROM a FULL JOIN b ON a.k = b.k RIGHT JOIN c ON c.bid = b.id",
                          "SELECT a.id, s.id FROM a JOIN s ON a.k = s.k"}) {
    const CompiledSelectPlan* plan = plan_of(sql);
    ASSERT_NE(plan, nullptr) << sql;
    EXPECT_TRUE(plan->has_join_form() && plan->cacheable()) << sql;
  }
  for (const char* sql : {"SELECT a.id FROM a JOIN bv ON a.k = bv.k",
                          "SELECT a.id FROM a JOIN generate_series(1, 3) AS g ON a.k = g.generate_series",
                          "SELECT a.id FROM a JOIN b ON a.k = b.k WHERE b.id IN (SELECT bid FROM c)"}) {
    const CompiledSelectPlan* plan = plan_of(sql);
    EXPECT_TRUE(plan == nullptr || !plan->has_join_form()) << sql;
  }

  const std::vector<Query> queries = seeded_queries();
  expect_same(queries, "autocommit");
  ASSERT_EQ(outcome(writer_.execute("INSERT INTO b VALUES (15, 4, 'late')")), "ok");
  ASSERT_EQ(outcome(writer_.execute("UPDATE a SET k = 5 WHERE id = 3")), "ok");
  expect_same(queries, "after another connection's commit");
  ASSERT_EQ(outcome(compiled_->execute("BEGIN READ ONLY")), "ok");
  ASSERT_EQ(outcome(general_->execute("BEGIN READ ONLY")), "ok");
  expect_same(queries, "BEGIN READ ONLY");
  ASSERT_EQ(outcome(writer_.execute("DELETE FROM b WHERE id = 10")), "ok");
  expect_same(queries, "BEGIN READ ONLY after a concurrent commit");
  ASSERT_EQ(outcome(compiled_->execute("COMMIT")), "ok");
  ASSERT_EQ(outcome(general_->execute("COMMIT")), "ok");

  // One writer at a time: each connection's write transaction in turn.
  std::vector<std::string> seen[2];
  Connection* connections[2] = {&*compiled_, &*general_};
  const char* roads[2] = {"compiled", "general"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(outcome(connections[i]->execute("BEGIN")), "ok");
    ASSERT_EQ(outcome(connections[i]->execute("INSERT INTO b VALUES (16, 2, 'own')")), "ok");
    for (const Query& q : queries) {
      for (int round = 0; round < 2; ++round) seen[i].push_back(render(*connections[i], q, roads[i]));
    }
    ASSERT_EQ(outcome(connections[i]->execute("ROLLBACK")), "ok");
  }
  ASSERT_EQ(seen[0].size(), seen[1].size());
  for (std::size_t i = 0; i < seen[0].size(); ++i) {
    EXPECT_EQ(seen[0][i], seen[1][i]) << "BEGIN: " << queries[i / 2].sql;
  }
}

TEST_F(CompiledJoin, IntegerProbeKeepsTheJoinRules) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const std::vector<Case> cases = {
      // NULL keys never match, on either side.
      {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k", " [1|10] [1|11] [2|12] [5|12]"},
      // Unmatched rows come back with NULLs on the missing side: left rows in
      // their place, right rows after all left rows, in right order.
      {"SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k", " [1|10] [1|11] [2|12] [3|NULL] [4|NULL] [5|12]"},
      {"SELECT a.id, b.id FROM a RIGHT JOIN b ON a.k = b.k", " [1|10] [1|11] [2|12] [5|12] [NULL|13] [NULL|14]"},
      {"SELECT a.id, b.id FROM a FULL JOIN b ON a.k = b.k",
       " [1|10] [1|11] [2|12] [3|NULL] [4|NULL] [5|12] [NULL|13] [NULL|14]"},
      // REAL inner keys send the step to the general driver, where 1 = 1.0.
      {"SELECT a.id, r.id FROM a JOIN r ON a.k = r.k", " [1|1] [4|4]"},
      // One TEXT inner key among NULLs does too: INTEGER 2 is not TEXT '2'.
      {"SELECT a.id, s.id FROM a LEFT JOIN s ON a.k = s.k", " [1|NULL] [2|NULL] [3|NULL] [4|NULL] [5|NULL]"},
      {"SELECT a.id, s.id FROM a JOIN s ON a.name = s.k", ""},
      // A key pinned to a value no outer row has gives no rows, also when
      // the join keeps unmatched inner rows.
      {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE a.id = 99", ""},
      {"SELECT a.id, b.id FROM a RIGHT JOIN b ON a.k = b.k WHERE a.id = 99", ""},
      {"SELECT a.id, b.id FROM a RIGHT JOIN b ON a.k = b.k WHERE a.id = 5", " [5|12]"},
      {"SELECT tk.code, b.id FROM tk JOIN b ON tk.k = b.k WHERE tk.code = 'b'", " [b|12]"},
  };
  for (const Case& c : cases) {
    const CompiledSelectPlan* plan = plan_of(c.sql);
    ASSERT_TRUE(plan != nullptr && plan->has_join_form()) << c.sql;
    for (int round = 0; round < 2; ++round) EXPECT_EQ(rows(Query{c.sql, {}}), c.rows) << c.sql;
  }
  const std::string pinned = "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE a.id = $1";
  EXPECT_EQ(rows(Query{pinned, {Value::integer(2)}}), " [2|12]");
  for (const Value& absent : {Value::integer(99), Value(), Value::text("2"), Value::real(2.5)}) {
    EXPECT_EQ(rows(Query{pinned, {absent}}), "") << absent.to_display();
  }
  EXPECT_EQ(rows(Query{pinned, {Value::real(2.0)}}), " [2|12]");
  // A REAL key pinned to -0.0 still meets the row stored under 0.0.
  const std::string real_key = "SELECT rk.k, b.id FROM rk JOIN b ON rk.v = b.k WHERE rk.k = $1";
  EXPECT_EQ(rows(Query{real_key, {Value::real(-0.0)}}), rows(Query{real_key, {Value::real(0.0)}}));
  EXPECT_EQ(rows(Query{real_key, {Value::real(1.5)}}), " [1.5|12]");
}

TEST_F(CompiledJoin, InnerRowsAreKeptPerSnapshot) {
  // An uncached plan shows what the form itself reads.
  const std::string sql = "SELECT a.id, b.id, c.id FROM a JOIN b ON a.k = b.k LEFT JOIN c ON c.bid = b.id";
  auto parsed = frontend::parse_statement(sql, false);
  ASSERT_TRUE(parsed);
  Session& session = compiled_->session_for_internal_use();
  auto form = JoinForm::plan(session.catalog, *parsed->as<frontend::SelectQuery>());
  ASSERT_TRUE(form);
  const CompiledSelectPlan uncached(false, std::nullopt, nullptr, *form);
  const auto run = [&](ReadTxn& txn) {
    auto result = uncached.execute(session, *parsed, {}, AdmittedTxn{nullptr, &txn});
    EXPECT_TRUE(result) << result.error().message();
    return result ? result->as_query()->rows.size() : 0;
  };
  {
    auto txn = db_->begin_read();
    const std::uint64_t before = scanned();
    EXPECT_EQ(run(*txn), 5u);
    EXPECT_EQ(scanned() - before, 5u + 5u + 5u) << "every table read once";
    const std::uint64_t again = scanned();
    EXPECT_EQ(run(*txn), 5u);
    EXPECT_EQ(scanned() - again, 5u) << "a rerun at the same snapshot reads the outer table alone";
  }
  ASSERT_EQ(outcome(writer_.execute("INSERT INTO c VALUES (6, 12, 5.5)")), "ok");
  auto txn = db_->begin_read();
  const std::uint64_t before = scanned();
  EXPECT_EQ(run(*txn), 7u) << "a new snapshot reads the inner tables again";
  EXPECT_EQ(scanned() - before, 5u + 5u + 6u);
}

}  // namespace orvanta::sql::session::test::join_form
