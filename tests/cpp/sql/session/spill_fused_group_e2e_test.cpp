// The fused grouping of an INTEGER key within the statement's memory budget:
// past it the walk stops and the spilling grouping answers from the same
// snapshot, with the fused road's answer; within it the fused road stays
// and opens no spill file.
#include <fmt/core.h>

#include <string>

#include "sql/select/fused/fused_plan.h"
#include "spill_e2e_support.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {
namespace {

constexpr std::size_t kFusedTinyBudget = kSpillTinyBudget;

class SpillFusedGroupE2e : public SpillE2e {
 protected:
  SpillFusedGroupE2e() {
    run("CREATE TABLE g (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, r DOUBLE PRECISION, s TEXT COLLATE NOCASE, "
        "b BLOB)");
    // 3,000 rows: k in about 1,900 values with NULLs, INT64's ends and ties;
    // v with NULLs; r with NaN, infinities and -0.0; texts of mixed case.
    std::string insert;
    for (int i = 0; i < 3000; ++i) {
      const std::string k = i % 43 == 0   ? "NULL"
                            : i % 61 == 0 ? "-9223372036854775808"
                            : i % 67 == 0 ? "9223372036854775807"
                                          : std::to_string((i * 7919) % 1901 - 950);
      const std::string v = i % 29 == 0 ? "NULL" : std::to_string((i * 104729) % 997 - 498);
      const std::string r = i % 17 == 0   ? "CAST('NaN' AS DOUBLE PRECISION)"
                            : i % 19 == 0 ? "CAST('-Infinity' AS DOUBLE PRECISION)"
                            : i % 23 == 0 ? "-0.0"
                            : i % 31 == 0 ? "CAST('Infinity' AS DOUBLE PRECISION)"
                                          : fmt::format("{}.5", (i * 31) % 211 - 100);
      const std::string s = i % 37 == 0 ? "NULL" : fmt::format("'{}{}'", i % 2 == 0 ? "Key" : "kEY", (i * 13) % 400);
      const std::string b = i % 41 == 0 ? "NULL" : fmt::format("'\\x{:02x}{:02x}'::BYTEA", i % 7, (i * 13) % 256);
      insert += fmt::format("{}({}, {}, {}, {}, {}, {})", insert.empty() ? "INSERT INTO g VALUES " : ", ", i, k, v, r,
                            s, b);
    }
    run(insert);
    // Rows stored before `late` existed read its DEFAULT.
    run("ALTER TABLE g ADD COLUMN late INTEGER DEFAULT 7");
    insert.clear();
    for (int i = 3000; i < 3500; ++i) {
      insert += fmt::format("{}({}, {}, {}, NULL, 'late', NULL, {})", insert.empty() ? "INSERT INTO g VALUES " : ", ",
                            i, i % 50, i % 11, i % 13 == 0 ? "NULL" : std::to_string((i * 17) % 300));
    }
    run(insert);
  }
  ~SpillFusedGroupE2e() override { select::set_fused_scans_enabled(true); }

  // The general road's rows at the default budget.
  std::string general_rows(const std::string& sql) {
    select::set_fused_scans_enabled(false);
    std::string out = rows(sql + " -- general road");
    select::set_fused_scans_enabled(true);
    return out;
  }

