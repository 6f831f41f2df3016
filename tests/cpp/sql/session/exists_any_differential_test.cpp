// EXISTS over joins stopped at the first row, and = ANY / <> ALL (subquery)
// answered through the member set IN builds, against the materialising road
// (row folding off: every joined row, and = ANY / <> ALL comparing with
// every row of the query): correlated and uncorrelated, outer joins, NULL
// members and NULL operands, a NOCASE column, INTEGER beside equal REAL
// values, text beside numbers, empty queries, errors met on the first row,
// and DELETE and UPDATE whose WHERE reads a join through EXISTS or = ANY.
// An EXISTS stops at its first row, so no statement here holds an error that
// only a later joined row would raise.
#include <random>

#include "streamed_differential_fixture.h"

// A named namespace: the unity build compiles this file with other suites.
namespace orvanta::sql::session::test::exists_any {

using streamed::Write;

constexpr const char* kQueries[] = {
    // EXISTS and NOT EXISTS over joins, uncorrelated
    "SELECT count(*) FROM f WHERE EXISTS (SELECT 1 FROM c, r WHERE c.g = r.id + 100)",
    "SELECT count(*) FROM f WHERE NOT EXISTS (SELECT 1 FROM c, r WHERE c.g = r.id + 100)",
    "SELECT id FROM r WHERE EXISTS (SELECT c.tk, f.s FROM c JOIN f ON f.ck = c.id WHERE c.w > 8)",
    "SELECT EXISTS (SELECT 1 FROM c LEFT JOIN r ON c.g = r.id WHERE r.id IS NULL), "
    "NOT EXISTS (SELECT * FROM c FULL JOIN r ON c.g = r.id WHERE c.id IS NULL)",
    "SELECT EXISTS (SELECT 1 FROM r RIGHT JOIN c ON c.g = r.id WHERE r.label = 'U')",
    "SELECT EXISTS (SELECT 1 FROM f, c, r WHERE f.g = c.g AND c.g = r.id AND f.v > 190)",
    "SELECT EXISTS (SELECT 1 FROM c, r WHERE c.id < 0)",
    // correlated: per row, in the select list, in WHERE, beside other conjuncts
    "SELECT r.id, EXISTS (SELECT 1 FROM f, c WHERE f.g = r.id AND c.g = r.id AND f.ck = c.id) FROM r",
    "SELECT count(*) FROM f w WHERE EXISTS (SELECT 1 FROM c a, c b WHERE a.g = w.g AND b.g = w.g)",
    "SELECT id FROM c WHERE w > 3 AND NOT EXISTS (SELECT 1 FROM f, r WHERE f.ck = c.id AND r.id = f.g)",
    "SELECT g, count(*) FROM c WHERE EXISTS (SELECT 1 FROM f JOIN r ON f.g = r.id WHERE f.ck = c.id) GROUP BY g "
    "ORDER BY g",
    "SELECT id FROM r WHERE EXISTS (SELECT 1 FROM c, f WHERE c.tk = r.label AND f.s = c.tk)",
    // what the EXISTS query itself answers, and errors on its first row
    "SELECT EXISTS (SELECT count(*) FROM c, r WHERE c.id < 0)",
    "SELECT EXISTS (SELECT DISTINCT c.g FROM c, r)",
    "SELECT EXISTS (SELECT c.g FROM c, r LIMIT 0), EXISTS (SELECT c.g FROM c, r ORDER BY c.w LIMIT 1 OFFSET 3)",
    "SELECT EXISTS (SELECT 1 / 0 FROM c, r)",
    "SELECT EXISTS (SELECT 1 FROM c, r WHERE 1 / (c.id - c.id) = 1)",
    // = ANY and <> ALL over joins and one table
    "SELECT id FROM f WHERE f.g = ANY (SELECT c.g FROM c, r WHERE r.id < 4)",
    "SELECT id FROM f WHERE f.g <> ALL (SELECT c.g FROM c JOIN r ON c.g = r.id)",
    "SELECT id FROM f WHERE f.g <> ALL (SELECT c.g FROM c LEFT JOIN r ON c.g = r.id)",
    "SELECT id, f.g = SOME (SELECT c.g FROM c WHERE c.w > 7) FROM f WHERE id < 60",
    "SELECT count(*), count(f.g = ANY (SELECT c.g FROM c LEFT JOIN r ON c.g = r.id)), "
    "count(f.g <> ALL (SELECT c.g FROM c, r WHERE c.w > 4)) FROM f",
    "SELECT id, NULL = ANY (SELECT c.g FROM c, r), NULL <> ALL (SELECT c.g FROM c, r WHERE c.id < 0) FROM r",
    // members of several types and collations
    "SELECT id FROM f WHERE f.x = ANY (SELECT CASE WHEN r.id % 2 = 0 THEN c.g ELSE c.g * 1.0 END FROM c, r)",
    "SELECT id FROM f WHERE f.g = ANY (SELECT c.x FROM c, r)",
    "SELECT id FROM f WHERE f.s = ANY (SELECT c.tk FROM c, r)",
    "SELECT id FROM f WHERE f.s <> ALL (SELECT c.tk FROM c, r)",
    "SELECT id, 'T5' = ANY (SELECT c.tk FROM c, f WHERE f.id < 50), 'T5' <> ALL (SELECT c.tk FROM c) FROM r",
    "SELECT id FROM f WHERE f.s = ANY (SELECT c.g FROM c, r)",
    "SELECT id FROM f WHERE f.g = ANY (SELECT c.g, c.w FROM c, r)",
    "SELECT id FROM f WHERE f.g = ANY (SELECT c.g FROM c, r ORDER BY c.id DESC LIMIT 5)",
    // correlated = ANY and <> ALL, and the other operators (array road)
    "SELECT id FROM r WHERE r.id = ANY (SELECT f.g FROM f, c WHERE f.ck = c.id AND c.tk = r.label)",
    "SELECT id FROM c WHERE c.g <> ALL (SELECT f.g FROM f, r WHERE f.ck = c.id AND r.id = f.g)",
    "SELECT id FROM r WHERE r.id < ANY (SELECT c.g FROM c, f WHERE f.ck = c.id AND f.v > 150)",
    "SELECT id FROM r WHERE r.id >= ALL (SELECT c.g FROM c, f WHERE f.ck = c.id AND f.v > 190)",
};

constexpr Write kWrites[] = {
    {"DELETE FROM c WHERE EXISTS (SELECT 1 FROM f, r WHERE f.ck = c.id AND r.id = f.g)", "c"},
    {"DELETE FROM c WHERE NOT EXISTS (SELECT 1 FROM f, r WHERE f.ck = c.id AND r.id = f.g)", "c"},
    {"DELETE FROM f WHERE EXISTS (SELECT 1 FROM c, r WHERE c.w = 9 AND r.id = 2)", "f"},
    {"DELETE FROM f WHERE g = ANY (SELECT c.g FROM c JOIN r ON c.g = r.id WHERE c.w > 5)", "f"},
    {"DELETE FROM f WHERE g <> ALL (SELECT c.g FROM c LEFT JOIN r ON c.g = r.id)", "f"},
    {"UPDATE c SET w = -1 WHERE tk = ANY (SELECT f.s FROM f, r WHERE f.g = r.id)", "c"},
};

class ExistsAnyDifferential : public streamed::StreamedDifferential {};

TEST_F(ExistsAnyDifferential, ExistsAndMembershipOverJoinsGiveTheCollectedAnswers) {
  expect_same_answers_everywhere(20261219, kQueries);
}

TEST_F(ExistsAnyDifferential, WritesThroughExistsAndMembershipChangeWhatTheCollectedRoadChanges) {
  expect_same_write_effects(20261220, kWrites);
}

}  // namespace orvanta::sql::session::test::exists_any
