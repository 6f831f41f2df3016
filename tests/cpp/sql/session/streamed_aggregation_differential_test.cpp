// Grouped, aggregate and top-k statements over joins answered as the rows
// stream past, against the materialising road (row folding off): seeded
// tables with NULL and unmatched keys, TEXT and two-column keys, three-table
// joins, subqueries in WHERE, errors raised in ON, WHERE, GROUP BY and inside
// aggregates. Every statement must give the same columns, the same rows in the
// same order, or the same error, on the snapshot and inside BEGIN, through
// the general road and through the compiled plans.
#include <random>

#include "sql/select/aggregate/group_fold.h"
#include "sql/session/executors.h"
#include "compiled_plan_test_support.h"
#include "sql_e2e_support.h"

// A named namespace: the unity build compiles this file with other suites.
namespace orvanta::sql::session::test::streamed_aggregation {

using select::set_row_folding_enabled;

constexpr const char* kStatements[] = {
    // outer joins, NULL groups, unmatched rows on either side
    "SELECT c.region, count(*), count(f.v), sum(f.v), avg(f.v), min(f.s), max(f.s) FROM f LEFT JOIN c ON f.ck = c.id "
    "GROUP BY c.region",
    "SELECT c.region, f.g, count(*), sum(c.w) FROM f RIGHT JOIN c ON f.ck = c.id GROUP BY c.region, f.g",
    "SELECT f.g, count(*), count(c.id), max(c.region) FROM f FULL JOIN c ON f.ck = c.id GROUP BY f.g",
    "SELECT count(*), sum(f.v), sum(c.w), bool_and(f.v > 0), bool_or(c.w > 8) FROM f FULL JOIN c ON f.ck = c.id",
    "SELECT c.region, count(*) FROM f LEFT JOIN c ON f.ck = c.id AND c.w > 4 GROUP BY c.region",
    // TEXT keys (with a NOCASE side) and two-column keys
    "SELECT c.region, count(*), sum(f.v) FROM f JOIN c ON f.tk = c.tk GROUP BY c.region",
    "SELECT f.tk, count(*) FROM f JOIN c ON c.tk = f.tk GROUP BY f.tk ORDER BY 2 DESC, 1 LIMIT 5",
    "SELECT c.region, count(*), min(f.id) FROM f LEFT JOIN c ON f.ck = c.id AND f.k2 = c.k2 GROUP BY c.region",
    "SELECT count(*), sum(f.v) FROM f JOIN c ON f.ck = c.id WHERE f.k2 = c.k2",
    "SELECT c.region, count(*), sum(f.v) FROM f, c WHERE f.ck = c.id AND f.k2 = c.k2 GROUP BY c.region",
    "SELECT f.g, count(*), max(k2) FROM f JOIN c USING (tk, k2) GROUP BY f.g",
    // three tables
    "SELECT r.label, count(*), sum(f.v), max(c.w) FROM f JOIN c ON f.ck = c.id LEFT JOIN r ON c.region = r.region "
    "GROUP BY r.label",
    "SELECT r.label, c.region, count(*) FROM f LEFT JOIN c ON f.ck = c.id FULL JOIN r ON c.region = r.region "
    "GROUP BY r.label, c.region",
    "SELECT count(*), sum(f.v) FROM f CROSS JOIN r WHERE r.id < 3 AND f.g = r.id",
    // subqueries in WHERE
    "SELECT f.g, count(*) FROM f JOIN c ON f.ck = c.id WHERE f.v IN (SELECT w FROM c WHERE w > 3) GROUP BY f.g",
    "SELECT c.region, sum(f.v) FROM f JOIN c ON f.ck = c.id WHERE f.v > (SELECT avg(v) FROM f) GROUP BY c.region",
    "SELECT count(*) FROM f JOIN c ON f.ck = c.id WHERE EXISTS (SELECT 1 FROM r WHERE r.region = c.region)",
    // GROUP BY expressions, HAVING, FILTER, DISTINCT aggregates, ordering
    "SELECT f.v % 7, c.region, count(*), sum(f.v) FROM f JOIN c ON f.ck = c.id GROUP BY f.v % 7, c.region",
    "SELECT c.region, count(*) FROM f JOIN c ON f.ck = c.id GROUP BY c.region HAVING count(*) > 20",
    "SELECT c.region, count(*) FILTER (WHERE f.v > 0), sum(f.v) FILTER (WHERE c.w < 5) FROM f LEFT JOIN c "
    "ON f.ck = c.id GROUP BY c.region",
    "SELECT c.region, count(DISTINCT f.g), sum(DISTINCT f.v) FROM f JOIN c ON f.ck = c.id GROUP BY c.region",
    "SELECT f.g, count(DISTINCT c.tk), count(DISTINCT c.region) FILTER (WHERE f.v > 0), max(DISTINCT c.region) "
    "FROM f LEFT JOIN c ON f.ck = c.id GROUP BY f.g",
    "SELECT c.region, sum(DISTINCT f.big), avg(DISTINCT f.v) FROM f JOIN c ON f.ck = c.id GROUP BY c.region",
    "SELECT count(DISTINCT 1 / (f.v - 7)) FILTER (WHERE f.g < 3), sum(DISTINCT f.big) FROM f JOIN c ON f.ck = c.id",
    "SELECT c.region, string_agg(f.s, ',') FROM f JOIN c ON f.tk = c.tk WHERE f.id < 40 GROUP BY c.region",
    "SELECT c.region, sum(f.v) AS total FROM f JOIN c ON f.ck = c.id GROUP BY c.region ORDER BY total DESC, 1 "
    "LIMIT 4 OFFSET 1",
    "SELECT c.region, sum(f.v) FROM f JOIN c ON f.ck = c.id GROUP BY c.region ORDER BY sum(f.v) LIMIT 3",
    "SELECT c.region, count(*) FROM f JOIN c ON f.ck = c.id GROUP BY 1 ORDER BY 3",
    "SELECT DISTINCT count(*) FROM f JOIN c ON f.ck = c.id GROUP BY c.region",
    // empty input
    "SELECT count(*), sum(f.v), max(c.region) FROM f JOIN c ON f.ck = c.id WHERE f.v > 100000",
    "SELECT c.region, count(*) FROM f JOIN c ON f.ck = c.id WHERE f.v > 100000 GROUP BY c.region",
    "SELECT nosuch, count(*) FROM f JOIN c ON f.ck = c.id WHERE f.v > 100000",
    // errors inside aggregates, GROUP BY, WHERE and ON; which one wins
    "SELECT c.region, sum(f.big) FROM f JOIN c ON f.ck = c.id GROUP BY c.region",
    "SELECT c.region, sum(f.big), sum(1 / (f.g - f.g)) FROM f JOIN c ON f.ck = c.id GROUP BY c.region",
    "SELECT c.region, sum(1 / (f.g - 5)), sum(f.big) FROM f JOIN c ON f.ck = c.id GROUP BY c.region",
    "SELECT count(*) FILTER (WHERE 1 / (f.v - f.v) > 0), sum(f.big) FROM f JOIN c ON f.ck = c.id",
    "SELECT 10 / (f.v - f.v), count(*) FROM f JOIN c ON f.ck = c.id GROUP BY 10 / (f.v - f.v)",
    // Each step fails with its own text; a later step's error met first in
    // the stream still loses to an earlier step's (f.id 1400 comes late).
    "SELECT f.g, count(*) FROM f LEFT JOIN c ON f.ck = c.id WHERE 1 / (f.id - 1400) >= 0 "
    "GROUP BY CAST(f.s AS INTEGER), f.g",
    "SELECT c.region, count(*), sum(f.big) FROM f LEFT JOIN c ON f.ck = c.id WHERE f.id <> 1400 OR f.big * 2 > 0 "
    "GROUP BY c.region",
    "SELECT count(*) FROM f LEFT JOIN c ON f.ck = c.id AND 1 / (f.id - 1400) >= 0 WHERE CAST(f.s AS INTEGER) > 0",
    "SELECT count(*) FROM f LEFT JOIN c ON f.ck = c.id AND 1 / (f.id - 1400) >= 0 "
    "LEFT JOIN r ON c.region = r.region AND CAST(r.label AS INTEGER) > 0",
    "SELECT count(*) FROM f JOIN c ON f.ck = c.id AND 1 / (c.w - 3) > 0 WHERE f.big * 2 > 0",
    "SELECT f.id FROM f LEFT JOIN c ON f.ck = c.id WHERE 1 / (f.id - 1400) >= 0 ORDER BY CAST(f.s AS INTEGER) "
    "LIMIT 3",
    "SELECT c.region, count(*) FROM f JOIN c ON f.ck = c.id GROUP BY c.region HAVING sum(f.v) / 0 > 1",
    // top-k over joins: ties keep the joined rows' order
    "SELECT f.id, c.region, f.v FROM f JOIN c ON f.tk = c.tk ORDER BY f.v DESC, c.region LIMIT 7",
    "SELECT f.id, c.id, f.g FROM f LEFT JOIN c ON f.ck = c.id ORDER BY f.g LIMIT 10 OFFSET 3",
    "SELECT f.id, r.label FROM f JOIN c ON f.ck = c.id FULL JOIN r ON c.region = r.region ORDER BY r.label "
    "DESC LIMIT 12",
    "SELECT f.id FROM f JOIN c ON f.ck = c.id ORDER BY 1 / (f.v - 3) LIMIT 5",
    // top-k over tens of thousands of joined rows, so later rows meet the
    // bound of earlier cuts: ties, NULLs, a NOCASE key, INTEGER beside REAL
    // keys, and a key error only late rows raise
    "SELECT f.id, c.id, f.v FROM f JOIN c ON f.k2 = c.k2 ORDER BY f.v DESC, c.tk LIMIT 9",
    "SELECT f.id, c.id, c.tk FROM f JOIN c ON f.k2 = c.k2 ORDER BY c.tk, f.s DESC NULLS FIRST LIMIT 6 OFFSET 2",
    "SELECT f.id, c.w FROM f JOIN c ON f.k2 = c.k2 ORDER BY CASE WHEN c.id % 2 = 0 THEN f.g ELSE f.g * 0.5 END, "
    "c.w DESC LIMIT 5",
    "SELECT f.id, c.id FROM f JOIN c ON f.k2 = c.k2 ORDER BY f.g, 1 / (f.id - 1400) LIMIT 3",
    "SELECT f.id, c.id FROM f JOIN c ON f.k2 = c.k2 ORDER BY f.pad, f.big, c.region DESC LIMIT 4",
    // the first FROM item held as rows
    "WITH x AS (SELECT * FROM c WHERE w > 1) SELECT x.region, count(*), sum(f.v) FROM x LEFT JOIN f "
    "ON x.id = f.ck GROUP BY x.region",
    // a WHERE over the first item alone, decided before its rows are joined
    "SELECT c.region, count(*) FROM f JOIN c ON f.ck = c.id WHERE f.v > 0 AND f.id IN (SELECT id FROM f "
    "WHERE g = 3) GROUP BY c.region",
    "SELECT f.g, count(*), max(c.region) FROM f LEFT JOIN c ON f.ck = c.id WHERE f.v IN (SELECT w FROM c) "
    "OR 1 / (f.id - 1400) > 0 GROUP BY f.g",
    // the larger table second: it streams past the first, whose rows are held
    "SELECT c.region, count(*), sum(f.v), min(f.s), max(f.id) FROM c JOIN f ON f.ck = c.id GROUP BY c.region",
    "SELECT f.g, count(*), count(f.id), max(c.tk) FROM c LEFT JOIN f ON c.id = f.ck GROUP BY f.g",
    "SELECT c.region, count(*), sum(c.w), min(f.v) FROM c RIGHT JOIN f ON f.ck = c.id GROUP BY c.region",
    "SELECT c.region, f.g, count(*), max(f.s) FROM c FULL JOIN f ON f.ck = c.id GROUP BY c.region, f.g",
    "SELECT lower(c.region), c.region, count(*), min(f.tk COLLATE NOCASE), max(f.tk COLLATE NOCASE) FROM c "
    "JOIN f ON c.tk = f.tk AND c.k2 = f.k2 GROUP BY lower(c.region)",
    "SELECT CASE WHEN c.id % 2 = 0 THEN f.g ELSE f.g * 1.0 END, c.id, count(*) FROM c JOIN f ON f.ck = c.id "
    "GROUP BY CASE WHEN c.id % 2 = 0 THEN f.g ELSE f.g * 1.0 END",
    "SELECT count(*), sum(f.big), min(c.region), max(f.v) FROM c, f WHERE f.ck = c.id AND f.v > 0",
    "SELECT c.region, sum(f.v * 0.1), count(*) FROM c JOIN f ON f.ck = c.id GROUP BY c.region",
    "SELECT c.region, sum(f.big) FROM c JOIN f ON f.ck = c.id GROUP BY c.region",
    "SELECT c.region, count(*) FILTER (WHERE 1 / (c.id - 60) > 0), sum(f.big) FROM c JOIN f ON f.ck = c.id "
    "GROUP BY c.region",
    "SELECT count(*) FROM c JOIN f ON f.ck = c.id WHERE CASE WHEN c.id = 40 THEN 1 / (f.v - f.v) "
    "WHEN f.id = 3 THEN CAST(f.s AS INTEGER) ELSE 1 END > 0",
    "SELECT f.g, count(*) FROM c LEFT JOIN f ON c.id = f.ck WHERE 1 / (f.id - 1400) >= 0 "
    "GROUP BY CAST(f.s AS INTEGER), f.g",
    "SELECT 10 / (c.w - 3), count(*) FROM c JOIN f ON f.ck = c.id GROUP BY 10 / (c.w - 3)",
    "WITH x AS (SELECT * FROM c WHERE w > 1) SELECT x.region, count(*), sum(f.v) FROM x JOIN f "
    "ON x.id = f.ck GROUP BY x.region",
    "SELECT c.region, count(DISTINCT f.g), avg(f.v) FROM c JOIN f ON f.ck = c.id GROUP BY c.region",
    // object aggregates fold as rows stream: NULL keys, repeated keys, FILTER,
    // errors in the value and in its JSON form, no rows
    "SELECT c.region, json_object_agg(f.g, f.v), jsonb_object_agg(f.s, f.id) FILTER (WHERE f.v > 0) FROM f "
    "JOIN c ON f.ck = c.id GROUP BY c.region",
    "SELECT c.region, count(*), json_object_agg(f.g, 1 / (f.v - 7)) FROM f JOIN c ON f.ck = c.id GROUP BY c.region",
    "SELECT f.g, jsonb_object_agg(c.tk, f.v * 1e308) FROM f LEFT JOIN c ON f.ck = c.id GROUP BY f.g",
    "SELECT json_object_agg(f.g, f.v), count(*) FROM f JOIN c ON f.ck = c.id WHERE f.v > 100000",
    "SELECT json_object_agg(DISTINCT f.g, f.v) FROM f JOIN c ON f.ck = c.id",
    "SELECT g, json_object_agg(id, s) FILTER (WHERE 1 / (id - 1400) > 0 OR v > 0), max(s) FROM f GROUP BY g",
    // correlated subqueries in grouped statements, over one table and a join
    "SELECT f.g, count(*), max(f.s) FROM f WHERE f.v < (SELECT count(*) FROM c WHERE c.region = 'north' || f.tk) "
    "GROUP BY f.g",
    "SELECT c.region, count(*), sum(f.v) FROM f JOIN c ON f.ck = c.id WHERE EXISTS (SELECT 1 FROM r "
    "WHERE r.region = c.region AND r.id > f.g) GROUP BY c.region",
    "SELECT f.g, (SELECT count(*) FROM r WHERE r.id = f.g), count(*) FROM f GROUP BY f.g",
    "SELECT f.g, count(*), sum(f.v), min(f.s) FROM f WHERE f.v > 0 AND EXISTS (SELECT 1 FROM r "
    "WHERE r.label = 'N' || f.k2) GROUP BY f.g HAVING count(*) > 2 ORDER BY 2 DESC, 1",
    "SELECT f.g, count(*) FROM f WHERE 1 / (f.id - 1400) >= 0 AND (SELECT count(*) FROM c "
    "WHERE c.tk = 'T' || f.k2) > CAST(f.s AS INTEGER) GROUP BY f.g",
    "SELECT f.g, count(*) FROM f WHERE (SELECT count(*) FROM c WHERE c.tk = 'T' || f.k2) > "
    "CAST(f.s AS INTEGER) GROUP BY f.g",
    "SELECT 10 / (f.v - f.v), count(*) FROM f WHERE NOT EXISTS (SELECT 1 FROM r WHERE r.id = f.g + f.k2) "
    "GROUP BY 10 / (f.v - f.v)",
    "SELECT count(*), max(f.big), json_object_agg(f.id, f.g) FILTER (WHERE f.id < 20) FROM f "
    "WHERE f.g IN (SELECT r.id FROM r WHERE r.label <> f.tk)",
};

class StreamedAggregationDifferential : public SqlE2e {
 protected:
  ~StreamedAggregationDifferential() override { set_row_folding_enabled(true); }

