// Sorts past the statement's memory budget: the same answers through the
// spill file as in memory, and no file at all for a statement that fits.
#include <fmt/core.h>

#include <string>
#include <vector>

#include "spill_e2e_support.h"
#include "sql/select/spill/statement_memory.h"

namespace orvanta::sql::session::test {
namespace {

class SpillSortE2e : public SpillE2e {
 protected:
  SpillSortE2e() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, r DOUBLE PRECISION, s TEXT, n TEXT COLLATE NOCASE, "
        "b BLOB)");
    // 3,000 rows: v in 97 values with NULLs and INT64's ends (ties on every
    // key), r with NaN, infinities and -0.0, texts of mixed case, blobs.
    std::string insert;
    for (int i = 0; i < 3000; ++i) {
      insert += fmt::format("{}({}, {})", insert.empty() ? "INSERT INTO t VALUES " : ", ", i, spill_row_cells(i));
    }
    run(insert);
  }
};

// Each statement, and whether a tiny budget takes it to a spill file (the
// others keep their in-memory roads: a small top-k, keys that call
// functions, an error on the first row).
struct SpillCase {
  const char* sql;
  bool spills;
};

const SpillCase kSpillOrderedStatements[] = {
    {"SELECT id, v FROM t ORDER BY v, id", true},
    {"SELECT id, v, s FROM t ORDER BY v DESC, s", true},
    {"SELECT id FROM t ORDER BY v NULLS LAST, id DESC", true},
    {"SELECT id, r FROM t ORDER BY r, id", true},
    {"SELECT id, r FROM t ORDER BY r DESC NULLS FIRST, id", true},
    {"SELECT id, s FROM t ORDER BY s COLLATE NOCASE, id", true},
    {"SELECT id, n FROM t ORDER BY n COLLATE BINARY DESC, s COLLATE NOCASE", true},
    {"SELECT id, n FROM t ORDER BY n, v DESC, id", true},
    {"SELECT id, b FROM t ORDER BY b DESC, id", true},
    {"SELECT id, v % 7 AS m FROM t ORDER BY v % 7, length(s), id", true},
    {"SELECT * FROM t WHERE v > 0 ORDER BY v, id", true},
    {"SELECT id, v FROM t WHERE s LIKE 'Row%' ORDER BY s DESC, id", true},
    {"SELECT id, v FROM t ORDER BY v, id LIMIT 10 OFFSET 2980", false},
    {"SELECT id, v FROM t ORDER BY v DESC, id LIMIT 25000 OFFSET 1500", true},
    {"SELECT id FROM t ORDER BY s LIMIT 20000", true},
    {"SELECT id, v FROM t ORDER BY v, id OFFSET 2990", true},
    {"SELECT id, v FROM t ORDER BY v, id LIMIT 0", false},
    // Ties kept in scan order: only v orders.
    {"SELECT id, v FROM t ORDER BY v", true},
    {"SELECT id FROM t WHERE v IS NULL ORDER BY r", true},
    // Keys that fail: the same error.
    {"SELECT id FROM t ORDER BY 10 / (v - v), id", false},
    {"SELECT id FROM t ORDER BY 10 / (id - 2500), id", true},
};

TEST_F(SpillSortE2e, spilled_sorts_answer_as_the_in_memory_sort) {
  for (const auto& [sql, spilled] : kSpillOrderedStatements) {
    const std::string in_memory = rows_under(sql, 0);
    EXPECT_EQ(rows_under(sql, kSpillTinyBudget), in_memory) << sql;
    EXPECT_EQ(rows_under(sql, 64 * 1024), in_memory) << sql;
    EXPECT_EQ(spills(sql), spilled) << sql;
  }
}

