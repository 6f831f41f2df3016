// The catalog a new connection starts with is shared among the connections
// of one engine while the catalog trees are unchanged: what each connection
// sees must still be the committed catalog of its own snapshot, its own DDL
// must stay its own, and TEMP aliases must stay per connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "session_test_support.h"

namespace orvanta::sql::session::test {
namespace {

bool sees(const Connection& connection, std::string_view table) {
  return connection.table_schema(table).has_value();
}

TEST(SharedCatalog, ANewConnectionSeesCommittedDdlAndNoUncommittedOrRolledBackDdl) {
  auto db = memory_db();
  Connection writer = connect(db);
  ASSERT_EQ(outcome(writer.execute("CREATE TABLE t (a INT PRIMARY KEY)")), "ok");
  Connection before = connect(db);  // loads and shares the catalog with t
  ASSERT_TRUE(sees(before, "t"));

  ASSERT_EQ(outcome(writer.execute("BEGIN")), "ok");
  ASSERT_EQ(outcome(writer.execute("CREATE TABLE u (a INT PRIMARY KEY)")), "ok");
  ASSERT_EQ(outcome(writer.execute("DROP TABLE t")), "ok");
  ASSERT_TRUE(sees(writer, "u"));
  Connection during = connect(db);
  EXPECT_FALSE(sees(during, "u"));
  EXPECT_TRUE(sees(during, "t"));
  EXPECT_FALSE(sees(before, "u"));
  ASSERT_EQ(outcome(writer.execute("ROLLBACK")), "ok");
  EXPECT_FALSE(sees(writer, "u"));

  Connection after_rollback = connect(db);
  EXPECT_FALSE(sees(after_rollback, "u"));
  EXPECT_TRUE(sees(after_rollback, "t"));

  ASSERT_EQ(outcome(writer.execute("ALTER TABLE t ADD COLUMN b TEXT")), "ok");
  ASSERT_EQ(outcome(writer.execute("CREATE TABLE v (a INT PRIMARY KEY)")), "ok");
  Connection after_commit = connect(db);
  EXPECT_TRUE(sees(after_commit, "v"));
  ASSERT_TRUE(sees(after_commit, "t"));
  EXPECT_EQ(after_commit.table_schema("t")->columns.size(), 2u);
  EXPECT_EQ(outcome(after_commit.execute("INSERT INTO t VALUES (1, 'x')")), "ok");
  // A connection opened before sees the commit at its next statement.
  EXPECT_EQ(outcome(during.execute("INSERT INTO v VALUES (1)")), "ok");
}

TEST(SharedCatalog, OneConnectionsDdlDoesNotReachAnotherOpenedFromTheSameLoad) {
  auto db = memory_db();
  {
    Connection setup = connect(db);
    ASSERT_EQ(outcome(setup.execute("CREATE TABLE t (a INT PRIMARY KEY)")), "ok");
  }
  Connection first = connect(db);
  Connection second = connect(db);  // a copy of the same shared definitions
  ASSERT_EQ(outcome(first.execute("BEGIN")), "ok");
  ASSERT_EQ(outcome(first.execute("ALTER TABLE t ADD COLUMN b INT")), "ok");
  ASSERT_EQ(outcome(first.execute("CREATE INDEX t_b ON t (b)")), "ok");
  EXPECT_EQ(first.table_schema("t")->columns.size(), 2u);
  EXPECT_EQ(second.table_schema("t")->columns.size(), 1u);
  Connection third = connect(db);
  EXPECT_EQ(third.table_schema("t")->columns.size(), 1u);
  ASSERT_EQ(outcome(first.execute("ROLLBACK")), "ok");
  EXPECT_EQ(first.table_schema("t")->columns.size(), 1u);
  EXPECT_EQ(connect(db).table_schema("t")->columns.size(), 1u);
}

TEST(SharedCatalog, TempTablesStayWithTheirConnection) {
  auto db = memory_db();
  Connection owner = connect(db);
  ASSERT_EQ(outcome(owner.execute("CREATE TEMP TABLE scratch (a INT PRIMARY KEY)")), "ok");
  ASSERT_EQ(outcome(owner.execute("INSERT INTO scratch VALUES (1)")), "ok");
  Connection other = connect(db);
  EXPECT_EQ(outcome(other.execute("SELECT a FROM scratch")), "table 'scratch' not found");
  ASSERT_EQ(outcome(other.execute("CREATE TEMP TABLE scratch (a INT PRIMARY KEY)")), "ok");
  auto own = other.query("SELECT count(*) FROM scratch");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->rows[0][0].to_display(), "0");
  Connection third = connect(db);
  EXPECT_EQ(outcome(third.execute("SELECT a FROM scratch")), "table 'scratch' not found");
  auto kept = owner.query("SELECT count(*) FROM scratch");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->rows[0][0].to_display(), "1");
}

// Threads open connections while one commits tables: each open sees a whole
// committed catalog, never fewer tables than an open that finished before it
// started, and every table it sees is usable.
TEST(SharedCatalog, ConcurrentOpensSeeWholeCommittedCatalogs) {
  auto db = memory_db();
  constexpr int kTables = 12;
  constexpr int kReaders = 4;
  std::atomic<int> committed{0};
  std::atomic<bool> failed{false};
  Connection writer = connect(db);  // the engine's first open sweeps orphan TEMP tables
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int last_seen = 0;
      while (!failed.load()) {
        const int floor = committed.load();
        auto connection = Connection::open(db);
        if (!connection) {
          failed = true;
          return;
        }
        const int seen = static_cast<int>(connection->tables().size());
        if (seen < floor || seen < last_seen) failed = true;
        if (seen > 0) {
          auto rows = connection->query(fmt::format("SELECT count(*) FROM t{}", seen - 1));
          if (!rows) failed = true;
        }
        last_seen = seen;
        if (seen == kTables) return;
      }
    });
  }
  for (int i = 0; i < kTables && !failed.load(); ++i) {
    // A reader's connection may hold the write transaction for a moment (a
    // deferred TEMP drop): the DDL is retried then.
    std::string result;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      result = outcome(writer.execute(fmt::format("CREATE TABLE t{} (a INT PRIMARY KEY)", i)));
      if (result.find("write transaction is already active") == std::string::npos) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(result, "ok");
    if (result != "ok") failed = true;
    committed = i + 1;
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace orvanta::sql::session::test
