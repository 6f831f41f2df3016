// EXPLAIN and EXPLAIN ANALYZE as SQL text: the plan lines of each access
// path and statement form, and the measurement EXPLAIN ANALYZE appends after
// running the statement in the same transaction.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "session_test_support.h"
#include "sql/frontend/statement.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/single_table_select.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"

namespace orvanta::sql::session::test {
namespace {

using Lines = std::vector<std::string>;

// The plan as its lines, or the error message as the only line.
Lines plan_of(Connection& connection, std::string_view sql) {
  auto result = connection.execute(sql);
  if (!result) return {result.error().message()};
  // Points into result, which therefore has to stay alive until the lines are copied out.
  const QueryResult* rows = result->as_query();
  // A statement can succeed without producing rows; a fixed text then makes the comparison fail
  // readably instead of dereferencing null.
  if (rows == nullptr) return {"not a query result"};
  EXPECT_EQ(rows->columns, std::vector<std::string>{"plan"});
  Lines lines;
  for (const Row& row : rows->rows) lines.emplace_back(row.at(0).as_text());
  return lines;
}

// Three tables give the planner its choices: t has a one-column key and a UNIQUE column, k2 has a
// two-column key that allows prefix searches, and u serves joins and subqueries. Only t gets rows,
// which is why plans show rows=3 for it and rows=0 for the others.
class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sql : {
             "CREATE TABLE t (a INT PRIMARY KEY, b TEXT, c INT UNIQUE)",
             "CREATE TABLE k2 (a INT, b TEXT, v INT, PRIMARY KEY (a, b))",
             "CREATE TABLE u (id INT PRIMARY KEY, t_a INT)",
             "INSERT INTO t VALUES (1, 'x', 10), (2, 'y', 20), (3, 'z', 30)",
         }) {
      ASSERT_EQ(outcome(connection.execute(sql)), "ok") << sql;
    }
  }
  std::shared_ptr<DatabaseCore> db = memory_db();
  Connection connection = connect(db);
};

