// Two scan shortcuts against the roads they replace, each turned off by its
// switch: a WHERE clause applied to stored rows with its column references
// bound to row positions (against resolving each name per row), and a
// whole-table walk under a raw-entry predicate that decodes only the columns
// the statement reads (against decoding whole rows). The tables hold rows
// stored before columns were added (with and without DEFAULT), a stored
// generated column, NOCASE text, NULLs and a composite text key; each
// statement must give the same rows in the same order, or the same error,
// on the snapshot and inside BEGIN over uncommitted changes.
#include <fmt/format.h>

#include <vector>

#include "general_road.h"
#include "sql/plan/row_filter.h"
#include "sql/select/select_table_scan.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

struct FilterCase {
  const char* sql;
  std::vector<Value> params;
};

// Statements whose filter runs over rows an index or key range reaches
// (t_g on t, the key prefix on e), and over whole walks with filters no
// raw-entry predicate takes.
std::vector<FilterCase> filter_cases() {
  return {
      {"SELECT id, s FROM t WHERE g = 3 AND s >= 'w1'", {}},
      {"SELECT * FROM t WHERE g = 3 AND (x IS NULL OR x > 4)", {}},
      {"SELECT id, y FROM t WHERE g = 2 AND y = 'dflt'", {}},
      {"SELECT id, z FROM t WHERE g = 1 AND z = g + 1", {}},
      {"SELECT id FROM t WHERE g = $1 AND v < $2 AND s <> $3",
       {Value::integer(4), Value::real(150.0), Value::text("w4")}},
      {"SELECT id FROM t WHERE g = 5 AND n = 'ABC'", {}},
      {"SELECT id FROM t WHERE g = 5 AND n = 'abc' COLLATE BINARY", {}},
      {"SELECT id FROM t WHERE g = 0 AND CASE WHEN v > 100 THEN s ELSE n END LIKE 'w%'", {}},
      {"SELECT id FROM t WHERE g = 6 AND length(s) + id > 50", {}},
      {"SELECT id FROM t WHERE g = 3 AND CAST(s AS INTEGER) > 0", {}},
      {"SELECT id FROM t WHERE g = 3 AND nope = 1", {}},
      {"SELECT id FROM t WHERE g = 3 AND t.s > 'w5' AND t.x IS NOT NULL", {}},
      {"SELECT id FROM t WHERE g = 3 AND id IN (SELECT id FROM t WHERE v > 150)", {}},
      {"SELECT id FROM t WHERE id BETWEEN 10 AND 300 AND (g IS NULL OR s < 'w3')", {}},
      {"SELECT id FROM t WHERE id IN (1, 4, 7, 10, 40) AND x IS NULL", {}},
      {"SELECT COUNT(*), SUM(v) FROM t WHERE g = 2 AND y IS NOT NULL", {}},
      {"SELECT id FROM t WHERE g = 1 AND v > 3 ORDER BY id DESC LIMIT 3", {}},
      {"SELECT src, dst FROM e WHERE src = 3 AND w > 5 AND kind <> 'b'", {}},
      {"SELECT * FROM e WHERE src = 7 AND (g IS NULL OR kind = 'a')", {}},
      // Raw-entry predicates on a key item or a cell, over the whole walk.
      {"SELECT src, dst FROM e WHERE kind = 'a'", {}},
      {"SELECT src, dst FROM e WHERE kind = $1 ORDER BY src, dst", {Value::text("b")}},
      {"SELECT dst, kind FROM e WHERE dst > 5", {}},
      {"SELECT kind FROM e WHERE dst = 3 LIMIT 4", {}},
      {"SELECT w, g FROM e WHERE w > 10.5", {}},
      {"SELECT * FROM e WHERE kind = 'a'", {}},
      {"SELECT id, x, y, z FROM t WHERE v > 190", {}},
      {"SELECT y FROM t WHERE v BETWEEN 2 AND 40", {}},
      {"SELECT n, z FROM t WHERE v < 10", {}},
      {"SELECT id FROM t WHERE v > 100 AND g = 1", {}},
      {"SELECT COUNT(*) FROM e WHERE kind = 'b'", {}},
      // AND / OR over one-column tests: NULL parameters, NOCASE text, rows
      // without a cell, mixed-type comparisons on either side of an operator
      // whose other side already decides it.
      {"SELECT id FROM t WHERE g = $1 AND (x IS NULL OR x > $2)", {Value::integer(3), Value()}},
      {"SELECT id FROM t WHERE g = $1 AND (x IS NULL OR x > $2)", {Value::integer(3), Value::integer(2)}},
      {"SELECT id FROM t WHERE n = 'ABC' OR g IS NOT NULL AND v < 3", {}},
      {"SELECT id FROM t WHERE y IS NULL OR 2 < x", {}},
      {"SELECT id FROM t WHERE (x IS NULL OR s > 1) AND g = 3", {}},
      {"SELECT id FROM t WHERE v > 'a' OR id > 0", {}},
      {"SELECT id FROM t WHERE g = 3 AND x > $2", {Value::integer(1)}},
      {"SELECT src FROM e WHERE kind = $1 AND (g IS NULL OR g > $2)", {Value::text("a"), Value::integer(1)}},
  };
}

