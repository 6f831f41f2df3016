// Sorts, groupings and rankings over joined rows past the statement's memory
// budget: the answers (order included) and errors of the collected join road,
// and no spill file for a statement that fits.
#include <fmt/core.h>

#include <string>

#include "sql/select/aggregate/group_fold.h"
#include "sql/select/spill/statement_memory.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// A budget that a few dozen joined rows pass.
constexpr std::size_t kJoinTinyBudget = 4096;
constexpr const char* kMissingFolder = "/nonexistent-orvanta-spill-folder";

class SpillJoinE2e : public SqlE2e {
 protected:
  SpillJoinE2e() {
    run("CREATE TABLE a (id INTEGER PRIMARY KEY, fk INTEGER, v INTEGER, r DOUBLE PRECISION, s TEXT, "
        "n TEXT COLLATE NOCASE, b BLOB)");
    run("CREATE TABLE d (id INTEGER PRIMARY KEY, g INTEGER, name TEXT, w DOUBLE PRECISION)");
    run("CREATE TABLE e (id INTEGER PRIMARY KEY, k TEXT, x INTEGER)");
    // a: 3,000 rows whose fk takes every value below 350 (and NULL); v with INT64's ends, r with NaN, infinities and -0.0, texts of
    // mixed case, blobs; ties on every key.
    std::string insert;
    for (int i = 0; i < 3000; ++i) {
      const std::string fk = i % 43 == 0 ? "NULL" : std::to_string((i * 11) % 350);
      const std::string v = i % 41 == 0   ? "NULL"
                            : i % 53 == 0 ? "-9223372036854775808"
                            : i % 59 == 0 ? "9223372036854775807"
                                          : std::to_string((i * 7919) % 97 - 48);
      const std::string r = i % 17 == 0   ? "CAST('NaN' AS DOUBLE PRECISION)"
                            : i % 19 == 0 ? "CAST('-Infinity' AS DOUBLE PRECISION)"
                            : i % 23 == 0 ? "-0.0"
                            : i % 29 == 0 ? "NULL"
                                          : fmt::format("{}.25", (i * 104729) % 211 - 100);
      const std::string s = i % 31 == 0 ? "NULL" : fmt::format("'{}{}'", (i % 3 == 0 ? "Row" : "row"), (i * 31) % 500);
      const std::string n = fmt::format("'{}{}'", (i % 2 == 0 ? "Name" : "nAME"), i % 13);
      const std::string b = i % 37 == 0 ? "NULL" : fmt::format("'\\x{:02x}{:02x}'::BYTEA", i % 7, (i * 13) % 256);
      insert += fmt::format("{}({}, {}, {}, {}, {}, {}, {})", insert.empty() ? "INSERT INTO a VALUES " : ", ", i, fk,
                            v, r, s, n, b);
    }
    run(insert);
    // d: ids 0..259, which a's fk reaches, and 400..439, which it does
    // not; a's fk 260..349 finds no row.
    insert.clear();
    for (int i = 0; i < 300; ++i) {
      const int id = i < 260 ? i : 140 + i;
      const std::string w = i % 11 == 0  ? "CAST('Infinity' AS DOUBLE PRECISION)"
                            : i % 13 == 0 ? "-0.0"
                            : i % 7 == 0  ? "NULL"
                                          : fmt::format("{}.5", i % 9);
      const std::string name = i % 17 == 0 ? "NULL" : fmt::format("'{}{}'", i % 2 == 0 ? "Dim" : "dim", i % 40);
      insert += fmt::format("{}({}, {}, {}, {})", insert.empty() ? "INSERT INTO d VALUES " : ", ", id,
                            i % 5 == 0 ? "NULL" : std::to_string(i % 6), name, w);
    }
    run(insert);
    // e: a small third item joined on a text key.
    insert.clear();
    for (int i = 0; i < 60; ++i) {
      insert += fmt::format("{}({}, 'Dim{}', {})", insert.empty() ? "INSERT INTO e VALUES " : ", ", i, i % 45, i);
    }
    run(insert);
  }
  ~SpillJoinE2e() override {
    select::set_statement_memory_budget(0);
    select::set_spill_directory("");
    select::set_row_folding_enabled(true);
  }

  // The rows of `sql` under `budget` (a comment makes each text its own,
  // past the result cache).
  std::string rows_under(const std::string& sql, std::size_t budget, const std::string& tag = "") {
    select::set_statement_memory_budget(budget);
    std::string out = rows(sql + fmt::format(" -- budget {} {}", budget, tag));
    select::set_statement_memory_budget(0);
    return out;
  }

  // The answer of the collected road: every joined row held, then the
  // pipeline.
  std::string collected(const std::string& sql) {
    select::set_row_folding_enabled(false);
    std::string out = rows_under(sql, 0, "collected");
    select::set_row_folding_enabled(true);
    return out;
  }

  // The answer under `budget` with the spill folder missing: a spill says so.
  std::string without_folder(const std::string& sql, std::size_t budget) {
    const std::string previous = select::set_spill_directory(kMissingFolder);
    std::string out = rows_under(sql, budget, "missing folder");
    select::set_spill_directory(previous);
    return out;
  }

  static bool names_spill_file(const std::string& out) {
    return out.find(fmt::format("spill file in '{}'", kMissingFolder)) != std::string::npos;
  }
};

struct JoinSpillCase {
  const char* sql;
  bool spills;  // under the tiny budget
};

