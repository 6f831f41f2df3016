// Sorts, groupings and rankings over joined rows past the statement's memory
// budget: the answers (order included) and errors of the collected join road,
// and no spill file for a statement that fits.
#include <string>

#include "spill_differential_fixture.h"

namespace orvanta::sql::session::test {
namespace {

using SpillJoinE2e = SpillDifferential;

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
    // Under the statement's ORDER BY: ties in the join's row order.
    {"SELECT a.id, d.id, ROW_NUMBER() OVER (ORDER BY d.name, a.id) FROM a JOIN d ON a.fk = d.id ORDER BY d.g DESC "
     "LIMIT 50 OFFSET 100",
     true},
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
    // Twice: a second run of a text may take its compiled form.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(rows_under(sql, kTinyBudget), expected) << round << ": " << sql;
    EXPECT_EQ(rows_under(sql, 64 * 1024), expected) << sql;
    EXPECT_EQ(names_spill_file(without_folder(sql, kTinyBudget)), spilled) << sql;
    EXPECT_FALSE(names_spill_file(without_folder(sql, 0))) << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