class ScanFilterDifferential : public SqlE2e {
 protected:
  ScanFilterDifferential() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, s TEXT, v REAL, n TEXT COLLATE NOCASE,"
        " z INTEGER GENERATED ALWAYS AS (g + 1) STORED);"
        "CREATE INDEX t_g ON t (g);"
        "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w REAL, g INTEGER, PRIMARY KEY (src, dst, kind))");
    std::string rows;
    for (int i = 0; i < 200; ++i) {
      const std::string g = i % 11 == 0 ? "NULL" : std::to_string(i % 7);
      rows += fmt::format("{}({}, {}, 'w{}', {}.5, '{}')", i ? ", " : "", i * 3 + 1, g, i, i,
                          i % 3 == 0 ? "abc" : (i % 3 == 1 ? "ABC" : "w1"));
    }
    run("INSERT INTO t (id, g, s, v, n) VALUES " + rows);
    // Rows stored before these columns existed hold no cell for them.
    run("ALTER TABLE t ADD COLUMN x INTEGER");
    run("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'dflt'");
    run("INSERT INTO t (id, g, s, v, n, x, y) VALUES (1000, 3, 'w9', 7.5, 'abc', 5, NULL),"
        " (1001, 2, 'w8', 8.5, 'x', NULL, 'set'), (1002, 3, 'w7', 9.5, NULL, 9, 'dflt')");
    run("UPDATE t SET x = id % 5 WHERE id % 4 = 0");
    std::string edges;
    for (int src = 1; src <= 40; ++src) {
      for (int j = 1; j <= 3; ++j) {
        for (const char* kind : {"a", "b"}) {
          if ((src + j) % 4 == 0 && kind[0] == 'b') continue;
          const std::string g = (src + j) % 6 == 0 ? "NULL" : std::to_string((src + j) % 4);
          edges += fmt::format("{}({}, {}, '{}', {}.25, {})", edges.empty() ? "" : ", ", src,
                               (src * 7 + j * 3) % 9 + 1, kind, (src * 13 + j) % 17, g);
        }
      }
    }
    run("INSERT INTO e VALUES " + edges);
  }
  ~ScanFilterDifferential() override {
    plan::set_bound_row_filters_enabled(true);
    select::set_narrow_predicate_rows_enabled(true);
  }

  std::string outcome(const FilterCase& c, bool changed, bool shortcuts) {
    plan::set_bound_row_filters_enabled(shortcuts);
    select::set_narrow_predicate_rows_enabled(shortcuts);
    std::string out;
    if (changed) {
      out += render(connection_.execute("BEGIN"));
      for (const char* change : {"INSERT INTO t (id, g, s, v, n, x) VALUES (2, 3, 'new', 0.5, 'ABC', 1)",
                                 "DELETE FROM t WHERE id = 7", "UPDATE t SET y = NULL WHERE id = 10",
                                 "INSERT INTO e VALUES (3, 2, 'c', 9.5, 1)", "DELETE FROM e WHERE src = 7 AND dst = 2"}) {
        out += render(connection_.execute(change));
      }
    }
    // A road of its own in the text: no cached result of the other answers.
    const std::string road = shortcuts ? " -- shortcuts" : " -- general";
    out += "\n" + render(connection_.execute_params(std::string(c.sql) + road, c.params));
    if (changed) out += render(connection_.execute("ROLLBACK"));
    plan::set_bound_row_filters_enabled(true);
    select::set_narrow_predicate_rows_enabled(true);
    return out;
  }
};

TEST_F(ScanFilterDifferential, ShortcutsAnswerAsTheGeneralRoads) {
  for (const FilterCase& c : filter_cases()) {
    for (bool changed : {false, true}) {
      const std::string general = outcome(c, changed, false);
      EXPECT_EQ(outcome(c, changed, true), general) << (changed ? "in BEGIN: " : "") << c.sql;
      EXPECT_TRUE(general.find('[') != std::string::npos || general.find("error:") != std::string::npos)
          << "no row and no error, so nothing compared: " << c.sql << "\n" << general;
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
