// SELECT DISTINCT past the statement's memory budget: the in-memory road's
// rows in its order (first appearance, or the ORDER BY with ties in first
// appearance) through the spill file, and no file for a statement whose
// distinct rows fit.
#include <fmt/core.h>

#include <string>

#include "spill_e2e_support.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/spill/statement_memory.h"

namespace orvanta::sql::session::test {
namespace {

class SpillDistinctE2e : public SpillE2e {
 protected:
  SpillDistinctE2e() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, r DOUBLE PRECISION, s TEXT, n TEXT COLLATE NOCASE, "
        "b BLOB)");
    // 3,000 rows over small domains, so that every column repeats: v with
    // NULLs and INT64's ends, r with NaN, infinities, 0.0 and -0.0, texts
    // that differ only in case, blobs.
    std::string insert;
    for (int i = 0; i < 3000; ++i) {
      const std::string v = i % 41 == 0   ? "NULL"
                            : i % 53 == 0 ? "-9223372036854775808"
                            : i % 59 == 0 ? "9223372036854775807"
                                          : std::to_string((i * 7919) % 37 - 18);
      const std::string r = i % 17 == 0   ? "CAST('NaN' AS DOUBLE PRECISION)"
                            : i % 19 == 0 ? "CAST('-Infinity' AS DOUBLE PRECISION)"
                            : i % 43 == 0 ? "CAST('Infinity' AS DOUBLE PRECISION)"
                            : i % 23 == 0 ? "-0.0"
                            : i % 29 == 0 ? "NULL"
                                          : fmt::format("{}.5", (i * 104729) % 23 - 11);
      const std::string s = i % 31 == 0 ? "NULL" : fmt::format("'{}{}'", (i % 3 == 0 ? "Row" : "row"), (i * 31) % 90);
      const std::string n = fmt::format("'{}{}'", (i % 2 == 0 ? "Name" : "nAME"), i % 13);
      const std::string b = i % 37 == 0 ? "NULL" : fmt::format("'\\x{:02x}'::BYTEA", (i * 13) % 11);
      insert += fmt::format("{}({}, {}, {}, {}, {}, {})", insert.empty() ? "INSERT INTO t VALUES " : ", ", i, v, r,
                            s, n, b);
    }
    run(insert);
    run("CREATE INDEX t_v ON t (v)");
  }
};

struct DistinctCase {
  const char* sql;
  bool spills;
};

const DistinctCase kDistinctStatements[] = {
    // Plain columns: the fused scan gives way to the spilling road (an
    // index over them answers by seeks, holding the distinct rows).
    {"SELECT DISTINCT v FROM t", false},
    {"SELECT DISTINCT r FROM t", true},
    {"SELECT DISTINCT n, b FROM t", true},
    // 0.0 and -0.0 are one row, spelled as the first; so are 1 and 1.0.
    {"SELECT DISTINCT r * 0, s FROM t WHERE id >= 0", true},
    {"SELECT DISTINCT CASE WHEN id % 2 = 0 THEN v ELSE v * 1.0 END FROM t WHERE id >= 0", true},
    // Collations decide equality: NOCASE keeps the first spelling.
    {"SELECT DISTINCT n FROM t WHERE id >= 0", true},
    {"SELECT DISTINCT s COLLATE NOCASE, v IS NULL FROM t WHERE r IS NOT NULL", true},
    {"SELECT DISTINCT * FROM t WHERE v > 0", true},
    // ORDER BY with ties in first appearance; OFFSET and LIMIT cut it.
    {"SELECT DISTINCT v, s FROM t WHERE id % 3 <> 1 ORDER BY v DESC NULLS FIRST LIMIT 30 OFFSET 100", true},
    {"SELECT DISTINCT b, v % 3 FROM t ORDER BY 2, b DESC", true},
    {"SELECT DISTINCT n, r FROM t ORDER BY n COLLATE BINARY, r NULLS FIRST", true},
    {"SELECT DISTINCT v % 5 AS m, r IS NULL FROM t ORDER BY m DESC", true},
    {"SELECT DISTINCT upper(s) FROM t WHERE id > 10 ORDER BY 1 OFFSET 40", true},
    {"SELECT DISTINCT s FROM t ORDER BY s LIMIT 5", true},
    {"SELECT DISTINCT r FROM t LIMIT 12 OFFSET 3", true},
    {"SELECT DISTINCT v FROM t ORDER BY v LIMIT 0", true},
    // A key the select list lacks: the first row's of each kind.
    {"SELECT DISTINCT s FROM t ORDER BY id DESC", true},
    // Rows in the order an index or a backward walk gives them.
    {"SELECT DISTINCT s, b FROM t WHERE v IN (3, 7, -9) ORDER BY v DESC", true},
    {"SELECT DISTINCT s, r FROM t WHERE v BETWEEN -5 AND 9", true},
    {"SELECT DISTINCT s, v FROM t WHERE id > 5 ORDER BY id DESC", true},
    // Errors: a key's, the first in scan order, before a projection's.
    {"SELECT DISTINCT id, 10 / (id - 2500) FROM t", true},
    {"SELECT DISTINCT id, 10 / (id - 2500) FROM t ORDER BY 10 / (id - 2900)", true},
    // (A projection error in the first rows: nothing more is written.)
    {"SELECT DISTINCT 10 / (id - 5), v FROM t ORDER BY 10 / (id - 2900)", false},
    {"SELECT DISTINCT 10 / (id - 5), v FROM t ORDER BY v", false},
    // Distinct rows within the budget, however many rows are scanned.
    {"SELECT DISTINCT v, s FROM t WHERE id < 3 ORDER BY s", false},
    {"SELECT DISTINCT v IS NULL, r < 0 FROM t WHERE id >= 0 ORDER BY 2 DESC", false},
    {"SELECT DISTINCT r * 0 FROM t WHERE id >= 0", false},
    {"SELECT DISTINCT 10 / (id - 2500) FROM t ORDER BY 1 LIMIT 4", false},
};

