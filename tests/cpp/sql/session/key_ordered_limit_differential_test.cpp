// ORDER BY the key with LIMIT over index walks whose equality prefix does
// not give key order by itself, against the general road (the key-ordered
// limits turned off: every row of the walk read, then sorted and cut): the
// probe of the table in key order, its fall-back to the sorted keys of the
// index, and the limit on a walk that fixes every index column. Each run
// must give the same rows in the same order (or the same error), on the
// snapshot and inside BEGIN with and without uncommitted changes.
#include <fmt/format.h>

#include <vector>

#include "common/read_budget.h"
#include "general_road.h"
#include "sql/plan/scan.h"
#include "sql/session/read_budget_scope.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

using plan::set_key_ordered_limits_enabled;

struct KeyOrderCase {
  const char* sql;
  std::vector<Value> params;
};

// Over `w`: region 1 holds most rows, region 2 a few scattered ones (the
// probe gives up on it), region 3 none; kind repeats within a region.
std::vector<KeyOrderCase> key_order_cases() {
  return {
      {"SELECT * FROM w WHERE r = 1 ORDER BY id LIMIT 5", {}},
      {"SELECT * FROM w WHERE r = 1 ORDER BY id ASC LIMIT 0", {}},
      {"SELECT id, k FROM w WHERE r = 1 ORDER BY id LIMIT 700", {}},
      {"SELECT id FROM w WHERE r = 1 ORDER BY id LIMIT 5000", {}},
      {"SELECT id, v FROM w WHERE r = 2 ORDER BY id LIMIT 3", {}},
      {"SELECT id FROM w WHERE r = 2 ORDER BY id LIMIT 100", {}},
      {"SELECT id FROM w WHERE r = 3 ORDER BY id LIMIT 4", {}},
      {"SELECT id FROM w WHERE r = 1 AND k = 'b' ORDER BY id LIMIT 7", {}},
      {"SELECT id FROM w WHERE r = 2 AND k = 'a' ORDER BY id LIMIT 2", {}},
      {"SELECT id FROM w WHERE r = 1 AND v > 100 ORDER BY id LIMIT 10 OFFSET 5", {}},
      {"SELECT id FROM w WHERE r = 1 AND (v IS NULL OR v < 3) ORDER BY id LIMIT 20", {}},
      {"SELECT id FROM w WHERE r = 1 AND v IS NULL ORDER BY id LIMIT 3", {}},
      {"SELECT id, id * 2 FROM w WHERE r = 2 AND k <> 'c' ORDER BY w.id LIMIT 4", {}},
      {"SELECT id FROM w WHERE r = $1 ORDER BY id LIMIT 6", {Value::integer(2)}},
      {"SELECT id FROM w WHERE r = $1 AND k = $2 ORDER BY id LIMIT 6", {Value::integer(1), Value::text("c")}},
      {"SELECT id FROM w WHERE r = 1.0 ORDER BY id LIMIT 3", {}},
      {"SELECT id FROM w WHERE r = '2' ORDER BY id LIMIT 3", {}},
      {"SELECT id FROM w WHERE r = 1 ORDER BY id DESC LIMIT 4", {}},
      {"SELECT id FROM w WHERE r = 2 ORDER BY id DESC LIMIT 4", {}},
      {"SELECT id FROM w WHERE r = 2 ORDER BY v, id LIMIT 4", {}},
      {"SELECT id FROM w WHERE r = 2 LIMIT 4", {}},
      {"SELECT count(*) FROM w WHERE r = 2", {}},
      {"SELECT id FROM w WHERE r = 2 AND 10 / (v - v) > 0 ORDER BY id LIMIT 2", {}},
      {"EXPLAIN SELECT id FROM w WHERE r = 2 ORDER BY id LIMIT 3", {}},
      // A partial index and a text key are left to the general road.
      {"SELECT id FROM w WHERE g = 4 AND v > 0 ORDER BY id LIMIT 3", {}},
      {"SELECT id FROM wt WHERE r = 2 ORDER BY id LIMIT 3", {}},
  };
}