// The same for groupings; groups of an INTEGER key under plain calls stream
// through the fused grouping until they pass the budget (98 groups of four
// calls pass 4 KiB).
const SpillCase kSpillGroupedStatements[] = {
    {"SELECT v, count(*), sum(id), min(s), max(b) FROM t GROUP BY v", true},
    {"SELECT s, count(*), avg(r) FROM t GROUP BY s", true},
    {"SELECT n, count(*), max(id) FROM t GROUP BY n", true},
    {"SELECT r, count(*), min(id) FROM t GROUP BY r", true},
    {"SELECT b, v % 5, count(DISTINCT v), sum(r) FROM t GROUP BY b, v % 5", true},
    {"SELECT id % 700 AS k, count(*), sum(v) FROM t WHERE v IS NOT NULL GROUP BY k", true},
    {"SELECT s, count(*) FROM t GROUP BY s HAVING count(*) > 5", true},
    {"SELECT v, string_agg(s, ',') FROM t GROUP BY v", true},
    // The first erring group's error.
    {"SELECT v, sum(10 / (id % 300)) FROM t GROUP BY v", true},
    {"SELECT s, sum(10 / (id % 300)) FROM t GROUP BY s", true},
    // The top groups: ORDER BY, OFFSET / LIMIT and DISTINCT over every run's
    // groups, ties in group-key order.
    {"SELECT s, count(*) FROM t GROUP BY s ORDER BY count(*) DESC LIMIT 10", true},
    {"SELECT s, count(*) AS c FROM t GROUP BY s ORDER BY c DESC, s LIMIT 10 OFFSET 7", true},
    {"SELECT r, sum(id) FROM t GROUP BY r ORDER BY max(v) DESC NULLS FIRST, 2 LIMIT 40", true},
    {"SELECT n, s, count(*) FROM t GROUP BY n, s ORDER BY n COLLATE NOCASE, 3 DESC", true},
    {"SELECT s, min(id) FROM t GROUP BY s ORDER BY min(id) DESC OFFSET 300", true},
    {"SELECT s, count(*) FROM t GROUP BY s HAVING count(*) > 5 ORDER BY 2, 1 DESC LIMIT 9", true},
    {"SELECT s FROM t GROUP BY s LIMIT 12 OFFSET 3", true},
    {"SELECT s, count(*) FROM t GROUP BY s ORDER BY count(*) LIMIT 0", true},
    {"SELECT DISTINCT count(*) FROM t GROUP BY s ORDER BY 1 DESC LIMIT 4", true},
    {"SELECT DISTINCT count(*) % 3, max(v) IS NULL FROM t GROUP BY n, s", true},
    // Errors keep their order: a group's before the LIMIT's.
    {"SELECT s, sum(10 / (id % 300)) FROM t GROUP BY s ORDER BY 2 LIMIT 5", true},
    {"SELECT s, count(*) FROM t GROUP BY s ORDER BY 2 LIMIT 10 / (length(s) - length(s))", true},
};

TEST_F(SpillSortE2e, spilled_groupings_answer_as_the_in_memory_fold) {
  for (const auto& [sql, spilled] : kSpillGroupedStatements) {
    const std::string in_memory = rows_under(sql, 0);
    EXPECT_EQ(rows_under(sql, kSpillTinyBudget), in_memory) << sql;
    EXPECT_EQ(rows_under(sql, 64 * 1024), in_memory) << sql;
    EXPECT_EQ(spills(sql), spilled) << sql;
  }
  // Groups past the budget over rows within it: sorted in memory, no file.
  select::set_spill_directory("/nonexistent-orvanta-spill-folder");
  const std::string few_rows = "SELECT s, count(*), min(id), max(r) FROM t WHERE id < 300 GROUP BY s";
  const std::string in_memory = rows_under(few_rows, 0);
  EXPECT_EQ(in_memory.find("spill"), std::string::npos) << in_memory;
  EXPECT_EQ(rows_under(few_rows, 200 * 1024), in_memory);
}