TEST_F(ExplainTest, AccessPathLines) {
  struct Case {
    const char* sql;
    Lines plan;
  };
  // Bounds are shown as the planner uses them: a is an INT, so a > 2.5 becomes a >= 3, while a > 1
  // stays as written. Key searches print their values, index searches print ? instead. COVERING
  // appears when the index on c is enough for the selected a and c; SELECT * also needs b. The row
  // figure is the size of the table, not an estimate of the matches, so the filter on b still
  // shows rows=3.
  const Case cases[] = {
      {"EXPLAIN SELECT * FROM t", {"SCAN TABLE t rows=3"}},
      {"EXPLAIN SELECT * FROM T AS t", {"SCAN TABLE t rows=3"}},  // an alias equal to the name is not shown
      {"EXPLAIN SELECT * FROM k2", {"SCAN TABLE k2 rows=0"}},
      {"EXPLAIN SELECT * FROM t WHERE a = 1", {"SEARCH TABLE t USING PRIMARY KEY (a = 1) of 3 rows"}},
      {"EXPLAIN SELECT * FROM t AS X WHERE a = 1", {"SEARCH TABLE t AS x USING PRIMARY KEY (a = 1) of 3 rows"}},
      {"EXPLAIN SELECT * FROM t WHERE a > 2.5", {"SEARCH TABLE t USING PRIMARY KEY RANGE (a >= 3) of 3 rows"}},
      {"EXPLAIN SELECT * FROM t WHERE a > 1 AND a <= 3",
       {"SEARCH TABLE t USING PRIMARY KEY RANGE (a > 1, a <= 3) of 3 rows"}},
      {"EXPLAIN SELECT * FROM k2 WHERE a = 1", {"SEARCH TABLE k2 USING PRIMARY KEY PREFIX (a = 1) of 0 rows"}},
      {"EXPLAIN SELECT * FROM k2 WHERE a = 1 AND b = 'O''Neil'",
       {"SEARCH TABLE k2 USING PRIMARY KEY (a = 1, b = 'O'Neil') of 0 rows"}},
      {"EXPLAIN SELECT * FROM t WHERE c = 20", {"SEARCH TABLE t USING INDEX __uq_t_0 (c = ?) of 3 rows"}},
      {"EXPLAIN SELECT a, c FROM t WHERE c = 20",
       {"SEARCH TABLE t USING INDEX __uq_t_0 (c = ?) of 3 rows COVERING"}},
      {"EXPLAIN SELECT * FROM t WHERE c >= 20", {"SEARCH TABLE t USING INDEX __uq_t_0 (c >= ?) of 3 rows"}},
      {"EXPLAIN SELECT * FROM t WHERE b = 'x' LIMIT 5", {"SCAN TABLE t rows=3", "FILTER", "LIMIT 5"}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_of(connection, c.sql), c.plan) << c.sql;

  // Parameters are read when the plan is made; a LIMIT that is no integer
  // then is shown without its value.
  const std::vector<Value> params{Value::integer(2), Value::text("many")};
  // plan_of takes no parameters, so this case runs the statement and collects its lines itself. $1
  // appears as a = 2, while the text given for LIMIT leaves a bare LIMIT line.
  auto result = connection.execute_params("EXPLAIN SELECT * FROM t WHERE a = $1 LIMIT $2", params);
  ASSERT_TRUE(result && result->as_query()) << outcome(result);
  Lines lines;
  for (const Row& row : result->as_query()->rows) lines.emplace_back(row.at(0).as_text());
  EXPECT_EQ(lines, (Lines{"SEARCH TABLE t USING PRIMARY KEY (a = 2) of 3 rows", "LIMIT"}));
}

TEST_F(ExplainTest, StatementForms) {
  struct Case {
    const char* sql;
    Lines plan;
  };
  // A SELECT without FROM is one line, whatever ORDER BY or LIMIT follow. Inner joins add no line
  // of their own, a LEFT JOIN does. The arms of a UNION and the body of a WITH are indented by two
  // spaces. Names print in lower case (T as t, X as x), but the error for an unknown table keeps
  // the spelling of the statement.
  const Case cases[] = {
      {"EXPLAIN SELECT 1 ORDER BY 1 LIMIT 2", {"CONSTANT ROW"}},
      {"EXPLAIN SELECT DISTINCT b FROM t ORDER BY b OFFSET 1 LIMIT 2",
       {"SCAN TABLE t rows=3", "DISTINCT", "SORT", "OFFSET 1", "LIMIT 2"}},
      {"EXPLAIN SELECT b, COUNT(*) FROM t GROUP BY b", {"SCAN TABLE t rows=3", "GROUP BY"}},
      {"EXPLAIN SELECT * FROM t WHERE a IN (SELECT id FROM u)",
       {"SCAN TABLE t rows=3", "FILTER", "SUBQUERY"}},
      {"EXPLAIN SELECT * FROM t JOIN u ON u.t_a = t.a LEFT JOIN k2 AS k ON k.a = t.a",
       {"SCAN TABLE t rows=3", "SCAN TABLE u rows=0", "SCAN TABLE k2 AS k rows=0", "LEFT JOIN"}},
      {"EXPLAIN SELECT * FROM t UNION ALL SELECT 1, 'a', 2",
       {"UNION ALL", "  SCAN TABLE t rows=3", "  CONSTANT ROW"}},
      {"EXPLAIN WITH X AS (SELECT * FROM t WHERE a = 2) SELECT * FROM x ORDER BY a",
       {"WITH x AS", "  SEARCH TABLE t USING PRIMARY KEY (a = 2) of 3 rows", "SCAN CTE x", "SORT"}},
      {"EXPLAIN INSERT INTO T VALUES (4, 'w', 40), (5, 'v', 50), (6, 'u', 60)", {"INSERT INTO t (3 rows)"}},
      {"EXPLAIN INSERT INTO u SELECT a, c FROM t WHERE c = 10",
       {"INSERT INTO u ... SELECT", "SEARCH TABLE t USING INDEX __uq_t_0 (c = ?) of 3 rows COVERING"}},
      {"EXPLAIN UPDATE t SET b = 'q' WHERE a = 2", {"UPDATE SEARCH TABLE t USING PRIMARY KEY (a = 2) of 3 rows"}},
      {"EXPLAIN DELETE FROM t", {"DELETE FROM SCAN TABLE t rows=3"}},
      {"EXPLAIN SELECT * FROM Nope", {"table 'Nope' not found"}},
      {"EXPLAIN DELETE FROM Nope", {"table 'Nope' not found"}},
      {"EXPLAIN CREATE TABLE x (a INT PRIMARY KEY)", {"unsupported: EXPLAIN for this statement type"}},
      {"EXPLAIN TRUNCATE t", {"unsupported: EXPLAIN for this statement type"}},
      {"EXPLAIN EXPLAIN SELECT 1", {"unsupported: EXPLAIN EXPLAIN"}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_of(connection, c.sql), c.plan) << c.sql;
  // The refused EXPLAIN CREATE TABLE must not have created the table.
  EXPECT_FALSE(connection.table_schema("x"));
}

TEST_F(ExplainTest, TempTablesShowTheirUserNameAndTheirOwnRows) {
  ASSERT_EQ(outcome(connection.execute("CREATE TEMP TABLE tt (a INT PRIMARY KEY)")), "ok");
  ASSERT_EQ(outcome(connection.execute("INSERT INTO tt VALUES (1), (2)")), "ok");
  EXPECT_EQ(plan_of(connection, "EXPLAIN SELECT * FROM tt"), Lines{"SCAN TABLE tt rows=2"});
  // Inside a write transaction the counts include its own changes.
  ASSERT_EQ(outcome(connection.execute("BEGIN")), "ok");
  ASSERT_EQ(outcome(connection.execute("INSERT INTO tt VALUES (3)")), "ok");
  // Two committed rows plus the pending one give 3.
  EXPECT_EQ(plan_of(connection, "EXPLAIN SELECT * FROM tt"), Lines{"SCAN TABLE tt rows=3"});
  ASSERT_EQ(outcome(connection.execute("ROLLBACK")), "ok");
}

// " (actual time=<ms with three decimals>ms[ scanned=<n>] emitted=<n>)".
void expect_measured(const std::string& line, const std::string& plan_line, const char* counts) {
  // The plan line is literal text, so its special characters are escaped first: "INSERT INTO t (2
  // rows)" becomes "INSERT INTO t \(2 rows\)". counts is inserted unescaped because callers pass a
  // pattern, for example one with an optional scanned part.
  const std::regex pattern(std::regex_replace(plan_line, std::regex(R"([()*+?.\[\]])"), R"(\$&)") +
                           R"( \(actual time=\d+\.\d{3}ms )" + counts + R"(\))");
  // regex_match has to cover the whole line, so anything after the closing parenthesis fails.
  EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

TEST_F(ExplainTest, AnalyzeRunsTheStatementAndAnnotatesTheFirstLine) {
  Lines plan = plan_of(connection, "EXPLAIN ANALYZE INSERT INTO t VALUES (4, 'w', 40), (5, 'v', 50)");
  ASSERT_EQ(plan.size(), 1u);
  // emitted counts the inserted rows; the scanned part is optional here, so the test does not
  // depend on whether an INSERT visits entries.
  expect_measured(plan[0], "INSERT INTO t (2 rows)", R"((scanned=\d+ )?emitted=2)");
  // Three rows from SetUp plus two: outside a transaction the measured INSERT is kept.
  EXPECT_EQ(stored_rows(*db, connection, "t").size(), 5u);

  // In an explicit transaction the change is the transaction's: ROLLBACK
  // takes it back.
  ASSERT_EQ(outcome(connection.execute("BEGIN")), "ok");
  plan = plan_of(connection, "EXPLAIN ANALYZE INSERT INTO t VALUES (6, 'u', 60)");
  ASSERT_EQ(plan.size(), 1u);
  expect_measured(plan[0], "INSERT INTO t (1 rows)", R"((scanned=\d+ )?emitted=1)");
  ASSERT_EQ(outcome(connection.execute("ROLLBACK")), "ok");
  // The sixth row existed only inside the transaction, so the count is back to 5.
  EXPECT_EQ(stored_rows(*db, connection, "t").size(), 5u);

  // Statements EXPLAIN cannot describe are not run.
  EXPECT_EQ(plan_of(connection, "EXPLAIN ANALYZE CREATE TABLE x (a INT PRIMARY KEY)"),
            Lines{"unsupported: EXPLAIN for this statement type"});
  EXPECT_FALSE(connection.table_schema("x"));
  EXPECT_EQ(plan_of(connection, "EXPLAIN ANALYZE TRUNCATE t"), Lines{"unsupported: EXPLAIN for this statement type"});
  // The table is still full, so the refused TRUNCATE did not run before the error was reported.
  EXPECT_EQ(stored_rows(*db, connection, "t").size(), 5u);
  // A failing statement fails the EXPLAIN ANALYZE with its own error.
  EXPECT_EQ(plan_of(connection, "EXPLAIN ANALYZE INSERT INTO t VALUES (1, 'again', 1)"),
            Lines{"duplicate primary key"});

  ASSERT_EQ(outcome(connection.execute("BEGIN READ ONLY")), "ok");
  EXPECT_EQ(plan_of(connection, "EXPLAIN ANALYZE INSERT INTO t VALUES (7, 's', 70)"),
            Lines{"unsupported: cannot execute mutating statement inside a read-only transaction"});
  // The refusal leaves the read-only transaction open and able to end normally.
  ASSERT_EQ(outcome(connection.execute("COMMIT")), "ok");
}

// A stand-in SELECT executor for the measured reads: the whole-table
// projection scan, or one constant row without FROM.
Result<ExecutionResult, SqlError> projection_select(ReadTxn& txn, Session& session,
                                                    const frontend::SelectQuery& query) {
  const frontend::SelectStmt* select = query.body.as_select();
  // A body that is not a plain SELECT, such as a UNION, is refused instead of being answered
  // wrongly.
  if (select == nullptr) return std::unexpected(SqlError::Unsupported{"test SELECT"});
  // The row is always the constant 1, whatever the select list says, which is enough for the
  // SELECT 1 used below.
  if (!select->from) return ExecutionResult::query(QueryResult{{"?column?"}, {Row{Value::integer(1)}}});
  const TableSchema* table = session.catalog.lookup_table(*select->from);
  if (table == nullptr) return std::unexpected(SqlError::TableNotFound{*select->from});
  plan::ReadSource source(txn);
  // Two outcomes are separated here: ORV_TRY passes an error on to the caller, and an empty result
  // afterwards means the scan does not cover this form of SELECT.
  auto rows = ORV_TRY(plan::plain_projection_scan(*select, *table, source, nullptr));
  if (!rows) return std::unexpected(SqlError::Unsupported{"test SELECT shape"});
  return ExecutionResult::query(QueryResult{std::move(rows->columns), std::move(rows->rows)});
}

TEST(ExplainAnalyze, ReadsCountTheEntriesTheirScansVisited) {
  // Being static, the table is built once and outlives the connection opened with it. Only the
  // executor for reads is replaced; CREATE TABLE and INSERT use the default ones.
  static const Executors executors = [] {
    Executors e = default_executors();
    e.select_read = projection_select;
    return e;
  }();
  auto db = memory_db();
  auto opened = Connection::open(db, executors);
  ASSERT_TRUE(opened);
  Connection connection = std::move(*opened);
  ASSERT_EQ(outcome(connection.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)")), "ok");
  std::string values;
  // Builds "(1, 'r1'), (2, 'r2'), ..." up to 100, with the comma left out before the first tuple.
  for (int i = 1; i <= 100; ++i) values += (i == 1 ? "" : ", ") + fmt::format("({}, 'r{}')", i, i);
  ASSERT_EQ(outcome(connection.execute("INSERT INTO t VALUES " + values)), "ok");

  Lines plan = plan_of(connection, "EXPLAIN ANALYZE SELECT * FROM t");
  ASSERT_EQ(plan.size(), 1u);
  // Here scanned is required and exact: a whole-table read visits each of the 100 entries once.
  expect_measured(plan[0], "SCAN TABLE t rows=100", "scanned=100 emitted=100");

  plan = plan_of(connection, "EXPLAIN ANALYZE SELECT 1");
  ASSERT_EQ(plan.size(), 1u);
  // The pattern has no scanned part, so the line must not show one: a constant row visits no
  // entries.
  expect_measured(plan[0], "CONSTANT ROW", "emitted=1");

  // Inside a read-only transaction too; the counter ends with the statement.
  ASSERT_EQ(outcome(connection.execute("BEGIN READ ONLY")), "ok");
  plan = plan_of(connection, "EXPLAIN ANALYZE SELECT * FROM t");
  ASSERT_EQ(plan.size(), 1u);
  // Still 100 and not 200, so the count of the earlier scan was not carried over into this
  // statement.
  expect_measured(plan[0], "SCAN TABLE t rows=100", "scanned=100 emitted=100");
  ASSERT_EQ(outcome(connection.execute("COMMIT")), "ok");
}

// Repeats the measurement with the default executors, running the same cases outside a
// transaction, in a read-only one and in a write transaction; the figures must be the same in all
// three.
TEST(ExplainAnalyze, SelectThroughTheSelectExecutorInEitherTransaction) {
  auto db = memory_db();
  Connection connection = connect(db);
  ASSERT_EQ(outcome(connection.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)")), "ok");
  std::string values;
  for (int i = 1; i <= 100; ++i) values += (i == 1 ? "" : ", ") + fmt::format("({}, 'r{}')", i, i);
  ASSERT_EQ(outcome(connection.execute("INSERT INTO t VALUES " + values)), "ok");

  struct Case {
    const char* sql;
    Lines first_lines;  // the plan before the annotation
    // A regular expression that expect_measured puts into its pattern unescaped.
    const char* counts;
    // The full number of plan lines, checked before any line is compared.
    std::size_t lines;
  };
  // In the UNION case the scan emits 100 rows and the constant arm one more, which gives
  // emitted=101, while scanned stays at 100. Its three lines are the UNION ALL line and one for
  // each arm.
  const Case cases[] = {
      {"EXPLAIN ANALYZE SELECT * FROM t", {"SCAN TABLE t rows=100"}, "scanned=100 emitted=100", 1},
      {"EXPLAIN ANALYZE SELECT b FROM t WHERE a = 7", {"SEARCH TABLE t USING PRIMARY KEY (a = 7) of 100 rows"},
       R"((scanned=\d+ )?emitted=1)", 1},
      {"EXPLAIN ANALYZE SELECT 1", {"CONSTANT ROW"}, "emitted=1", 1},
      // Only the first line carries the measurement.
      {"EXPLAIN ANALYZE SELECT a FROM t UNION ALL SELECT 0", {"UNION ALL"}, "scanned=100 emitted=101", 3},
  };
  // The empty string stands for no explicit transaction; the checks on its first character then
  // skip both BEGIN and COMMIT.
  for (const char* begin : {"", "BEGIN READ ONLY", "BEGIN"}) {
    SCOPED_TRACE(begin);
    if (*begin != 0) {
      ASSERT_EQ(outcome(connection.execute(begin)), "ok");
    }
    for (const Case& c : cases) {
      const Lines plan = plan_of(connection, c.sql);
      ASSERT_EQ(plan.size(), c.lines) << c.sql << ": " << plan.front();
      expect_measured(plan.front(), c.first_lines.front(), c.counts);
      // Only the UNION case has a second line, and the exact comparison shows that this line
      // carries no measurement.
      if (plan.size() > 1) {
        EXPECT_EQ(plan[1], "  SCAN TABLE t rows=100");
      }
    }
    if (*begin != 0) {
      // Closes the transaction before the next pass begins its own on the same connection.
      ASSERT_EQ(outcome(connection.execute("COMMIT")), "ok");
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