class KeyOrderedLimitDifferential : public SqlE2e {
 protected:
  KeyOrderedLimitDifferential() {
    run("CREATE TABLE w (id INTEGER PRIMARY KEY, r INTEGER, k TEXT, v REAL, g INTEGER);"
        "CREATE INDEX w_rk ON w (r, k);"
        "CREATE INDEX w_g ON w (g) WHERE v > 0;"
        "CREATE TABLE wt (id TEXT PRIMARY KEY, r INTEGER);"
        "CREATE INDEX wt_r ON wt (r)");
    std::string rows;
    std::string text_rows;
    for (int i = 0; i < 2000; ++i) {
      const int region = i % 97 == 5 ? 2 : 1;
      const char kind = static_cast<char>('a' + (i * 7) % 3);
      const std::string v = i % 13 == 0 ? "NULL" : std::to_string((i * 37) % 211) + ".5";
      rows += fmt::format("{}({}, {}, '{}', {}, {})", i ? ", " : "", i * 2 + 1, region, kind, v, i % 9);
      text_rows += fmt::format("{}('t{}', {})", i ? ", " : "", 5000 - i, region);
    }
    run("INSERT INTO w VALUES " + rows);
    run("INSERT INTO wt VALUES " + text_rows);
  }
  ~KeyOrderedLimitDifferential() override { set_key_ordered_limits_enabled(true); }

  std::string outcome(const KeyOrderCase& c, const char* mode, bool fast) {
    set_key_ordered_limits_enabled(fast);
    const bool txn = std::string_view(mode) != "autocommit";
    std::string out;
    if (txn) out += render(connection_.execute("BEGIN")) + "\n";
    if (std::string_view(mode) == "changed") {
      for (const char* change : {"INSERT INTO w VALUES (0, 2, 'a', 1.5, 4), (4000, 2, 'b', NULL, 1)",
                                 "DELETE FROM w WHERE id IN (11, 195, 3)", "UPDATE w SET r = 2 WHERE id = 7",
                                 "UPDATE w SET r = 1 WHERE id = 389", "INSERT INTO wt VALUES ('t0', 2)"}) {
        out += render(connection_.execute(change)) + "\n";
      }
    }
    // A road of its own in the text: no cached result of the other answers.
    const std::string sql = std::string(c.sql) + (fast ? " -- fast" : " -- general");
    out += render(connection_.execute_params(sql, c.params)) + "\n";
    if (txn) out += render(connection_.execute("ROLLBACK")) + "\n";
    set_key_ordered_limits_enabled(true);
    return out;
  }
};

TEST_F(KeyOrderedLimitDifferential, KeyOrderedLimitsGiveTheGeneralRoadsAnswers) {
  for (const KeyOrderCase& c : key_order_cases()) {
    for (const char* mode : {"autocommit", "begin", "changed"}) {
      EXPECT_EQ(outcome(c, mode, true), outcome(c, mode, false)) << mode << ": " << c.sql;
    }
  }
}

// Spot checks that the differential compares real answers: region 2's rows
// are every 97th from the sixth, the walk of (r, k) gives them kind first.
TEST_F(KeyOrderedLimitDifferential, AnswersAreTheLowestKeys) {
  EXPECT_EQ(rows("SELECT id FROM w WHERE r = 2 ORDER BY id LIMIT 3"), "11, 205, 399");
  EXPECT_EQ(rows("SELECT id FROM w WHERE r = 1 ORDER BY id LIMIT 4"), "1, 3, 5, 7");
  EXPECT_EQ(rows("SELECT id, k FROM w WHERE r = 2 AND k = 'c' ORDER BY id LIMIT 2"), "11|c, 593|c");
  EXPECT_EQ(rows("SELECT id FROM w WHERE r = 2 LIMIT 2"), "205, 787");
}

// A limit near the lowest keys reads about that many rows, not the walk's
// whole range; on a region too sparse for it the probe gives up after a few
// hundred rows, far short of the whole table.
TEST_F(KeyOrderedLimitDifferential, ReadBudgetChargesAboutTheRowsWanted) {
  auto charged = [&](std::string_view sql) { return read_bytes_charged(sql); };
  const std::uint64_t limited = charged("SELECT id FROM w WHERE r = 1 ORDER BY id LIMIT 5");
  const std::uint64_t sparse = charged("SELECT id FROM w WHERE r = 2 ORDER BY id LIMIT 3");
  set_key_ordered_limits_enabled(false);
  EXPECT_GT(charged("SELECT id FROM w WHERE r = 1 ORDER BY id LIMIT 5 -- general"), 100 * limited);
  EXPECT_GT(charged("SELECT max(v) FROM w"), 3 * sparse);
  set_key_ordered_limits_enabled(true);
}

}  // namespace
}  // namespace orvanta::sql::session::test
