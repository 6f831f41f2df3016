// The statement cache as callers see it: a text is parsed once and rebound
// with new parameters; the seven DDL kinds are never kept; recency decides
// evictions; a schema change makes entries stale.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "session_test_support.h"

namespace orvanta::sql::session::test {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(connection.execute("CREATE TABLE t (a INT PRIMARY KEY, b TEXT)")); }

  // How many parses `run` caused.
  template <class F>
  std::uint64_t parses(F run) {
    const std::uint64_t before = connection.parse_count();
    run();
    return connection.parse_count() - before;
  }

  Result<ExecutionResult, SqlError> insert_params(std::string_view sql, std::int64_t a, std::string_view b) {
    const std::vector<Value> params{Value::integer(a), Value::text(b)};
    return connection.execute_params(sql, params);
  }

  std::shared_ptr<DatabaseCore> db = memory_db();
  Connection connection = connect(db);
};

TEST_F(StatementCacheTest, SameTextParsedOnceAndRebound) {
  constexpr std::string_view kInsert = "INSERT INTO t VALUES ($1, $2)";
  EXPECT_EQ(parses([&] {
              ASSERT_TRUE(insert_params(kInsert, 1, "one"));
              ASSERT_TRUE(insert_params(kInsert, 2, "two"));
            }),
            1u);
  EXPECT_EQ(stored_rows(*db, connection, "t"), (std::vector<RowText>{"1|one", "2|two"}));
  // A failed execution keeps its entry.
  EXPECT_EQ(outcome(insert_params(kInsert, 1, "again")), "duplicate primary key");
  EXPECT_EQ(parses([&] { ASSERT_TRUE(insert_params(kInsert, 3, "three")); }), 0u);
}

TEST_F(StatementCacheTest, LiteralInsertsShareOneParameterisedStatement) {
  EXPECT_EQ(parses([&] {
              ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1, 'a''b')"));
              ASSERT_TRUE(connection.execute("insert into t values (2,'c');"));
              ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (3, 'd')"));
            }),
            2u);  // two head spellings, two parameterised texts
  // A leading space, two rows or RETURNING run as written, parsed every time.
  EXPECT_EQ(parses([&] {
              ASSERT_TRUE(connection.execute(" INSERT INTO t VALUES (4, 'e')"));
              ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (5, 'f'), (6, 'g')"));
            }),
            2u);
  EXPECT_EQ(stored_rows(*db, connection, "t"),
            (std::vector<RowText>{"1|a'b", "2|c", "3|d", "4|e", "5|f", "6|g"}));
}

TEST_F(StatementCacheTest, SchemaChangeMakesEntriesStale) {
  ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1, 'a')"));
  ASSERT_TRUE(insert_params("INSERT INTO t VALUES ($1, $2)", 2, "b"));
  ASSERT_TRUE(connection.execute("CREATE TABLE u (a INT PRIMARY KEY)"));
  // The literal path prepares its text again under the new catalog; the
  // parameter path keeps using its parsed statement (a parse does not depend
  // on the catalog) and runs against the new catalog.
  EXPECT_EQ(parses([&] { ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (3, 'c')")); }), 1u);
  EXPECT_EQ(parses([&] { ASSERT_TRUE(insert_params("INSERT INTO t VALUES ($1, $2)", 4, "d")); }), 0u);
  // A DDL statement refused before it changed anything leaves entries current.
  ASSERT_FALSE(connection.execute("CREATE TABLE u (a INT PRIMARY KEY)"));
  EXPECT_EQ(parses([&] { ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (5, 'e')")); }), 0u);
  EXPECT_EQ(stored_rows(*db, connection, "t").size(), 5u);
}

TEST_F(StatementCacheTest, WhichKindsAreKept) {
  struct Case {
    const char* sql;
    std::uint64_t parses_for_two_runs;
  };
  const Case cases[] = {
      {"CREATE TABLE IF NOT EXISTS t (a INT PRIMARY KEY)", 2},  // DDL: never cached
      {"SET TIME ZONE 'UTC'", 1},
      {"BEGIN", 1},
      {"COMMIT", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parses([&] {
                connection.execute(c.sql);
                connection.execute(c.sql);
              }),
              c.parses_for_two_runs)
        << c.sql;
  }
  // Letter case and spacing make separate entries.
  EXPECT_EQ(parses([&] {
              ASSERT_TRUE(connection.execute("set time zone 'UTC'"));
              ASSERT_TRUE(connection.execute("SET TIME ZONE  'UTC'"));
            }),
            2u);
}

TEST_F(StatementCacheTest, LeastRecentlyUsedTextIsEvicted) {
  const auto text = [](int i) { return fmt::format("INSERT INTO t VALUES ($1, 'v{}')", i); };
  std::int64_t key = 0;
  const auto run1 = [&](int i) {
    const std::vector<Value> params{Value::integer(++key)};
    ASSERT_TRUE(connection.execute_params(text(i), params)) << i;
  };
  for (int i = 0; i < 64; ++i) run1(i);        // the cache is full
  EXPECT_EQ(parses([&] { run1(0); }), 0u);    // a use makes text 0 the most recent
  EXPECT_EQ(parses([&] { run1(64); }), 1u);   // evicts text 1, the least recent
  EXPECT_EQ(parses([&] { run1(0); }), 0u);
  EXPECT_EQ(parses([&] { run1(1); }), 1u);
}

// The most recent text is matched before any hash: a text of the same length
// that differs in one byte, wherever that byte falls among the compared
// words, is another statement with its own answer.
TEST_F(StatementCacheTest, TextsDifferingInOneByteAreDifferentStatements) {
  const auto answer = [&](const std::string& sql) -> std::string {
    auto result = connection.execute(sql);
    if (!result) return result.error().message();
    const QueryResult* rows = result->as_query();
    if (rows == nullptr || rows->rows.size() != 1 || rows->rows[0].size() != 1) return "no single value";
    return rows->rows[0][0].to_display();
  };
  for (std::size_t digits = 1; digits <= 18; ++digits) {
    const std::string base(digits, '1');
    ASSERT_EQ(answer("SELECT " + base), base);
    for (std::size_t at = 0; at < digits; ++at) {
      std::string changed = base;
      changed[at] = '2';
      EXPECT_EQ(answer("SELECT " + changed), changed) << "text of " << 7 + digits << " bytes, byte " << 7 + at;
      EXPECT_EQ(answer("SELECT " + base), base) << "text of " << 7 + digits << " bytes, byte " << 7 + at;
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
