// Key bounds and key lists computed from the statement rather than written
// as literals: a volatile call (RANDOM(), the clock) bounds no key, as it has
// a value per row; an operator over constants (id BETWEEN 5 + 5 AND 30)
// bounds keys, but a failing UPDATE over such a range leaves the transaction
// as the general road does, and when any part of the clause fails to
// evaluate (an operator bound, a call, a cast, a list item) the operator
// bounds step aside and leave the error to the filter. Each is held against the same statement with the
// key defeated (`id + 0`), which the planner cannot bound.
#include <string>
#include <vector>

#include "general_road.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class ComputedKeyBounds : public SqlE2e {
 protected:
  ComputedKeyBounds() {
    std::string values;
    for (int id = 1; id <= 1000; ++id) values += (id == 1 ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(id % 7) + ")";
    run("CREATE TABLE r (id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO r VALUES " + values);
    run("CREATE TABLE q (id INTEGER PRIMARY KEY, i INTEGER); CREATE INDEX q_i ON q (i); INSERT INTO q VALUES " + values);
    run("CREATE TABLE e (id INTEGER PRIMARY KEY, v INTEGER)");
    run("CREATE TABLE ts (at TIMESTAMP PRIMARY KEY, v INTEGER); INSERT INTO ts VALUES ('2020-01-01 00:00:00', 1)");
    run("CREATE TABLE w (id INTEGER PRIMARY KEY, i INTEGER NOT NULL);"
        "INSERT INTO w VALUES (1, 1), (12, 1), (15, 9223372036854775807), (20, 1)");
  }

  std::string outcome(const std::string& sql) { return render(connection_.execute(sql)); }

  // The outcome of each statement in order, inside one transaction that is
  // rolled back afterwards.
  std::string script(const std::vector<std::string>& statements) {
    std::string out = outcome("BEGIN");
    for (const std::string& sql : statements) out += " | " + outcome(sql);
    return out + " | " + outcome("ROLLBACK");
  }
};

TEST_F(ComputedKeyBounds, VolatileCallsBoundNoKey) {
  for (const char* sql : {"EXPLAIN SELECT * FROM r WHERE id < random()", "EXPLAIN SELECT count(*) FROM r WHERE id < random()",
                          "EXPLAIN SELECT * FROM r WHERE id = abs(random() % 5) + 1",
                          "EXPLAIN SELECT * FROM q WHERE i > random()", "EXPLAIN SELECT * FROM ts WHERE at < now()",
                          "EXPLAIN SELECT * FROM ts WHERE at < current_timestamp",
                          "EXPLAIN SELECT * FROM ts WHERE at < datetime('now')"}) {
    const std::string plan = rows(sql);
    EXPECT_NE(plan.find("SCAN TABLE"), std::string::npos) << sql << " -> " << plan;
  }
  // Deterministic calls and operators over constants keep their bounds.
  EXPECT_NE(rows("EXPLAIN SELECT * FROM ts WHERE at < datetime('2030-01-01')").find("PRIMARY KEY RANGE"),
            std::string::npos);
  EXPECT_NE(rows("EXPLAIN SELECT * FROM r WHERE id < abs(-5) + 1").find("PRIMARY KEY RANGE (id < 6)"),
            std::string::npos);
  // Per row, RANDOM() < id holds for about half the rows: a count of 0 or
  // 1000 has the odds 2^-999, while one value for the statement gives
  // nothing else.
  for (int run = 0; run < 4; ++run) {
    const std::string count = rows("SELECT count(*) FROM r WHERE id < random()");
    EXPECT_NE(count, "0");
    EXPECT_NE(count, "1000");
  }
  // Per row, each of ids 1..5 is listed with odds 1/5: the count is 1 with
  // odds 0.41 per run, so 64 runs of exactly 1 have odds below 1e-24.
  bool other_than_one = false;
  for (int run = 0; run < 64 && !other_than_one; ++run) {
    const std::string count = rows("SELECT count(*) FROM r WHERE id = ANY(ARRAY[abs(random() % 5) + 1])");
    ASSERT_TRUE(count == "0" || count == "1" || count == "2" || count == "3" || count == "4" || count == "5") << count;
    other_than_one = count != "1";
  }
  EXPECT_TRUE(other_than_one);
}

