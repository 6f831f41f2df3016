// Prepared SELECTs whose WHERE is one short list of INTEGER keys take the
// keys from each run's values and fetch them in key order. Run again and
// again, with the list's values of every type, NULL, repeated, absent and
// missing, inside transactions with uncommitted inserts, deletes and
// updates (then rolled back), and across changes of the table between runs
// (a column added, an index made, a rolled back DROP, the table made again
// with a TEXT key, a key of two columns or no key list to fetch, DDL from
// another connection), they must answer as the general road does.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "general_road.h"
#include "sql/session/executors.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test::compiled_listed_keys {
namespace {

constexpr const char* kFour = "SELECT id, g, s FROM a WHERE id IN ($1, $2, $3, $4)";
constexpr const char* kMixed = "SELECT s, id FROM a WHERE id IN ($2, 7, NULL, $1)";
constexpr const char* kStar = "SELECT * FROM a WHERE id IN ($1)";

struct Road : SchemaChangeRoad {
  Road(const Executors& executors, std::string road_tag)
      : SchemaChangeRoad(executors, std::move(road_tag),
                         "CREATE TABLE a (id INTEGER PRIMARY KEY, g INTEGER, s TEXT)") {}
};

Value I(std::int64_t v) { return Value::integer(v); }

struct Step {
  const char* sql;
  bool outside = false;
};

TEST(CompiledListedKeys, PreparedKeyListsAnswerAsTheGeneralRoad) {
  const std::vector<Step> steps = {
      {"SELECT 1"},
      {"BEGIN"},
      {"INSERT INTO a (id, g, s) VALUES (1000, 1, 'new'), (-5, 2, 'neg')"},
      {"DELETE FROM a WHERE id = 3"},
      {"UPDATE a SET s = 'changed' WHERE id = 2"},
      {"ROLLBACK"},
      {"ALTER TABLE a ADD COLUMN note TEXT"},
      {"CREATE INDEX a_g ON a (g, s)"},
      {"BEGIN"},
      {"DROP TABLE a"},
      {"ROLLBACK"},
      {"DROP TABLE a"},
      // A TEXT key: INTEGER values are no keys of it.
      {"CREATE TABLE a (id TEXT PRIMARY KEY, g INTEGER, s TEXT)"},
      {"DROP TABLE a"},
      // A key of two columns: the list names its leading column only.
      {"CREATE TABLE a (id INTEGER, g INTEGER, s TEXT, PRIMARY KEY (id, g))"},
      {"DROP TABLE a", true},
      {"CREATE TABLE a (g INTEGER PRIMARY KEY, id INTEGER, s TEXT)", true},
      {"DROP TABLE a", true},
      {"CREATE TABLE a (id INTEGER PRIMARY KEY, g INTEGER, s TEXT)", true},
  };
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // Present, absent, repeated, out of order, NULL, extreme and negative
  // keys, values of other types, and a missing parameter.
  const std::vector<std::vector<Value>> four = {
      {I(7), I(1), I(4), I(2)},
      {I(4), I(4), Value::null(), I(9999)},
      {Value::null(), Value::null(), Value::null(), Value::null()},
      {I(lo), I(hi), I(-5), I(0)},
      {I(7), Value::real(4.0), I(1), I(2)},
      {I(7), Value::text("4"), I(1), I(2)},
      {Value::real(2.5), I(1), I(2), I(3)},
      {I(1), I(2), I(3)},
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
    for (std::int64_t id : {base, base + 1, base + 2, std::int64_t{7}, std::int64_t{-5}}) {
      const std::string insert = "INSERT INTO a (id, g, s) VALUES (" + std::to_string(id) + ", " +
                                 std::to_string(id % 3) + ", 'r" + std::to_string(id) + "') ON CONFLICT DO NOTHING";
      ASSERT_EQ(fast.run(*fast.c, insert), general.run(*general.c, insert)) << where;
    }
    for (const std::vector<Value>& params : four) {
      ASSERT_EQ(fast.prepared(kFour, params), general.prepared(kFour, params)) << where;
      std::vector<Value> two(params.begin(), params.begin() + std::min<std::size_t>(2, params.size()));
      ASSERT_EQ(fast.prepared(kMixed, two), general.prepared(kMixed, two)) << where;
      std::vector<Value> one(params.begin(), params.begin() + std::min<std::size_t>(1, params.size()));
      ASSERT_EQ(fast.prepared(kStar, one), general.prepared(kStar, one)) << where;
    }
    const std::vector<Value> recent = {I(base), I(base + 2), I(base + 1), I(base - 10)};
    ASSERT_EQ(fast.prepared(kFour, recent), general.prepared(kFour, recent)) << where;
    base += 10;
  }
  // The differential compares real rows: keys ascending, each once.
  EXPECT_EQ(fast.prepared(kFour, {I(7), I(1), I(7), I(-5)}),
            general.prepared(kFour, {I(7), I(1), I(7), I(-5)}));
  EXPECT_EQ(fast.prepared(kFour, {I(7), I(1), I(7), I(-5)}), "[-5|-2|r-5][7|1|r7]");
}

// Lists over a table of many leaves, inside a transaction that changed some
// of them: runs of neighbouring keys within a leaf, across leaf ends, with
// absent keys between and beyond, answer as the general road does.
TEST(CompiledListedKeys, ListsAcrossManyLeavesAnswerAsTheGeneralRoad) {
  constexpr const char* kSixteen =
      "SELECT id, s FROM a WHERE id IN ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)";
  Road fast(default_executors(), "fast");
  Road general(general_road_executors(), "general");
  const std::string pad(120, 'p');
  std::vector<std::string> setup;
  for (int from = 1; from <= 4000; from += 500) {
    std::string insert = "INSERT INTO a (id, g, s) VALUES ";
    bool first = true;
    for (int id = from; id < from + 500; ++id) {
      if (id % 7 == 3) continue;  // absent keys among present ones
      insert += (first ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(id % 5) + ", '" + pad +
                std::to_string(id) + "')";
      first = false;
    }
    setup.push_back(insert);
  }
  setup.push_back("BEGIN");
  setup.push_back("DELETE FROM a WHERE id > 1000 AND id < 1040");
  setup.push_back("INSERT INTO a (id, g, s) VALUES (1003, 0, 'back'), (4500, 1, 'end')");
  for (const std::string& sql : setup) {
    const std::string done = fast.run(*fast.c, sql);
    ASSERT_EQ(done, general.run(*general.c, sql)) << sql.substr(0, 60);
    ASSERT_EQ(done.find("error"), std::string::npos) << done;
  }
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    // A cluster of neighbours somewhere, a few far keys, an absent one.
    const std::int64_t base = 1 + static_cast<std::int64_t>(rng() % 4600);
    std::vector<Value> sixteen;
    for (int i = 0; i < 16; ++i) {
      const std::int64_t id = i < 12 ? base + static_cast<std::int64_t>(rng() % 40) : 1 + static_cast<std::int64_t>(rng() % 4600);
      sixteen.push_back(i == 15 && round % 3 == 0 ? Value::null() : I(id));
    }
    const std::string where = "round " + std::to_string(round);
    ASSERT_EQ(fast.prepared(kSixteen, sixteen), general.prepared(kSixteen, sixteen)) << where;
    const std::vector<Value> four(sixteen.begin(), sixteen.begin() + 4);
    ASSERT_EQ(fast.prepared(kFour, four), general.prepared(kFour, four)) << where;
  }
  const std::vector<Value> edge = {I(999), I(1000), I(1003), I(1040)};
  EXPECT_EQ(fast.prepared(kFour, edge), "[999|4|" + pad + "999][1000|0|" + pad + "1000][1003|0|back][1040|0|" + pad + "1040]");
  for (Road* road : {&fast, &general}) ASSERT_EQ(road->run(*road->c, "ROLLBACK"), "done");
}

}  // namespace
}  // namespace orvanta::sql::session::test::compiled_listed_keys