TEST_F(SpillDistinctE2e, spilled_distinct_answers_as_the_in_memory_road) {
  for (const auto& [sql, spilled] : kDistinctStatements) {
    // The reference: every scanned row collected, then the pipeline.
    select::set_row_folding_enabled(false);
    const std::string in_memory = rows(std::string(sql) + " -- collected");
    select::set_row_folding_enabled(true);
    EXPECT_EQ(rows_under(sql, 0), in_memory) << sql;
    EXPECT_EQ(rows_under(sql, kSpillTinyBudget), in_memory) << sql;
    EXPECT_EQ(rows_under(sql, 64 * 1024), in_memory) << sql;
    EXPECT_EQ(spills(sql), spilled) << sql;
    // At the default budget no statement here opens a file.
    select::set_spill_directory(kMissingSpillFolder);
    EXPECT_EQ(rows_under(std::string(sql) + " -- no folder", 0), in_memory) << sql;
    select::set_spill_directory("");
  }
}

// DISTINCT aggregates over the statement's one group: the values past the
// budget wait in a spill file and are added in scan order after the others.
const DistinctCase kDistinctAggregates[] = {
    {"SELECT count(DISTINCT s), count(DISTINCT v), count(DISTINCT b), count(*) FROM t", true},
    // A REAL sum rounds in scan order; 0.0 and -0.0, 1 and 1.0 are one value.
    {"SELECT sum(DISTINCT r * id), avg(DISTINCT r + id) FROM t WHERE r > -1e300 AND r < 1e300", true},
    {"SELECT count(DISTINCT r * 0 + id % 50), sum(DISTINCT CASE WHEN id % 2 = 0 THEN id ELSE id * 1.0 END) FROM t", true},
    {"SELECT count(DISTINCT n), min(DISTINCT n || id), max(DISTINCT s || id) FROM t WHERE id > 3", true},
    {"SELECT json_agg(DISTINCT v * 10000 + id) FROM t WHERE id % 7 <> 3", true},
    {"SELECT count(DISTINCT id) FILTER (WHERE v > 0), sum(DISTINCT v + id) FILTER (WHERE s LIKE 'R%') FROM t", true},
    // Errors: a sum's overflow past the budget before a later argument's.
    {"SELECT sum(DISTINCT CASE WHEN id > 2000 THEN 9223372036854775807 - id ELSE id END) FROM t", true},
    {"SELECT count(DISTINCT id + 10 / (id - 2900)) FROM t", true},
    {"SELECT sum(DISTINCT CASE WHEN id > 2000 THEN 9223372036854775807 - id ELSE id + 10 / (id - 2900) END) FROM t",
     true},
    {"SELECT count(DISTINCT id) FILTER (WHERE 10 / (id - 2950) <> 7) FROM t", true},
    // Few values: no file.
    {"SELECT count(DISTINCT v % 3), sum(DISTINCT r) FILTER (WHERE r > 5) FROM t", false},
};

TEST_F(SpillDistinctE2e, spilled_distinct_aggregates_answer_as_the_grouped_road) {
  for (const auto& [sql, spilled] : kDistinctAggregates) {
    // The reference: every scanned row collected, then the grouped road.
    select::set_row_folding_enabled(false);
    const std::string collected = rows(std::string(sql) + " -- collected");
    select::set_row_folding_enabled(true);
    EXPECT_EQ(rows_under(sql, 0), collected) << sql;
    EXPECT_EQ(rows_under(sql, kSpillTinyBudget), collected) << sql;
    EXPECT_EQ(rows_under(sql, 64 * 1024), collected) << sql;
    EXPECT_EQ(spills(sql), spilled) << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