  bool fused(const std::string& sql) { return rows("EXPLAIN " + sql).find("STREAM GROUP BY") != std::string::npos; }
};

// Grouped statements over many keys; `fused` says whether the fused grouping
// takes them (HAVING, LIMIT, a key range, bare columns and keys of other
// expressions keep to the general road, which spills too).
struct FusedGroupCase {
  const char* sql;
  bool fused;
};

const FusedGroupCase kFusedManyGroups[] = {
    {"SELECT k, count(*), sum(v) FROM g GROUP BY k", true},
    {"SELECT k, count(*), count(v), sum(v), avg(v), min(r), max(r), min(s), max(b) FROM g GROUP BY k", true},
    {"SELECT sum(r), k, max(length(s)), min(length(b)) FROM g GROUP BY k", true},
    {"SELECT k, count(*) FROM g GROUP BY k ORDER BY 2 DESC, k DESC", true},
    {"SELECT k, min(s) AS m, max(v) FROM g GROUP BY k ORDER BY m, 3 DESC NULLS FIRST", true},
    {"SELECT k, avg(r) FROM g GROUP BY k ORDER BY 2, 1", true},
    {"SELECT k % 700, count(*), sum(id) FROM g GROUP BY k % 700", true},
    // INT64's ends overflow the sums of their groups: the same error.
    {"SELECT k % 700, sum(k), count(*) FROM g GROUP BY k % 700 ORDER BY 3 DESC", true},
    {"SELECT k % 900, max(s) FROM g GROUP BY k % 900 ORDER BY 2 DESC, 1", true},
    {"SELECT k, max(r), count(*) FROM g WHERE v > 0 GROUP BY k", true},
    {"SELECT k, min(b), count(*) FROM g WHERE r < 10.5 GROUP BY k ORDER BY 1 DESC", true},
    {"SELECT id, count(*), sum(v) FROM g GROUP BY id ORDER BY id DESC", true},
    {"SELECT late, count(*), sum(k), max(s) FROM g GROUP BY late", true},
    {"SELECT k, count(*) FROM g GROUP BY k HAVING count(*) > 1", false},
    {"SELECT k, sum(v) FROM g GROUP BY k ORDER BY 2 DESC, 1 LIMIT 10 OFFSET 5", false},
    {"SELECT k, count(*), sum(v) FROM g WHERE id >= 200 AND id < 2800 GROUP BY k", false},
    {"SELECT id, v, r FROM g GROUP BY id", false},
    // Keys that are expressions.
    {"SELECT lower(s), count(*), max(k) FROM g GROUP BY lower(s)", false},
    {"SELECT k / 3, sum(v), min(s) FROM g GROUP BY k / 3 ORDER BY 2 DESC NULLS LAST, 1", false},
    {"SELECT k % 700 + 1, count(*) FROM g GROUP BY k % 700 + 1", false},
};

TEST_F(SpillFusedGroupE2e, groups_past_the_budget_answer_as_the_fused_road) {
  for (const char* mode : {"snapshot", "BEGIN"}) {
    if (std::string_view(mode) == "BEGIN") {
      // Uncommitted rows, new keys and removed ones the statements must see.
      run("BEGIN");
      run("DELETE FROM g WHERE id % 5 = 0");
      run("UPDATE g SET k = k + 5000, v = NULL WHERE id % 7 = 0 AND k BETWEEN -1000 AND 1000");
      run("INSERT INTO g VALUES (-1, 77777, 1, 0.5, 'new', NULL, 8), (-2, NULL, 2, -0.0, 'NEW', NULL, NULL)");
    }
    for (const auto& [sql, takes_fused] : kFusedManyGroups) {
      EXPECT_EQ(fused(sql), takes_fused) << sql;
      const std::string in_memory = rows_under(sql, 0);
      EXPECT_EQ(general_rows(sql), in_memory) << mode << ": " << sql;
      EXPECT_EQ(rows_under(sql, kFusedTinyBudget), in_memory) << mode << ": " << sql;
      EXPECT_EQ(rows_under(sql, 64 * 1024), in_memory) << mode << ": " << sql;
      EXPECT_TRUE(spills(sql, kFusedTinyBudget)) << mode << ": " << sql;
      EXPECT_FALSE(spills(sql, 0)) << mode << ": " << sql;
    }
    if (std::string_view(mode) == "BEGIN") run("ROLLBACK");
  }
}

TEST_F(SpillFusedGroupE2e, groups_within_the_budget_keep_the_fused_road) {
  // Six groups of two calls fit 4 KiB: no spill file, even where none
  // could be made.
  select::set_spill_directory(kMissingSpillFolder);
  const std::string few = "SELECT k % 3, count(*), sum(v) FROM g GROUP BY k % 3";
  ASSERT_TRUE(fused(few));
  EXPECT_EQ(rows_under(few, kFusedTinyBudget), general_rows(few));
  // An error in a group (sum past INT64) stays the fused road's, in its
  // group's place.
  const std::string erring = "SELECT k % 2, sum(k) FROM g GROUP BY k % 2";
  EXPECT_EQ(rows_under(erring, kFusedTinyBudget), general_rows(erring));
  EXPECT_NE(rows_under(erring, kFusedTinyBudget).find("integer overflow"), std::string::npos);
}

TEST_F(SpillFusedGroupE2e, the_parallel_grouping_hands_on_past_the_budget) {
  // Enough leaf pages for the parallel chunks: each holds up to 64 groups,
  // and their merged 60 groups pass 4 KiB.
  run("CREATE TABLE wide (id INTEGER PRIMARY KEY, k INTEGER, pad TEXT)");
  std::string insert;
  for (int i = 0; i < 12000; ++i) {
    insert += fmt::format("{}({}, {}, '{}')", insert.empty() ? "INSERT INTO wide VALUES " : ", ", i,
                          i % 97 == 0 ? "NULL" : std::to_string((i * 7919) % 60), std::string(150, 'a' + i % 26));
  }
  run(insert);
  {
    auto read = db_->txn_manager().begin_read();
    auto leaves = read->leaf_pages("wide");
    ASSERT_TRUE(leaves);
    ASSERT_GE(leaves->size(), 256u);
  }
  const std::string sql = "SELECT k, count(*), min(id), max(length(pad)) FROM wide GROUP BY k";
  ASSERT_TRUE(fused(sql));
  const std::string in_memory = rows_under(sql, 0);
  EXPECT_EQ(general_rows(sql), in_memory);
  EXPECT_EQ(rows_under(sql, kFusedTinyBudget), in_memory);
  EXPECT_TRUE(spills(sql, kFusedTinyBudget));
  EXPECT_FALSE(spills(sql, 0));
}

}  // namespace
}  // namespace orvanta::sql::session::test