  void seed(std::mt19937& rng) {
    run("CREATE TABLE f (id INTEGER PRIMARY KEY, ck INTEGER, tk TEXT, k2 INTEGER, g INTEGER, v INTEGER, "
        "big INTEGER, s TEXT, pad BLOB)");
    run("CREATE TABLE c (id INTEGER PRIMARY KEY, tk TEXT COLLATE NOCASE, k2 INTEGER, region TEXT, w INTEGER)");
    run("CREATE TABLE r (id INTEGER PRIMARY KEY, region TEXT, label TEXT)");
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto number = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    auto or_null = [&](std::string text) { return chance(10) ? std::string("NULL") : text; };
    static const char* kRegions[] = {"'north'", "'south'", "'east'", "'west'", "'North'"};
    std::string sql = "INSERT INTO c VALUES ";
    for (int i = 0; i < 90; ++i) {
      sql += (i ? ", (" : "(") + std::to_string(i) + ", " + or_null("'T" + std::to_string(i % 40) + "'") + ", " +
             or_null(std::to_string(number(0, 2))) + ", " + or_null(kRegions[rng() % std::size(kRegions)]) + ", " +
             or_null(std::to_string(number(0, 9))) + ")";
    }
    run(sql);
    run("INSERT INTO r VALUES (1, 'north', 'N'), (2, 'south', 'S'), (3, 'east', NULL), (4, 'up', 'U'), "
        "(5, 'north', 'N2')");
    for (int start = 0; start < 1500; start += 250) {
      sql = "INSERT INTO f VALUES ";
      for (int i = start; i < start + 250; ++i) {
        // `big` overflows a sum in the groups that meet two of its large values.
        const std::string big = chance(3) ? "9000000000000000000" : std::to_string(number(0, 100));
        sql += (i == start ? "(" : ", (") + std::to_string(i) + ", " + or_null(std::to_string(number(0, 110))) +
               ", " + or_null(std::string(chance(50) ? "'t" : "'T") + std::to_string(number(0, 50)) + "'") + ", " +
               or_null(std::to_string(number(0, 2))) + ", " + or_null(std::to_string(number(0, 12))) + ", " +
               or_null(std::to_string(number(-200, 200))) + ", " + big + ", " +
               or_null("'s" + std::to_string(number(0, 30)) + "'") + ", CAST('padding' AS BLOB))";
      }
      run(sql);
    }
  }