// Rankings keep the scan's order; OFFSET and LIMIT cut it.
const SpillCase kSpillWindowStatements[] = {
    {"SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) FROM t", true},
    {"SELECT id, v, RANK() OVER (ORDER BY v DESC) FROM t", true},
    {"SELECT id, DENSE_RANK() OVER (ORDER BY r NULLS FIRST) AS d FROM t", true},
    {"SELECT id, ROW_NUMBER() OVER (PARTITION BY v % 5 ORDER BY s, id) FROM t", true},
    {"SELECT id, RANK() OVER (PARTITION BY n ORDER BY b DESC) FROM t WHERE id % 3 <> 1", true},
    {"SELECT id, DENSE_RANK() OVER (PARTITION BY n COLLATE BINARY ORDER BY s COLLATE NOCASE) FROM t", true},
    {"SELECT id, ROW_NUMBER() OVER (PARTITION BY s) FROM t", true},
    {"SELECT id, ROW_NUMBER() OVER () FROM t", true},
    {"SELECT id, ROW_NUMBER() OVER () FROM t WHERE v > 0 LIMIT 4 OFFSET 1200", true},
    {"SELECT id, 10 * ROW_NUMBER() OVER (ORDER BY v, id) + id AS x FROM t LIMIT 10 OFFSET 2980", true},
    {"SELECT id, RANK() OVER (ORDER BY v) FROM t OFFSET 2990", true},
    {"SELECT * , ROW_NUMBER() OVER (ORDER BY id DESC) FROM t LIMIT 3", true},
    {"SELECT id, ROW_NUMBER() OVER (ORDER BY s DESC) FROM t WHERE v > 0 LIMIT 7 OFFSET 1000", true},
    {"SELECT id, RANK() OVER (ORDER BY v) FROM t LIMIT 4 OFFSET 5000", true},
    {"SELECT id, RANK() OVER (ORDER BY v) FROM t LIMIT 0", true},
    // Under the statement's ORDER BY: ties in scan order, the ranking's
    // column a key too.
    {"SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) FROM t ORDER BY id DESC LIMIT 5", true},
    {"SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) FROM t ORDER BY id", true},
    {"SELECT id, v, RANK() OVER (PARTITION BY n ORDER BY r DESC) FROM t ORDER BY v NULLS FIRST", true},
    {"SELECT id, DENSE_RANK() OVER (ORDER BY s COLLATE NOCASE) FROM t ORDER BY s, b DESC OFFSET 2900", true},
    {"SELECT s, ROW_NUMBER() OVER (PARTITION BY s ORDER BY id DESC) FROM t ORDER BY r, v LIMIT 40 OFFSET 70", true},
    {"SELECT id, RANK() OVER (ORDER BY v) FROM t WHERE v > 0 ORDER BY v DESC, id LIMIT 0", true},
    // An output name or ordinal as a key: the window road.
    {"SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) AS rn FROM t ORDER BY rn DESC LIMIT 5", false},
    {"SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) FROM t ORDER BY 2 DESC LIMIT 5", false},
    // RANK without ORDER BY fails: the window road reports it.
    {"SELECT id, DENSE_RANK() OVER (PARTITION BY s) FROM t", false},
};

TEST_F(SpillSortE2e, spilled_rankings_answer_as_the_window_road) {
  for (const auto& [sql, spilled] : kSpillWindowStatements) {
    const std::string in_memory = rows_under(sql, 0);
    EXPECT_EQ(rows_under(sql, kSpillTinyBudget), in_memory) << sql;
    EXPECT_EQ(rows_under(sql, 64 * 1024), in_memory) << sql;
    EXPECT_EQ(spills(sql), spilled) << sql;
  }
}

