// A prepared INSERT run again and again across schema changes, rollbacks and
// another connection's DDL: the compiled plan keeps what its target table
// resolved to between runs, so each change in between must be seen exactly
// as the general road sees it (same answers or errors, same rows, same
// committed table and index trees).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/plan/access_path.h"
#include "sql/session/executors.h"
#include "general_road.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test::compiled_insert_schema_change {
namespace {

// k: all INTEGER (the trivial program); d: a plain table (the direct program).
constexpr const char* kInsertK = "INSERT INTO k (id, a, b) VALUES ($1, $2, $3)";
constexpr const char* kInsertD = "INSERT INTO d (id, name, v) VALUES ($1, $2, $3)";
constexpr const char* kTables[] = {"k", "d", "k_old", "log"};

struct Road : SchemaChangeRoad {
  Road(const Executors& executors, std::string road_tag)
      : SchemaChangeRoad(executors, std::move(road_tag),
                         "CREATE TABLE k (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER);"
                         "CREATE TABLE d (id INTEGER PRIMARY KEY, name TEXT, v BLOB);"
                         "CREATE TABLE log (id INTEGER PRIMARY KEY, what TEXT)") {}

  std::string contents() {
    std::string out;
    for (const char* table : kTables) {
      auto rows = c->query(std::string("SELECT * FROM ") + table + " ORDER BY id /* " + tag + " */");
      out += table;
      if (!rows) {
        out += " error: " + rows.error().message() + "\n";
        continue;
      }
      for (const Row& row : rows->rows) out += " [" + row_text(row) + "]";
      out += "\n";
    }
    return out;
  }

  std::string trees() {
    std::string out;
    for (const char* table : kTables) out += table_trees(table);
    return out;
  }
};

Value I(std::int64_t v) { return Value::integer(v); }

// A step: a statement on the session (or, `outside`, on the second
// connection), then both prepared INSERTs.
struct Step {
  const char* sql;
  bool outside = false;
};

TEST(CompiledInsertSchemaChange, PreparedInsertSeesEveryChangeBetweenRuns) {
  const std::vector<Step> steps = {
      {"SELECT 1"},
      {"BEGIN"},
      {"SAVEPOINT s"},
      {"ROLLBACK TO s"},
      {"ROLLBACK"},
      {"BEGIN"},
      {"COMMIT"},
      {"ALTER TABLE k ADD COLUMN c INTEGER"},
      {"CREATE INDEX k_a ON k (a)"},
      {"CREATE UNIQUE INDEX d_name ON d (name)"},
      {"CREATE TRIGGER k_log AFTER INSERT ON k BEGIN INSERT INTO log VALUES (NEW.id, 'k'); END"},
      {"DROP TRIGGER k_log"},
      {"BEGIN"},
      {"DROP TABLE k"},
      {"ROLLBACK"},
      {"BEGIN"},
      {"SAVEPOINT s"},
      {"DROP INDEX k_a"},
      {"ALTER TABLE d DROP COLUMN v"},
      {"ROLLBACK TO s"},
      {"COMMIT"},
      {"ALTER TABLE k RENAME TO k_old"},
      {"CREATE TABLE k (id INTEGER PRIMARY KEY, b INTEGER NOT NULL, x INTEGER, a INTEGER)"},
      {"CREATE TEMP TABLE d (id INTEGER PRIMARY KEY, v BLOB, name TEXT)"},
      {"DROP TABLE d"},
      {"DROP TABLE d"},
      {"CREATE TABLE d (id INTEGER PRIMARY KEY, name TEXT, v BLOB)"},
      {"DROP TABLE k", true},
      {"CREATE TABLE k (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", true},
      {"BEGIN"},
      {"DELETE FROM k WHERE id > 0"},
      {"UPDATE d SET name = 'u' || name"},
      {"COMMIT"},
  };
  Road fast(default_executors(), "fast");
  Road general(general_road_executors(), "general");
  std::int64_t key = 1000;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string where = "step " + std::to_string(i) + ": " + step.sql;
    Connection& on_fast = step.outside ? *fast.other : *fast.c;
    Connection& on_general = step.outside ? *general.other : *general.c;
    ASSERT_EQ(fast.run(on_fast, step.sql), general.run(on_general, step.sql)) << where;
    // Keys fall and rise, and one repeats a key of the step before: each
    // kind of note the insert leaves in the transaction's change tracking.
    for (const std::int64_t k : {key, key - 500, key + 1, key + 1}) {
      const std::vector<Value> row = {I(k), I(k % 7), I(-k)};
      const std::vector<Value> named = {I(k), Value::text("n" + std::to_string(k)), Value::blob({1, 2})};
      ASSERT_EQ(fast.prepared(kInsertK, row), general.prepared(kInsertK, row)) << where;
      ASSERT_EQ(fast.prepared(kInsertD, named), general.prepared(kInsertD, named)) << where;
    }
    key += 10;
    ASSERT_EQ(fast.contents(), general.contents()) << where;
    if (fast.c->in_transaction()) continue;
    ASSERT_EQ(fast.trees(), general.trees()) << where;
  }
  // The last runs were served by compiled programs whose tables were all
  // replaced on the way: the rows are where the general road put them.
  EXPECT_NE(fast.contents().find("[1320|4|-1320]"), std::string::npos) << fast.contents();
}

}  // namespace
}  // namespace orvanta::sql::session::test::compiled_insert_schema_change