  // The statement through one connection, materialising then streamed;
  // the second streamed run of a text may take a compiled plan.
  void expect_same_answers(Connection& connection, std::string_view road, const std::string& sql,
                           const char* where) {
    set_row_folding_enabled(false);
    const std::string expected = render(connection, Query{sql, {}}, std::string(road) + " collected");
    set_row_folding_enabled(true);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(render(connection, Query{sql, {}}, std::string(road) + " streamed"), expected)
          << road << ", " << where << ", round " << round << ": " << sql;
    }
  }
};

TEST_F(StreamedAggregationDifferential, StreamedJoinsGiveTheCollectedAnswers) {
  std::mt19937 rng(20261214);
  seed(rng);
  auto general = Connection::open(db_, general_road_executors());
  ASSERT_TRUE(general);
  for (const char* mode : {"snapshot", "BEGIN"}) {
    const bool in_transaction = std::string_view(mode) == "BEGIN";
    if (in_transaction) {
      // Uncommitted changes the general connection's statements must see.
      ASSERT_FALSE(general->execute_script("BEGIN; DELETE FROM f WHERE g = 4; "
                                           "UPDATE c SET w = NULL WHERE id % 5 = 0;"
                                           "INSERT INTO f (id, ck, tk, v) VALUES (-1, 3, 't1', 5)").error);
    }
    for (const char* statement : kStatements) {
      expect_same_answers(*general, "general", statement, mode);
      expect_same_answers(connection_, "default", statement, mode);
    }
    if (in_transaction) {
      ASSERT_FALSE(general->execute_script("ROLLBACK").error);
    }
  }
}

}  // namespace orvanta::sql::session::test::streamed_aggregation