// Windows whose values need their partition: computed a partition at a
// time in window order, then put back in the statement's order.
const SpillCase kSpillPartitionStatements[] = {
    {"SELECT id, sum(v) OVER (PARTITION BY v % 7) FROM t", true},
    {"SELECT id, count(*) OVER (PARTITION BY s), avg(r) OVER (PARTITION BY s) FROM t", true},
    {"SELECT id, min(s) OVER (PARTITION BY n), max(b) OVER (PARTITION BY n) FROM t ORDER BY id DESC", true},
    {"SELECT id, sum(r) OVER (PARTITION BY n ORDER BY v DESC, id) FROM t", true},
    {"SELECT id, sum(v) OVER (ORDER BY id) FROM t LIMIT 5", true},
    {"SELECT id, count(*) OVER () FROM t ORDER BY v, id OFFSET 2990", true},
    {"SELECT id, LAG(v) OVER (ORDER BY id), LEAD(s, 2, 'none') OVER (ORDER BY id) FROM t", true},
    {"SELECT id, LAG(r, 3) OVER (PARTITION BY v % 3 ORDER BY r NULLS FIRST, id) FROM t", true},
    {"SELECT id, FIRST_VALUE(s) OVER (PARTITION BY n ORDER BY b), LAST_VALUE(s) OVER (PARTITION BY n ORDER BY b) "
     "FROM t",
     true},
    {"SELECT id, NTILE(4) OVER (PARTITION BY n COLLATE BINARY ORDER BY s COLLATE NOCASE) FROM t", true},
    {"SELECT id, sum(v) OVER (PARTITION BY n ORDER BY id ROWS BETWEEN 2 PRECEDING AND 1 FOLLOWING) FROM t", true},
    {"SELECT id, max(r) OVER (PARTITION BY s ORDER BY v RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING), "
     "ROW_NUMBER() OVER (PARTITION BY s ORDER BY v) FROM t WHERE id % 4 <> 0 ORDER BY r DESC, id LIMIT 30",
     true},
    {"SELECT *, 2 * sum(id) OVER (PARTITION BY b) + 1 AS x FROM t ORDER BY b, s LIMIT 50 OFFSET 100", true},
    // Partitions past the budget stream: folds of the whole partition, up
    // to the last peer or up to the row, and LAG / LEAD at any offset.
    {"SELECT id, FIRST_VALUE(b) OVER (), LAST_VALUE(r) OVER (), min(s COLLATE NOCASE) OVER (), max(n) OVER () "
     "FROM t",
     true},
    {"SELECT id, sum(r) OVER (ORDER BY v ROWS UNBOUNDED PRECEDING), count(v) OVER (ORDER BY v ROWS BETWEEN "
     "UNBOUNDED PRECEDING AND CURRENT ROW), LAST_VALUE(s) OVER (ORDER BY v ROWS UNBOUNDED PRECEDING) FROM t",
     true},
    {"SELECT id, RANK() OVER (PARTITION BY id % 2 ORDER BY r), DENSE_RANK() OVER (PARTITION BY id % 2 ORDER BY r), "
     "count(v) OVER (PARTITION BY id % 2 ORDER BY r), max(r) OVER (PARTITION BY id % 2 ORDER BY r) FROM t "
     "ORDER BY id LIMIT 100 OFFSET 1000",
     true},
    {"SELECT id, avg(v) OVER (ORDER BY s COLLATE NOCASE DESC NULLS LAST), LAST_VALUE(id) OVER (ORDER BY s COLLATE "
     "NOCASE DESC NULLS LAST), FIRST_VALUE(s) OVER (ORDER BY s COLLATE NOCASE DESC NULLS LAST) FROM t",
     true},
    {"SELECT id, LEAD(v, 2999) OVER (ORDER BY id), LAG(v, NULL) OVER (ORDER BY id), LAG(s, -2, 'x') OVER "
     "(ORDER BY id), LEAD(b, 9223372036854775807, s) OVER (ORDER BY id) FROM t",
     true},
    {"SELECT id, LAG(v, 'a') OVER (ORDER BY id) FROM t", true},
    {"SELECT id, sum(r) OVER (ORDER BY id ROWS BETWEEN 3 PRECEDING AND 2 PRECEDING), FIRST_VALUE(s) OVER (ORDER BY "
     "id ROWS BETWEEN 1 FOLLOWING AND 4 FOLLOWING), LAST_VALUE(b) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND 2 "
     "FOLLOWING), min(r) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND 3 FOLLOWING), count(v) OVER (ORDER BY id "
     "ROWS BETWEEN 4096 PRECEDING AND 1 PRECEDING), NTILE(CASE WHEN id < 5 THEN NULL ELSE 7 END) OVER (ORDER BY id) "
     "FROM t",
     true},
    {"SELECT id, NTILE(4000) OVER (ORDER BY v DESC), sum(v) OVER (ORDER BY v DESC ROWS BETWEEN 5000 PRECEDING AND "
     "CURRENT ROW) FROM t",
     true},
    {"SELECT id, NTILE(NULL) OVER (), NTILE(0) OVER () FROM t", true},
    {"SELECT id, count(v) OVER (), LAG(s, 2) OVER (), NTILE(9) OVER () FROM t LIMIT 7 OFFSET 1500", true},
    // The first erring partition's error.
    {"SELECT id, sum(s) OVER (PARTITION BY n) FROM t", true},
    {"SELECT id, LAG(v, id % 3 + 0.5) OVER (ORDER BY id) FROM t", true},
    // Windows of different keys, or a key naming an output column: the
    // window road.
    {"SELECT id, sum(v) OVER (PARTITION BY n), LAG(v) OVER (ORDER BY id) FROM t", false},
    {"SELECT id, sum(v) OVER (PARTITION BY n) AS x FROM t ORDER BY x, id", false},
    // An argument that must be evaluated in scan order: the window road.
    {"SELECT id, count(random()) OVER (PARTITION BY n) FROM t", false},
};