TEST_F(ComputedKeyBounds, FailingUpdateOverOperatorRangeLeavesTheTransactionUsable) {
  // The range is still a key range for reads.
  EXPECT_NE(rows("EXPLAIN SELECT * FROM w WHERE id BETWEEN 5 + 5 AND 30").find("PRIMARY KEY RANGE"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> updates = {
      {"UPDATE w SET i = i + 1 WHERE id BETWEEN 5 + 5 AND 30", "UPDATE w SET i = i + 1 WHERE id + 0 BETWEEN 5 + 5 AND 30"},
      {"UPDATE w SET i = i + 1 WHERE id >= 2 * 5 AND id < 40 - 9", "UPDATE w SET i = i + 1 WHERE id + 0 >= 2 * 5 AND id + 0 < 40 - 9"},
      {"UPDATE w SET i = i * 2 WHERE id > -(-9)", "UPDATE w SET i = i * 2 WHERE id + 0 > -(-9)"},
      // Without a failing row both roads write the same rows.
      {"UPDATE w SET i = i - 1 WHERE id BETWEEN 5 + 5 AND 14", "UPDATE w SET i = i - 1 WHERE id + 0 BETWEEN 5 + 5 AND 14"},
  };
  for (const auto& [walk, general] : updates) {
    const auto steps = [&](const std::string& update) {
      return script({"INSERT INTO w VALUES (11, 5)", update, "SELECT * FROM w", "INSERT INTO w VALUES (13, 0)",
                     "SELECT count(*) FROM w"});
    };
    EXPECT_EQ(steps(walk), steps(general)) << walk;
  }
  EXPECT_EQ(script({"INSERT INTO w VALUES (11, 5)", "UPDATE w SET i = i + 1 WHERE id BETWEEN 5 + 5 AND 30",
                    "SELECT * FROM w"}),
            "done | rows 1 | error: integer overflow | [1|1][11|5][12|1][15|9223372036854775807][20|1] | done");
  // A range written with literals keeps the in-place walk, whose rewritten
  // rows stay written: the transaction can then only be rolled back.
  const std::string literal =
      script({"INSERT INTO w VALUES (11, 5)", "UPDATE w SET i = i + 1 WHERE id BETWEEN 10 AND 30", "SELECT * FROM w"});
  EXPECT_NE(literal.find("earlier mutation failed"), std::string::npos) << literal;
}

TEST_F(ComputedKeyBounds, FailingOperatorBoundLeavesItsErrorToTheFilter) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"SELECT count(*) FROM r WHERE id > 10 / 0 AND id < -1 * 1",
       "SELECT count(*) FROM r WHERE id + 0 > 10 / 0 AND id + 0 < -1 * 1"},
      {"SELECT id FROM r WHERE id < -1 * 1 AND id > 10 / 0", "SELECT id FROM r WHERE id + 0 < -1 * 1 AND id + 0 > 10 / 0"},
      {"SELECT id FROM r WHERE id BETWEEN 10 / 0 AND 5 AND id < 0 - 1",
       "SELECT id FROM r WHERE id + 0 BETWEEN 10 / 0 AND 5 AND id + 0 < 0 - 1"},
      {"SELECT id FROM r WHERE id = 2 * 1000 AND v > 10 / 0", "SELECT id FROM r WHERE id + 0 = 2 * 1000 AND v > 10 / 0"},
      {"SELECT id FROM r WHERE id > 9223372036854775807 + 1 AND id < 0 - 5",
       "SELECT id FROM r WHERE id + 0 > 9223372036854775807 + 1 AND id + 0 < 0 - 5"},
      {"SELECT id FROM q WHERE i > 10 / 0 AND i < -1 * 1", "SELECT id FROM q WHERE i + 0 > 10 / 0 AND i + 0 < -1 * 1"},
      {"SELECT count(*) FROM e WHERE id > 10 / 0 AND id < -1 * 1",
       "SELECT count(*) FROM e WHERE id + 0 > 10 / 0 AND id + 0 < -1 * 1"},
  };
  for (const auto& [walk, general] : pairs) EXPECT_EQ(outcome(walk), outcome(general)) << walk;
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"DELETE FROM r WHERE id > 10 / 0 AND id < -1 * 1", "DELETE FROM r WHERE id + 0 > 10 / 0 AND id + 0 < -1 * 1"},
      {"UPDATE r SET v = 0 WHERE id > 10 / 0 AND id < -1 * 1", "UPDATE r SET v = 0 WHERE id + 0 > 10 / 0 AND id + 0 < -1 * 1"},
  };
  for (const auto& [walk, general] : writes) {
    EXPECT_EQ(script({walk, "SELECT count(*) FROM r"}), script({general, "SELECT count(*) FROM r"})) << walk;
  }
  EXPECT_EQ(outcome("SELECT count(*) FROM r WHERE id > 10 / 0 AND id < -1 * 1"), "error: division by zero");
  EXPECT_EQ(outcome("SELECT count(*) FROM e WHERE id > 10 / 0 AND id < -1 * 1"), "[0]");
  // A literal bound keeps its range, and the range here holds no row.
  EXPECT_EQ(outcome("SELECT count(*) FROM r WHERE id > 10 / 0 AND id < -1"), "[0]");
}

