// Prepared SELECTs and DELETEs whose WHERE names leading key columns keep the
// key prefix they take from each run's values for as long as their plan
// lives. Run again and again across changes of the table between runs
// (columns added, indexes made, the table dropped and made again with other
// key types, another key order or a single key, DDL from another
// connection, a rolled back DROP), with parameters of every type and NULL,
// they must answer as the general road does and leave the same committed
// table and index trees.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/plan/access_path.h"
#include "sql/session/executors.h"
#include "general_road.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test::compiled_key_prefix_schema_change {
namespace {

constexpr const char* kBySource = "SELECT dst, kind, w FROM e WHERE src = $1";
constexpr const char* kByPair = "SELECT kind, w FROM e WHERE dst = $2 AND src = $1";
constexpr const char* kDeleteSource = "DELETE FROM e WHERE src = $1";
constexpr const char* kDeletePair = "DELETE FROM e WHERE $1 = src AND dst = $2";
constexpr const char* kInsert = "INSERT INTO e (src, dst, kind, w) VALUES ($1, $2, $3, $4)";

struct Road : SchemaChangeRoad {
  Road(const Executors& executors, std::string road_tag)
      : SchemaChangeRoad(
            executors, std::move(road_tag),
            "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w REAL, PRIMARY KEY (src, dst, kind));"
            "CREATE INDEX e_dst ON e (dst)") {}

  std::string contents() {
    auto rows = c->query("SELECT * FROM e ORDER BY 1, 2, 3 /* " + tag + " */");
    if (!rows) return "error: " + rows.error().message();
    std::string out;
    for (const Row& row : rows->rows) out += " [" + row_text(row) + "]";
    return out;
  }

  std::string trees() { return table_trees("e"); }
};

Value I(std::int64_t v) { return Value::integer(v); }

struct Step {
  const char* sql;
  bool outside = false;
};

TEST(CompiledKeyPrefixSchemaChange, PreparedPrefixStatementsSeeEveryChangeBetweenRuns) {
  const std::vector<Step> steps = {
      {"SELECT 1"},
      {"ALTER TABLE e ADD COLUMN note TEXT"},
      {"CREATE INDEX e_w ON e (w)"},
      {"BEGIN"},
      {"DROP TABLE e"},
      {"ROLLBACK"},
      {"DROP TABLE e"},
      // The source becomes TEXT: INTEGER values no longer make the prefix.
      {"CREATE TABLE e (src TEXT, dst INTEGER, kind TEXT, w REAL, PRIMARY KEY (src, dst, kind))"},
      {"DROP TABLE e"},
      // Another key order: `src = $1` is no prefix of it, the pair is.
      {"CREATE TABLE e (dst INTEGER, src INTEGER, kind TEXT, w REAL, PRIMARY KEY (dst, src, kind))"},
      {"DROP TABLE e"},
      {"CREATE TABLE e (src INTEGER PRIMARY KEY, dst INTEGER, kind TEXT, w REAL)"},
      {"DROP TABLE e", true},
      {"CREATE TABLE e (src TEXT COLLATE NOCASE, dst INTEGER, kind TEXT, w REAL, PRIMARY KEY (src, dst, kind))",
       true},
      {"DROP TABLE e", true},
      {"CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w REAL, PRIMARY KEY (src, dst, kind))", true},
      {"CREATE INDEX e_kind ON e (kind, w)"},
  };
  Road fast(default_executors(), "fast");
  Road general(general_road_executors(), "general");
  std::int64_t base = 1;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string where = "step " + std::to_string(i) + ": " + step.sql;
    Connection& on_fast = step.outside ? *fast.other : *fast.c;
    Connection& on_general = step.outside ? *general.other : *general.c;
    ASSERT_EQ(fast.run(on_fast, step.sql), general.run(on_general, step.sql)) << where;
    for (std::int64_t s = base; s < base + 3; ++s) {
      for (std::int64_t d = 1; d <= 3; ++d) {
        const std::vector<Value> row = {I(s), I(s + d), Value::text(d == 2 ? "causes" : "similar_to"),
                                        Value::real(0.5 * static_cast<double>(d))};
        ASSERT_EQ(fast.prepared(kInsert, row), general.prepared(kInsert, row)) << where;
      }
    }
    // Each parameter type, the own type of the INTEGER and the TEXT source
    // among them, and a missing one.
    const std::vector<std::vector<Value>> asked = {
        {I(base)},       {Value::text(std::to_string(base + 1))}, {Value::real(static_cast<double>(base + 1))},
        {Value::null()}, {Value::real(0.5)},                      {},
    };
    for (const std::vector<Value>& params : asked) {
      ASSERT_EQ(fast.prepared(kBySource, params), general.prepared(kBySource, params)) << where;
      std::vector<Value> pair = params;
      pair.push_back(I(base + 2));
      ASSERT_EQ(fast.prepared(kByPair, pair), general.prepared(kByPair, pair)) << where;
      pair.back() = Value::text(std::to_string(base + 2));
      ASSERT_EQ(fast.prepared(kByPair, pair), general.prepared(kByPair, pair)) << where;
    }
    const std::vector<Value> source = {i % 2 == 0 ? I(base) : Value::text(std::to_string(base))};
    ASSERT_EQ(fast.prepared(kDeleteSource, source), general.prepared(kDeleteSource, source)) << where;
    const std::vector<Value> pair = {I(base + 1), I(base + 2)};
    ASSERT_EQ(fast.prepared(kDeletePair, pair), general.prepared(kDeletePair, pair)) << where;
    const std::vector<Value> none = {Value::null(), I(base + 3)};
    ASSERT_EQ(fast.prepared(kDeletePair, none), general.prepared(kDeletePair, none)) << where;
    base += 10;
    ASSERT_EQ(fast.contents(), general.contents()) << where;
    if (fast.c->in_transaction()) continue;
    ASSERT_EQ(fast.trees(), general.trees()) << where;
  }
  // The last rows were written and deleted through plans whose table was
  // replaced on the way: the pair's row and the whole source went.
  const std::string left = fast.contents();
  EXPECT_NE(left.find("[162|164|causes|1.0]"), std::string::npos) << left;
  EXPECT_EQ(left.find("[162|163|"), std::string::npos) << left;
  EXPECT_EQ(left.find("[161|"), std::string::npos) << left;
}

}  // namespace
}  // namespace orvanta::sql::session::test::compiled_key_prefix_schema_change