TEST_F(SpillSortE2e, spilled_partitions_answer_as_the_window_road) {
  for (const auto& [sql, spilled] : kSpillPartitionStatements) {
    const std::string in_memory = rows_under(sql, 0);
    // Whole answers are long: a mismatch names the statement only.
    EXPECT_TRUE(rows_under(sql, kSpillTinyBudget) == in_memory) << sql;
    EXPECT_TRUE(rows_under(sql, 64 * 1024) == in_memory) << sql;
    EXPECT_EQ(spills(sql), spilled) << sql;
  }
}

TEST_F(SpillSortE2e, a_sort_within_the_budget_makes_no_spill_file) {
  // A spill folder that does not exist: any spill would fail.
  select::set_spill_directory("/nonexistent-orvanta-spill-folder");
  const std::string sql = "SELECT id, v FROM t WHERE id < 2000 ORDER BY v, id";
  const std::string answer = rows_under(sql, 0);
  EXPECT_EQ(answer.find("spill"), std::string::npos) << answer;
  const std::string spilled = rows_under(sql, kSpillTinyBudget);
  EXPECT_NE(spilled.find("spill file in '/nonexistent-orvanta-spill-folder'"), std::string::npos) << spilled;
  // A grouping of few groups folds within any budget; one of many spills.
  const std::string few = "SELECT v % 3, count(*) FROM t GROUP BY v % 3";
  EXPECT_EQ(rows_under(few, kSpillTinyBudget), rows_under(few, 0));
  const std::string many = rows_under("SELECT s, count(*) FROM t GROUP BY s", kSpillTinyBudget);
  EXPECT_NE(many.find("spill file in '/nonexistent-orvanta-spill-folder'"), std::string::npos) << many;
  // Windows within the budget keep the window road, a partition past a
  // budget that the rows as a whole fit in too.
  for (const char* window : {"SELECT id, sum(v) OVER (PARTITION BY n), LAG(s) OVER (PARTITION BY n) FROM t",
                             "SELECT id, count(*) OVER () FROM t WHERE id < 2000 ORDER BY s",
                             "SELECT id, RANK() OVER (ORDER BY v) FROM t ORDER BY r"}) {
    const std::string held = rows_under(window, 0);
    EXPECT_EQ(held.find("spill"), std::string::npos) << window;
  }
}

// A statement that only cuts a lone derived table's rows: the cut is made
// inside it. Each case against the same statement with a WHERE that keeps
// every row, which reads the derived rows whole.
struct DerivedCut {
  const char* list;
  const char* inner;
  const char* cut;
};

const DerivedCut kDerivedCuts[] = {
    {"id, rn", "SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) AS rn FROM t", "LIMIT 10 OFFSET 2985"},
    {"*", "SELECT id, RANK() OVER (PARTITION BY v % 5 ORDER BY s) FROM t", "OFFSET 2990"},
    {"id * 2, v", "SELECT id, v FROM t ORDER BY v DESC, s", "LIMIT 7 OFFSET 100"},
    {"v", "SELECT v FROM t ORDER BY v", "LIMIT 20"},
    {"s", "SELECT DISTINCT s FROM t", "LIMIT 5 OFFSET 3"},
    {"k, c", "SELECT v % 7 AS k, count(*) AS c FROM t GROUP BY v % 7", "LIMIT 3 OFFSET 1"},
    {"x", "SELECT id AS x FROM t WHERE v > 0 UNION SELECT v FROM t ORDER BY 1 DESC", "LIMIT 4 OFFSET 2"},
    {"id", "SELECT id FROM t ORDER BY r, id", "LIMIT 0"},
    {"id", "SELECT id FROM t ORDER BY r, id LIMIT 50", "LIMIT 5 OFFSET 48"},
    {"id", "SELECT id FROM t", "LIMIT 5 OFFSET 9000"},
    {"id", "SELECT id FROM t ORDER BY n, id", "LIMIT -1"},
};

