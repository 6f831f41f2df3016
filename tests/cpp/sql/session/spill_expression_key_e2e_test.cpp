// Sorts and rankings whose keys are expressions of the row (calls, casts,
// LIKE) past the statement's memory budget: the answers and errors of the
// in-memory pipeline.
#include <string>

#include "spill_differential_fixture.h"

namespace orvanta::sql::session::test {
namespace {

using SpillExpressionKeyE2e = SpillDifferential;

struct KeySpillCase {
  const char* sql;
  bool spills;  // under the tiny budget
};

const KeySpillCase kExpressionKeyStatements[] = {
    {"SELECT id, s FROM a ORDER BY lower(s), id", true},
    {"SELECT id, s FROM a ORDER BY upper(s) DESC NULLS LAST, s, id DESC", true},
    {"SELECT id FROM a ORDER BY length(s) DESC NULLS FIRST, substr(s, 2, 3), id", true},
    {"SELECT id, r FROM a ORDER BY round(r), CAST(r AS TEXT), id", true},
    {"SELECT id, n FROM a ORDER BY coalesce(upper(n), s) COLLATE NOCASE, lower(n) COLLATE BINARY DESC, id", true},
    {"SELECT id FROM a ORDER BY s LIKE 'Row1%', length(b), id", true},
    {"SELECT id, v FROM a ORDER BY abs(v % 1000) DESC, v, id", true},
    {"SELECT id, v % 7 AS m FROM a ORDER BY v % 7, length(s), id OFFSET 2900", true},
    {"SELECT a.id FROM a JOIN d ON a.fk = d.id ORDER BY lower(d.name), a.r * 2, a.id", true},
    {"SELECT id, ROW_NUMBER() OVER (PARTITION BY lower(n) ORDER BY length(s), id) FROM a", true},
    // A top-k whose keys the held top-k does not take sorts within the
    // budget; an output name and a volatile call keep their roads.
    {"SELECT id FROM a ORDER BY lower(s), id LIMIT 10 OFFSET 2980", true},
    {"SELECT id, lower(s) AS k FROM a ORDER BY k, id", false},
    {"SELECT id FROM a ORDER BY random() IS NULL, id", false},
    // Errors: a call's on a row the sorter meets after spilling.
    {"SELECT id FROM a ORDER BY 10 / abs(id - 2500), id", true},
    {"SELECT id FROM a ORDER BY abs(v), id", true},
};

TEST_F(SpillExpressionKeyE2e, spilled_expression_keys_answer_as_the_pipeline) {
  for (const auto& [sql, spilled] : kExpressionKeyStatements) {
    const std::string expected = collected(sql);
    EXPECT_EQ(rows_under(sql, 0), expected) << sql;
    EXPECT_EQ(rows_under(sql, kTinyBudget), expected) << sql;
    EXPECT_EQ(rows_under(sql, 64 * 1024), expected) << sql;
    EXPECT_EQ(names_spill_file(without_folder(sql, kTinyBudget)), spilled) << sql;
    EXPECT_FALSE(names_spill_file(without_folder(sql, 0))) << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