TEST_F(ComputedKeyBounds, FailingCallCastOrListItemBesideAnOperatorBoundRaisesItsError) {
  // Each WHERE clause holds a part that fails to evaluate but is no operator
  // bound itself (a call, a cast, a list item, a conjunct of its own), beside
  // an operator bound that empties the range. `{}` stands for the key column,
  // written bare and then defeated as `col + 0`.
  struct Shape {
    const char* table;
    const char* column;
    const char* where;
    const char* error;
  };
  const Shape shapes[] = {
      {"r", "id", "{} > abs(-9223372036854775807 - 1) AND {} < -1 * 1", "error: integer overflow"},
      {"r", "id", "{} > CAST('x' AS INTEGER) AND {} < 0 - 1", "error: invalid value: cannot cast 'x' to INTEGER"},
      {"r", "id", "{} IN (10 / 0, 5) AND {} < -1 * 1", "error: division by zero"},
      {"r", "id", "{} = ANY(ARRAY[10 / 0, 5]) AND {} < -1 * 1", "error: division by zero"},
      {"r", "id", "{} < -1 * 1 AND abs(-9223372036854775807 - 1) > 0", "error: integer overflow"},
      {"r", "id", "{} < -1 * 1 AND v > abs(-9223372036854775807 - 1)", "error: integer overflow"},
      {"r", "id", "{} = 2 * 1000 AND v < length(CAST('x' AS INTEGER))",
       "error: invalid value: cannot cast 'x' to INTEGER"},
      {"q", "i", "{} > abs(-9223372036854775807 - 1) AND {} < -1 * 1", "error: integer overflow"},
      {"q", "i", "{} = CAST('x' AS INTEGER) AND id < -1 * 1", "error: invalid value: cannot cast 'x' to INTEGER"},
  };
  const auto fill = [](std::string where, const std::string& column) {
    for (std::size_t at = where.find("{}"); at != std::string::npos; at = where.find("{}", at + column.size())) {
      where.replace(at, 2, column);
    }
    return where;
  };
  for (const Shape& s : shapes) {
    const std::string keyed = fill(s.where, s.column);
    const std::string general = fill(s.where, std::string(s.column) + " + 0");
    const std::string table = s.table;
    const std::vector<std::string> forms = {"SELECT count(*) FROM " + table + " WHERE ",
                                            "SELECT id FROM " + table + " WHERE ",
                                            "UPDATE " + table + " SET id = id WHERE ", "DELETE FROM " + table + " WHERE "};
    for (const std::string& form : forms) {
      const std::string walk = script({form + keyed, "SELECT count(*) FROM " + table});
      EXPECT_EQ(walk, script({form + general, "SELECT count(*) FROM " + table})) << form << keyed;
      EXPECT_NE(walk.find(s.error), std::string::npos) << form << keyed << " -> " << walk;
    }
  }
  // A failing part that the row never reaches fails nowhere: the operator
  // bound stays.
  EXPECT_NE(rows("EXPLAIN SELECT * FROM r WHERE id < -1 * 1 AND v = CASE WHEN 1 = 0 THEN 10 / 0 ELSE 3 END")
                .find("PRIMARY KEY RANGE (id < -1)"),
            std::string::npos);
  EXPECT_EQ(outcome("SELECT count(*) FROM r WHERE id < -1 * 1 AND v = CASE WHEN 1 = 0 THEN 10 / 0 ELSE 3 END"), "[0]");
  // A failing call with a literal bound beside it keeps the literal range,
  // which holds no row here.
  EXPECT_EQ(outcome("SELECT count(*) FROM r WHERE id > abs(-9223372036854775807 - 1) AND id < -1"), "[0]");
}

}  // namespace
}  // namespace orvanta::sql::session::test