// Every statement against the collected road under the default, a tiny and
// a middling budget; whether the tiny one spills; and that the default
// budget writes no file.
const JoinSpillCase kJoinSpillStatements[] = {
    // Sorts over INNER, LEFT, RIGHT, FULL and chained joins.
    {"SELECT a.id, d.name FROM a JOIN d ON a.fk = d.id ORDER BY d.name, a.v DESC, a.id", true},
    {"SELECT a.id, a.r, d.w FROM a LEFT JOIN d ON a.fk = d.id ORDER BY d.w NULLS FIRST, a.r, a.id", true},
    {"SELECT a.id, d.id FROM a RIGHT JOIN d ON a.fk = d.id ORDER BY a.v, d.id DESC", true},
    {"SELECT a.id, d.id, d.g FROM a FULL JOIN d ON a.fk = d.id ORDER BY d.g DESC NULLS LAST, a.s", true},
    {"SELECT a.id, e.x FROM a JOIN d ON a.fk = d.id JOIN e ON e.k = d.name ORDER BY e.x, a.b DESC, a.id", true},
    {"SELECT a.id, d.name FROM a LEFT JOIN d ON a.fk = d.id LEFT JOIN e ON e.k = d.name ORDER BY e.id, a.n", true},
    {"SELECT a.n, d.name FROM a JOIN d ON a.fk = d.id ORDER BY a.n, d.name COLLATE NOCASE DESC, a.id", true},
    {"SELECT a.id, a.s FROM a JOIN d ON a.fk = d.id ORDER BY a.s COLLATE NOCASE", true},
    {"SELECT * FROM a JOIN d ON a.fk = d.id WHERE d.g > 1 AND a.v < 20 ORDER BY a.r DESC, a.id", true},
    {"SELECT a.id FROM a, d WHERE a.fk = d.id AND d.w > 1 ORDER BY d.w, a.id", true},
    // OFFSET past every held top-k, and a LIMIT too large to hold.
    {"SELECT a.id, d.g FROM a JOIN d ON a.fk = d.id ORDER BY d.g, a.v, a.id OFFSET 2500", true},
    {"SELECT a.id FROM a LEFT JOIN d ON a.fk = d.id ORDER BY d.name DESC, a.id LIMIT 25000 OFFSET 1200", true},
    // A small top-k and keys the sorter does not take keep their roads.
    {"SELECT a.id, d.g FROM a JOIN d ON a.fk = d.id ORDER BY d.g, a.id LIMIT 10 OFFSET 2000", false},
    {"SELECT a.id, a.v * 2 AS m FROM a JOIN d ON a.fk = d.id ORDER BY m, a.id", false},
    // Groupings: the folded key join, the streamed second item, the stream.
    {"SELECT a.s, count(*), sum(d.g), min(d.name), max(a.b) FROM a JOIN d ON a.fk = d.id GROUP BY a.s", true},
    {"SELECT a.s, d.g, count(*), avg(a.r) FROM d JOIN a ON a.fk = d.id GROUP BY a.s, d.g", true},
    {"SELECT a.r, d.name, count(*), max(a.id) FROM d LEFT JOIN a ON a.fk = d.id GROUP BY a.r, d.name", true},
    {"SELECT a.n, d.w, count(*) FROM a LEFT JOIN d ON a.fk = d.id GROUP BY a.n, d.w HAVING count(*) > 1", true},
    {"SELECT a.s, e.x, string_agg(d.name, ',') FROM a JOIN d ON a.fk = d.id LEFT JOIN e ON e.k = d.name "
     "GROUP BY a.s, e.x ORDER BY 3 DESC, a.s LIMIT 20 OFFSET 5",
     true},
    {"SELECT d.g IS NULL, count(*) FROM a JOIN d ON a.fk = d.id GROUP BY d.g IS NULL", false},
    // Rankings: the join's row order is kept, OFFSET and LIMIT cut it.
    {"SELECT a.id, d.id, ROW_NUMBER() OVER (ORDER BY d.name, a.v, a.id) FROM a JOIN d ON a.fk = d.id", true},
    {"SELECT a.id, RANK() OVER (PARTITION BY d.g ORDER BY a.r DESC) FROM a LEFT JOIN d ON a.fk = d.id "
     "LIMIT 30 OFFSET 2000",
     true},
    {"SELECT a.id, DENSE_RANK() OVER (ORDER BY d.w NULLS FIRST) FROM d RIGHT JOIN a ON a.fk = d.id", true},
    // Errors: a key's, and a WHERE's met after it, which the collected road
    // reports, having filtered every row before sorting any (and which wins
    // over the missing folder's error too).
    {"SELECT a.id FROM a JOIN d ON a.fk = d.id ORDER BY 10 / (a.id - 2500), a.id", true},
    {"SELECT a.id FROM a JOIN d ON a.fk = d.id WHERE 10 / (a.id - 2900) > -100 ORDER BY 10 / (a.id - 2500)", false},
    {"SELECT a.s, sum(10 / (a.id - 2000)) FROM a JOIN d ON a.fk = d.id GROUP BY a.s", true},
};

TEST_F(SpillJoinE2e, spilled_join_statements_answer_as_the_collected_road) {
  for (const auto& [sql, spilled] : kJoinSpillStatements) {
    const std::string expected = collected(sql);
    EXPECT_EQ(rows_under(sql, 0), expected) << sql;
    EXPECT_EQ(rows_under(sql, kJoinTinyBudget), expected) << sql;
    EXPECT_EQ(rows_under(sql, 64 * 1024), expected) << sql;
    EXPECT_EQ(names_spill_file(without_folder(sql, kJoinTinyBudget)), spilled) << sql;
    EXPECT_FALSE(names_spill_file(without_folder(sql, 0))) << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
