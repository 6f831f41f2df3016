// DISTINCT and IN (subquery) over joins answered as the joined rows stream
// past, against the materialising road (row folding off): seeded tables with
// NULLs, NaNs of either sign, a NOCASE column, INTEGER beside equal REAL
// values, outer and
// three-table joins, ORDER BY over output and source expressions, LIMIT and
// OFFSET, errors and which one wins, and UPDATE and DELETE whose WHERE reads
// a join through IN. Every statement must give the same columns, rows in the
// same order, or the same error, on the snapshot and inside BEGIN, through
// the general road and through the compiled plans.
#include <random>

#include "streamed_differential_fixture.h"

// A named namespace: the unity build compiles this file with other suites.
namespace orvanta::sql::session::test::streamed_distinct {

using streamed::Write;

constexpr const char* kQueries[] = {
    // one and several columns, NULLs, expressions
    "SELECT DISTINCT f.g FROM f, c",
    "SELECT DISTINCT f.g, c.g FROM f JOIN c ON f.ck = c.id",
    "SELECT DISTINCT f.g * 2 + c.w, lower(c.tk), f.s IS NULL FROM f JOIN c ON f.ck = c.id",
    "SELECT DISTINCT * FROM r, r AS r2 WHERE r.id < 4",
    "SELECT DISTINCT r.label, f.g FROM f JOIN c ON f.ck = c.id LEFT JOIN r ON c.g = r.id",
    "SELECT DISTINCT c.g, f.g FROM f FULL JOIN c ON f.ck = c.id",
    "SELECT DISTINCT c.w, r.id FROM r RIGHT JOIN c ON c.g = r.id",
    // equality of DISTINCT: NOCASE columns and COLLATE, INTEGER 1 and REAL 1.0,
    // the first spelling kept
    "SELECT DISTINCT c.tk FROM f JOIN c ON f.ck = c.id",
    "SELECT DISTINCT f.s COLLATE NOCASE, c.g FROM f, c WHERE c.id < 4",
    "SELECT DISTINCT CASE WHEN c.id % 2 = 0 THEN f.g ELSE f.g * 1.0 END FROM f JOIN c ON f.ck = c.id",
    "SELECT DISTINCT f.x, c.x FROM f JOIN c ON f.g = c.g",
    "SELECT DISTINCT c.x FROM f JOIN c ON f.ck = c.id ORDER BY c.x",
    "SELECT DISTINCT f.x, c.x FROM f JOIN c ON f.g = c.g ORDER BY 1 DESC, 2 LIMIT 9",
    // ORDER BY output columns and source expressions, LIMIT and OFFSET
    "SELECT DISTINCT f.g, c.w FROM f LEFT JOIN c ON f.ck = c.id ORDER BY c.w DESC NULLS FIRST, f.g",
    "SELECT DISTINCT f.g FROM f, c ORDER BY f.g DESC LIMIT 3 OFFSET 1",
    "SELECT DISTINCT f.g AS grp FROM f JOIN c ON f.ck = c.id ORDER BY grp LIMIT 2",
    "SELECT DISTINCT f.g FROM f JOIN c ON f.ck = c.id ORDER BY 1",
    "SELECT DISTINCT f.g FROM f JOIN c ON f.ck = c.id ORDER BY c.w, f.id",
    "SELECT DISTINCT c.tk FROM f JOIN c ON f.ck = c.id ORDER BY c.tk LIMIT 4",
    "SELECT DISTINCT f.g FROM f, c LIMIT 2 OFFSET 3",
    // empty input
    "SELECT DISTINCT f.g FROM f, c WHERE f.v > 100000",
    "SELECT DISTINCT nosuch FROM f, c WHERE f.v > 100000",
    // errors: in the select list, in a key, in WHERE, in LIMIT and ORDER BY
    // positions; a key error met late wins over a projection error met
    // early, and so does a WHERE error (f.id 300 comes late)
    "SELECT DISTINCT 1 / (f.id - 300) FROM f, c",
    "SELECT DISTINCT f.big * 2 FROM f JOIN c ON f.ck = c.id",
    "SELECT DISTINCT CAST(f.s AS INTEGER) FROM f, c ORDER BY 1 / (f.id - 300)",
    "SELECT DISTINCT CAST(f.s AS INTEGER) FROM f, c ORDER BY f.g",
    "SELECT DISTINCT 1 / (f.id - 5) FROM f, c WHERE 1 / (f.id - 300) >= 0",
    "SELECT DISTINCT f.g FROM f, c LIMIT -1",
    "SELECT DISTINCT 1 / (f.id - 5) FROM f, c LIMIT 'x'",
    "SELECT DISTINCT 1 / (f.id - 5) FROM f, c ORDER BY 3",
    "SELECT DISTINCT ON (f.g) f.g, c.w FROM f, c",
    // not served, same answers: volatile calls, aggregates, correlation
    "SELECT DISTINCT random() IS NULL, f.g FROM f, c",
    "SELECT DISTINCT f.g, count(*) FROM f JOIN c ON f.ck = c.id GROUP BY f.g, c.w",
    "SELECT DISTINCT f.g FROM f, r WHERE EXISTS (SELECT 1 FROM c WHERE c.id = f.ck AND c.g = r.id)",
    // subqueries already answered, a first FROM item held as rows
    "SELECT DISTINCT f.g, (SELECT max(w) FROM c) FROM f, r",
    "SELECT DISTINCT f.g FROM f JOIN c ON f.ck = c.id WHERE c.w IN (SELECT f.v FROM f, r)",
    "WITH x AS (SELECT * FROM c WHERE w > 1) SELECT DISTINCT x.g, f.g FROM x JOIN f ON x.id = f.ck",
    // IN and NOT IN over joins, with and without NULL members
    "SELECT id FROM f WHERE f.g IN (SELECT c.g FROM c, r WHERE r.id < 4)",
    "SELECT id FROM f WHERE f.g NOT IN (SELECT c.g FROM c JOIN r ON c.g = r.id)",
    "SELECT id FROM f WHERE f.g NOT IN (SELECT c.g FROM c LEFT JOIN r ON c.g = r.id)",
    "SELECT count(*), count(f.g IN (SELECT c.g FROM c LEFT JOIN r ON c.g = r.id)) FROM f",
    // members of several types: INTEGER beside REAL, NOCASE text against a
    // BINARY operand and a literal, a multi-column list, an error inside
    "SELECT id FROM f WHERE f.x IN (SELECT CASE WHEN r.id % 2 = 0 THEN c.g ELSE c.g * 1.0 END FROM c, r)",
    "SELECT id FROM f WHERE f.g IN (SELECT c.x FROM c, r)",
    "SELECT id FROM f WHERE f.x IN (SELECT c.x FROM c JOIN r ON c.g = r.id)",
    "SELECT id FROM f WHERE f.x NOT IN (SELECT c.x FROM c, r WHERE c.x IS NOT NULL)",
    "SELECT id, f.x IN (SELECT c.x FROM c LEFT JOIN r ON c.g = r.id) FROM f ORDER BY f.x DESC, id",
    "SELECT id FROM f WHERE f.s IN (SELECT c.tk FROM c, r)",
    "SELECT id, 'T5' IN (SELECT c.tk FROM c, f WHERE f.id < 50) FROM r",
    "SELECT id FROM f WHERE f.g IN (SELECT c.g, c.w FROM c, r)",
    "SELECT id FROM f WHERE f.g IN (SELECT 1 / (c.w - c.w) FROM c, r)",
    "SELECT id FROM f WHERE f.g IN (SELECT c.g FROM c, r ORDER BY c.id DESC LIMIT 5)",
};

// Writes whose WHERE reads a join through IN.
constexpr Write kWrites[] = {
    {"DELETE FROM f WHERE id IN (SELECT f2.id FROM f AS f2, c WHERE f2.ck = c.id AND c.w > 5)", "f"},
    {"DELETE FROM f WHERE g NOT IN (SELECT c.g FROM c JOIN r ON c.g = r.id)", "f"},
    {"DELETE FROM f WHERE g NOT IN (SELECT c.g FROM c LEFT JOIN r ON c.g = r.id)", "f"},
    {"UPDATE f SET v = -v WHERE id IN (SELECT f3.id FROM f AS f3, r WHERE f3.g = r.id)", "f"},
    {"UPDATE c SET w = 0 WHERE g IN (SELECT f.g FROM f, r WHERE f.v > r.id * 50)", "c"},
    {"DELETE FROM c WHERE tk IN (SELECT f.s FROM f, r)", "c"},
    {"DELETE FROM c WHERE id IN (SELECT 1 / (f.id - 300) FROM f, r)", "c"},
    {"DELETE FROM f WHERE x NOT IN (SELECT c.x FROM c, r WHERE c.x IS NOT NULL)", "f"},
};

class StreamedDistinctDifferential : public streamed::StreamedDifferential {};

TEST_F(StreamedDistinctDifferential, StreamedDistinctAndInGiveTheCollectedAnswers) {
  expect_same_answers_everywhere(20261217, kQueries);
}

TEST_F(StreamedDistinctDifferential, WritesThroughInOverJoinsChangeWhatTheCollectedRoadChanges) {
  expect_same_write_effects(20261218, kWrites);
}

}  // namespace orvanta::sql::session::test::streamed_distinct