TEST_F(SpillSortE2e, a_derived_tables_cut_is_made_inside_it) {
  for (const auto& [list, inner, cut] : kDerivedCuts) {
    const std::string sql = fmt::format("SELECT {} FROM ({}) q {}", list, inner, cut);
    const std::string whole = fmt::format("SELECT {} FROM ({}) q WHERE true {}", list, inner, cut);
    for (const std::size_t budget : {std::size_t{0}, kSpillTinyBudget}) {
      EXPECT_EQ(rows_under(sql, budget), rows_under(whole, budget)) << sql;
    }
  }
  // Ten rows kept of a sorted derived table: a small top-k inside, no spill.
  const std::string inner = "SELECT id, v FROM t ORDER BY v, id";
  EXPECT_FALSE(spills(fmt::format("SELECT id FROM ({}) q LIMIT 5 OFFSET 5", inner)));
  EXPECT_TRUE(spills(fmt::format("SELECT id FROM ({}) q WHERE true LIMIT 5 OFFSET 5", inner)));
}

// Derived tables of bare columns of one table fold into the statement; each
// against the same text with OFFSET 0 inside, which keeps it a derived table
// read whole. `{}` marks the end of the derived query.
const char* const kFoldedDerivedTables[] = {
    "SELECT id FROM (SELECT id, v FROM t WHERE v > 0{}) q ORDER BY v, id",
    "SELECT q.v, count(*) FROM (SELECT v, s FROM t{}) q GROUP BY q.v ORDER BY 1",
    "SELECT * FROM (SELECT * FROM t WHERE s LIKE 'Row%'{}) q WHERE q.v < 0 ORDER BY id LIMIT 20",
    "SELECT DISTINCT n FROM (SELECT n, s FROM t{}) q ORDER BY n",
    "SELECT id FROM (SELECT id, n FROM t{}) q WHERE n = 'name3' ORDER BY id",
    "SELECT id, ROW_NUMBER() OVER (ORDER BY r, id) FROM (SELECT id, r FROM t WHERE r IS NOT NULL{}) q",
    "SELECT max(b), min(s), count(*) FROM (SELECT b, s FROM t WHERE id % 2 = 0{}) AS q",
    "SELECT s FROM (SELECT s, v FROM t{}) q ORDER BY s COLLATE NOCASE DESC, v LIMIT 30 OFFSET 7",
    // Names the derived table does not give: the same error.
    "SELECT id FROM (SELECT id, v FROM t{}) q WHERE s = 'x'",
    "SELECT t.id FROM (SELECT id FROM t{}) q",
};

TEST_F(SpillSortE2e, a_derived_table_of_bare_columns_folds_into_the_statement) {
  for (const char* text : kFoldedDerivedTables) {
    const std::string folded = fmt::format(fmt::runtime(text), "");
    const std::string whole = fmt::format(fmt::runtime(text), " OFFSET 0");
    for (const std::size_t budget : {std::size_t{0}, kSpillTinyBudget}) {
      EXPECT_EQ(rows_under(folded, budget), rows_under(whole, budget)) << folded;
    }
  }
  // Folded, the sort reads the table's rows as they stream and spills them;
  // a derived table read whole is sorted in memory.
  EXPECT_TRUE(spills("SELECT id FROM (SELECT id, v FROM t) q ORDER BY v, id"));
  EXPECT_FALSE(spills("SELECT id FROM (SELECT id, v FROM t OFFSET 0) q ORDER BY v, id"));
}

}  // namespace
}  // namespace orvanta::sql::session::test
