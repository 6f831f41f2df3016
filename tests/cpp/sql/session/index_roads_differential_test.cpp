// The secondary-index roads beyond comparisons (BETWEEN ranges, point
// probes of IN lists, = ANY, ORs of equalities and IN (SELECT) sets, min /
// max read from an index end, ORDER BY ... LIMIT as an index walk, EXISTS
// and IN probed per outer key) against the general road: each statement
// runs on `t`, whose columns are indexed, and on `p`, a copy of the same
// rows without an index, and must give the same rows (the same order under
// ORDER BY, the same multiset otherwise) or the same error; `t`'s EXPLAIN
// names the road. The data holds NULLs, duplicates, NaN of both signs, both
// zeros, INT64_MIN / MAX, INTEGER beside REAL and text under two collations.
// The table of cases runs on the committed file, inside BEGIN over
// uncommitted changes (enough of them, under a small page limit, that the
// transaction moves pages out to the file, and a savepoint's rolled back),
// and after the file is opened again. A statement whose EXPLAIN names an
// index-end read or an ordered index walk must visit fewer entries than a
// pass over the table would, in every phase.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/scratch_dir.h"
#include "general_road.h"
#include "session_test_support.h"
#include "sql/plan/index_probes.h"
#include "sql/select/subquery/decorrelation.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

struct RoadCase {
  const char* sql;   // {t}: the table, {k}: the small table beside it
  const char* road;  // a piece of the indexed statement's EXPLAIN
  std::vector<Value> params = {};
};

std::vector<RoadCase> cases() {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Value ids = Value::array({Value::integer(3), Value(), Value::integer(5), Value::integer(3)});
  return {
      // BETWEEN as two range terms.
      {"SELECT id FROM {t} WHERE fk BETWEEN 3 AND 5", "USING INDEX {t}_fk (fk >= ?, fk <= ?)"},
      {"SELECT id FROM {t} WHERE fk BETWEEN 2.5 AND 4.5", "USING INDEX {t}_fk (fk >= ?, fk < ?)"},
      {"SELECT id FROM {t} WHERE fk BETWEEN 5 AND 3", "USING INDEX {t}_fk"},
      {"SELECT id FROM {t} WHERE fk BETWEEN -9223372036854775808 AND -5", "USING INDEX {t}_fk"},
      {"SELECT id FROM {t} WHERE fk NOT BETWEEN 3 AND 15", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE s BETWEEN $1 AND $2", "USING INDEX {t}_s (s >= ?, s <= ?)",
       {Value::text("w1"), Value::text("w15")}},
      {"SELECT id FROM {t} WHERE s BETWEEN 1 AND 5", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE r BETWEEN -1 AND 2", "USING INDEX {t}_r (r >= ?, r <= ?)"},
      {"SELECT id FROM {t} WHERE r BETWEEN 0 AND 0", "USING INDEX {t}_r"},
      {"SELECT id FROM {t} WHERE n BETWEEN 'a' AND 'AC'", "USING INDEX {t}_n (n >= ?, n <= ?)"},
      {"SELECT id FROM {t} WHERE fk BETWEEN 3 AND 9 AND s BETWEEN 'w2' AND 'w5'", "USING INDEX"},
      // Point probes of a listing.
      {"SELECT id FROM {t} WHERE fk IN (3, 5, 3, NULL, 99)", "USING INDEX {t}_fk (fk IN (3 values))"},
      {"SELECT id FROM {t} WHERE fk IN (3.0, 5)", "USING INDEX {t}_fk (fk IN (2 values))"},
      {"SELECT id FROM {t} WHERE fk IN (2.5, 3)", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE fk IN ('3', 5)", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE fk IN (9223372036854775807, -9223372036854775808)", "fk IN (2 values)"},
      {"SELECT id FROM {t} WHERE fk IN (9007199254740993.0, 4)", ""},
      {"SELECT id FROM {t} WHERE fk IN (NULL)", "USING INDEX {t}_fk (fk IN (0 values))"},
      {"SELECT id FROM {t} WHERE fk IN ($1, $2, $1)", "fk IN (2 values)", {Value::integer(kMin), Value::integer(4)}},
      {"SELECT id FROM {t} WHERE fk NOT IN (3, 5) AND fk < 6", "USING INDEX {t}_fk (fk < ?)"},
      {"SELECT id FROM {t} WHERE s IN ('w1', 'w2', 'w1', 'W2')", "USING INDEX {t}_s (s IN (3 values))"},
      {"SELECT id FROM {t} WHERE s IN ('w1', 1)", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE s IN ('w1' COLLATE NOCASE, 'w2')", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE n IN ('ab', 'AB', 'c')", "USING INDEX {t}_n (n IN (2 values))"},
      {"SELECT id FROM {t} WHERE r IN (0.5, 1, 1.0)", "USING INDEX {t}_r (r IN (2 values))"},
      {"SELECT id FROM {t} WHERE r IN (0.0, 1)", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE r IN (CAST('NaN' AS REAL), 1)", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE fk = ANY($1)", "USING INDEX {t}_fk (fk IN (2 values))", {ids}},
      {"SELECT id FROM {t} WHERE fk = ANY($1)", "fk IN (0 values)", {Value()}},
      {"SELECT id FROM {t} WHERE fk = ANY($1)", "SCAN TABLE {t}", {Value::array({Value::text("3")})}},
      {"SELECT id FROM {t} WHERE fk = ANY(ARRAY[1, 2, 2])", "fk IN (2 values)"},
      {"SELECT id FROM {t} WHERE fk <> ANY(ARRAY[1, 2])", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE fk = 3 OR fk = 5 OR fk = 3", "USING INDEX {t}_fk (fk IN (2 values))"},
      {"SELECT id FROM {t} WHERE fk = 3 OR s = 'w1'", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE fk = 3 OR fk IS NULL", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE (s = 'w1' OR s = 'w7') AND fk > 2", "USING INDEX {t}_s (s IN (2 values))"},
      {"SELECT id, fk FROM {t} WHERE s = 'w3' AND fk IN (3, 5, 12)", "USING INDEX {t}_sfk (s = ?, fk IN (3 values))"},
      {"SELECT id FROM {t} WHERE fk IN (1, 2, 3) AND r > 1", "USING INDEX {t}_fk (fk IN (3 values))"},
      {"SELECT id FROM {t} WHERE fk IN (1, 2, 3) AND 10 / (fk - fk) > 0", "fk IN (3 values)"},
      {"SELECT id FROM {t} WHERE fk IN (1, 2, 3) ORDER BY id DESC LIMIT 2", "fk IN (3 values)"},
      {"SELECT id, s FROM {t} WHERE fk IN (1, 2, 3) ORDER BY s, id LIMIT 3 OFFSET 1", "fk IN (3 values)"},
      {"SELECT count(*), sum(fk) FROM {t} WHERE fk IN (1, 2, 3)", ""},
      {"SELECT fk, count(*) FROM {t} WHERE fk IN (1, 2, 3) GROUP BY fk ORDER BY fk", ""},
      {"SELECT DISTINCT fk FROM {t} WHERE fk IN (1, 2, 3, 1) ORDER BY fk", ""},
      // IN (SELECT ...): the subquery's set, probed.
      {"SELECT id FROM {t} WHERE fk IN (SELECT v FROM {k})", "USING INDEX {t}_fk (fk IN (SELECT ...))"},
      {"SELECT id FROM {t} WHERE fk IN (SELECT v FROM {k} WHERE {k}.w > 'W1') AND r > 0", "fk IN (SELECT ...)"},
      {"SELECT id FROM {t} WHERE fk IN (SELECT x FROM {k})", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE s IN (SELECT w FROM {k})", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE fk IN (SELECT v FROM {k} WHERE {k}.w = {t}.s)", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE fk IN (SELECT v FROM {k} WHERE w = s)", "SCAN TABLE {t}"},
      {"SELECT id FROM {t} WHERE fk NOT IN (SELECT v FROM {k}) AND fk < 4", ""},
      {"SELECT id FROM {t} WHERE fk = ANY(SELECT v FROM {k})", ""},
      // EXISTS and IN correlated by a key: the inner table read for the outer keys only.
      {"SELECT id FROM {k} WHERE EXISTS (SELECT 1 FROM {t} WHERE {t}.fk = {k}.v)", ""},
      {"SELECT id FROM {k} WHERE NOT EXISTS (SELECT 1 FROM {t} WHERE {t}.fk = {k}.v AND {t}.r > 1)", ""},
      {"SELECT id FROM {k} WHERE EXISTS (SELECT 1 FROM {t} WHERE {k}.x = {t}.r)", ""},
      {"SELECT id FROM {k} WHERE EXISTS (SELECT 1 FROM {t} WHERE {t}.n = {k}.w AND {t}.fk > 2)", ""},
      {"SELECT id FROM {k} WHERE EXISTS (SELECT 1 FROM {t} WHERE {t}.s = {k}.w)", ""},
      {"SELECT id FROM {k} WHERE w IN (SELECT n FROM {t} WHERE {t}.fk = {k}.v)", ""},
      {"SELECT id FROM {k} WHERE v NOT IN (SELECT fk FROM {t} WHERE {t}.s = 'w' || {k}.v)", ""},
      {"SELECT id FROM {k} WHERE EXISTS (SELECT 1 FROM {t} WHERE {t}.fk = {k}.v AND 10 / ({t}.fk - {t}.fk) > 0)", ""},
      // MIN / MAX from an index end.
      {"SELECT min(fk), max(fk) FROM {t}", "MIN/MAX FROM INDEX (one read per index end) over SEARCH TABLE {t} USING INDEX {t}_fk"},
      {"SELECT max(s) AS hi, min(s), min(fk) FROM {t}", "USING INDEX {t}_s, {t}_fk"},
      {"SELECT min(fk) FROM {t} LIMIT 1 OFFSET 1", "MIN/MAX FROM INDEX"},
      {"SELECT max(fk), count(*) FROM {t}", "STREAM AGGREGATE"},
      {"SELECT max(n) FROM {t}", "STREAM AGGREGATE"},
      {"SELECT min(r), max(r) FROM {t}", "STREAM AGGREGATE"},
      {"SELECT max(fk) FROM {t} WHERE fk < 5", ""},
      {"SELECT min(fk), max(fk), max(id) FROM {e}", ""},
      // ORDER BY ... LIMIT as an ordered walk of an index.
      {"SELECT id, s FROM {t} ORDER BY s LIMIT 10", "ORDERED INDEX WALK (fused walk+filter+limit) over SEARCH TABLE {t} USING INDEX {t}_s"},
      {"SELECT * FROM {t} ORDER BY fk DESC, id DESC LIMIT 7", "USING INDEX {t}_fk"},
      {"SELECT id, fk FROM {t} ORDER BY fk LIMIT 5 OFFSET 3", "USING INDEX {t}_fk"},
      {"SELECT id, fk FROM {t} ORDER BY fk, id LIMIT 30", "USING INDEX {t}_fk"},
      {"SELECT id, fk FROM {t} ORDER BY fk LIMIT 0", ""},
      {"SELECT id, fk FROM {t} ORDER BY fk DESC LIMIT 5", "TOPK SCAN"},
      {"SELECT id, fk FROM {t} ORDER BY fk NULLS LAST LIMIT 5", "TOPK SCAN"},
      {"SELECT id, fk FROM {t} ORDER BY fk DESC NULLS FIRST, id DESC LIMIT 5", "TOPK SCAN"},
      {"SELECT id, fk, r FROM {t} WHERE r > 1 ORDER BY fk, id LIMIT 4", "USING INDEX {t}_fk"},
      {"SELECT id, s, fk FROM {t} ORDER BY s, fk LIMIT 9", "USING INDEX {t}_sfk"},
      {"SELECT id, s, fk FROM {t} ORDER BY s DESC, fk DESC, id DESC LIMIT 9 OFFSET 2", "USING INDEX {t}_sfk"},
      {"SELECT id, s FROM {t} ORDER BY s DESC, id LIMIT 5", "TOPK SCAN"},
      {"SELECT id, n FROM {t} ORDER BY n, id LIMIT 5", "TOPK SCAN"},
      {"SELECT id, r FROM {t} ORDER BY r, id LIMIT 5", "TOPK SCAN"},
      {"SELECT id, fk FROM {t} ORDER BY 2, 1 LIMIT 6", ""},
      {"SELECT id, fk AS s FROM {t} ORDER BY s LIMIT 6", ""},
      {"SELECT id, fk FROM {e} ORDER BY fk LIMIT 3", ""},
      {"SELECT id, u FROM {t} ORDER BY u LIMIT 70", "USING INDEX {t}_u"},
      {"SELECT id, u FROM {t} ORDER BY u DESC, id DESC LIMIT 70", "USING INDEX {t}_u"},
      {"SELECT id, u FROM {t} ORDER BY u DESC LIMIT 5", "TOPK SCAN"},
      {"SELECT min(u), max(u) FROM {t}", "USING INDEX {t}_u"},
      {"SELECT id FROM {t} WHERE u IN (999, 998, 995, NULL)", "USING INDEX {t}_u (u IN (3 values))"},
  };
}

// The statement over the indexed tables (`indexed`) or their copies.
std::string over(const char* sql, bool indexed) {
  return fmt::format(fmt::runtime(sql), fmt::arg("t", indexed ? "t" : "p"), fmt::arg("k", "k"),
                     fmt::arg("e", indexed ? "e" : "ep"));
}

// The rows of a result in order, or sorted when the statement leaves the
// order open.
std::string answer(Connection& c, const std::string& sql, const std::vector<Value>& params) {
  const auto result = c.execute_params(sql, params);
  if (!result) return "error: " + result.error().message();
  const QueryResult* rows = result->as_query();
  if (rows == nullptr) return render(result);
  std::vector<std::string> lines;
  for (const Row& row : rows->rows) lines.push_back(row_text(row));
  if (sql.find("ORDER BY") == std::string::npos) std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += "[" + line + "]";
  return out;
}

std::string explain(Connection& c, const std::string& sql, const std::vector<Value>& params) {
  const auto result = c.execute_params("EXPLAIN " + sql, params);
  if (!result || result->as_query() == nullptr) return "error";
  std::string out;
  for (const Row& row : result->as_query()->rows) out += row_text(row) + "\n";
  return out;
}

// Rows 1..300: fk with NULLs, repeats and the two INT64 ends; s and n text
// (n NOCASE, in mixed case); r REAL with NaN of both signs, both zeros and
// whole numbers.
constexpr const char* kSetup =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, fk INTEGER, s TEXT, r REAL, n TEXT COLLATE NOCASE, u INTEGER);"
    "CREATE TABLE p (id INTEGER PRIMARY KEY, fk INTEGER, s TEXT, r REAL, n TEXT COLLATE NOCASE, u INTEGER);"
    "CREATE TABLE k (id INTEGER PRIMARY KEY, v INTEGER, x REAL, w TEXT COLLATE NOCASE);"
    "INSERT INTO k VALUES (1, 3, 3.0, 'W1'), (2, 5, 2.5, 'w2'), (3, NULL, NULL, NULL), (4, 3, 5, 'w3');"
    "INSERT INTO t WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < 300)"
    " SELECT i, CASE WHEN i % 11 = 0 THEN NULL WHEN i = 7 THEN 9223372036854775807"
    " WHEN i = 8 THEN -9223372036854775808 ELSE i % 17 END,"
    " CASE WHEN i % 13 = 0 THEN NULL ELSE 'w' || (i % 23) END,"
    " CASE WHEN i % 19 = 0 THEN CAST('NaN' AS REAL) WHEN i % 29 = 0 THEN -CAST('NaN' AS REAL)"
    " WHEN i % 31 = 0 THEN -0.0 WHEN i % 37 = 0 THEN 0.0 WHEN i % 2 = 0 THEN i % 7 ELSE (i % 9) * 0.5 END,"
    " CASE WHEN i % 3 = 0 THEN 'AB' WHEN i % 3 = 1 THEN 'ab' ELSE 'aC' END,"
    " CASE WHEN i % 5 = 0 THEN NULL ELSE 1000 - i END FROM g;"
    "INSERT INTO p SELECT * FROM t;"
    "CREATE INDEX t_fk ON t (fk); CREATE INDEX t_s ON t (s); CREATE INDEX t_r ON t (r);"
    "CREATE INDEX t_n ON t (n); CREATE INDEX t_sfk ON t (s, fk); CREATE UNIQUE INDEX t_u ON t (u);"
    // e: empty until the changes give it rows whose fk is NULL.
    "CREATE TABLE e (id INTEGER PRIMARY KEY, fk INTEGER); CREATE INDEX e_fk ON e (fk);"
    "CREATE TABLE ep (id INTEGER PRIMARY KEY, fk INTEGER)";

// Uncommitted changes on both tables: new rows, rows moved to other keys,
// rows gone.
constexpr const char* kChanges[] = {
    // Rows 2000..4999 at both ends of every key range: fk near INT64_MIN and
    // INT64_MAX, s before and after the 'w' keys, u below and above.
    "INSERT INTO {t} WITH RECURSIVE g(i) AS (SELECT 2000 UNION ALL SELECT i + 1 FROM g WHERE i < 4999)"
    " SELECT i, CASE WHEN i % 50 = 0 THEN NULL WHEN i % 2 = 0 THEN -9223372036854775807 + i"
    " ELSE 9223372036854775807 - i END, CASE WHEN i % 2 = 0 THEN 'a' || i ELSE 'z' || i END, i * 0.25,"
    " CASE WHEN i % 2 = 0 THEN 'AB' ELSE 'zz' END, CASE WHEN i % 40 = 0 THEN NULL WHEN i % 2 = 0 THEN -i"
    " ELSE 100000 + i END FROM g",
    "INSERT INTO {t} VALUES (1001, 3, 'w1', 0.5, 'ab', -1), (1002, NULL, 'w2', CAST('NaN' AS REAL), 'AC', NULL),"
    " (1003, -9223372036854775808, 'w3', -0.0, 'Ab', 5000)",
    "UPDATE {t} SET fk = 5, s = 'w7' WHERE id % 10 = 1",
    "DELETE FROM {t} WHERE id % 10 = 2",
    "UPDATE {t} SET r = r + 1 WHERE fk IN (3, 4) RETURNING id, r",
    "DELETE FROM {t} WHERE fk = 6 OR fk = 9 RETURNING id",
    "UPDATE {t} SET n = 'zz' WHERE s BETWEEN 'w10' AND 'w12' RETURNING id, n",
    "INSERT INTO {e} VALUES (1, NULL), (2, NULL)",
    // The greatest and least keys changed: rows moved to the top, the rows
    // holding INT64_MAX and INT64_MIN gone, the last bulk rows gone.
    "UPDATE {t} SET fk = 9223372036854775807, s = 'zzz', u = 200000 WHERE id = 1001",
    "UPDATE {t} SET fk = -9223372036854775808, s = '' WHERE id = 2002",
    "DELETE FROM {t} WHERE id IN (7, 8, 4999, 4997, 4998)",
};

// Changes to `t` alone inside a savepoint that is rolled back: afterwards
// `t` must answer as its copy again.
constexpr const char* kRolledBack[] = {
    "SAVEPOINT sp",
    "INSERT INTO t WITH RECURSIVE g(i) AS (SELECT 6000 UNION ALL SELECT i + 1 FROM g WHERE i < 7999)"
    " SELECT i, 9223372036854775807 - i % 3, 'zz' || i, i, 'zz', 300000 + i FROM g",
    "INSERT INTO t VALUES (8000, -9223372036854775808, '', NULL, '', -300000)",
    "UPDATE t SET fk = NULL, s = NULL, u = NULL WHERE id BETWEEN 3000 AND 4999",
    "DELETE FROM t WHERE id < 1000",
    "ROLLBACK TO sp",
    "RELEASE sp",
};

// Fewer entries than any phase's `t` holds: a read of an index end or a
// walk that stops after its LIMIT visits about as many as it returns.
constexpr std::uint64_t kFewEntries = 150;

bool reads_an_index_stretch(const std::string& plan) {
  return plan.find("MIN/MAX FROM INDEX") != std::string::npos ||
         plan.find("ORDERED INDEX WALK") != std::string::npos;
}

void check_cases(DatabaseCore& db, Connection& c, const char* phase) {
  for (const RoadCase& rc : cases()) {
    const std::string indexed = over(rc.sql, true);
    const std::uint64_t scanned_before = db.txn_manager().entries_scanned().load();
    const std::string got = answer(c, indexed, rc.params);
    const std::uint64_t scanned = db.txn_manager().entries_scanned().load() - scanned_before;
    if (reads_an_index_stretch(explain(c, indexed, rc.params))) {
      EXPECT_LT(scanned, kFewEntries) << phase << ": " << indexed;
    }
    EXPECT_EQ(got, answer(c, over(rc.sql, false), rc.params)) << phase << ": " << indexed;
    // The same table with the roads off, and correlated subqueries run per row.
    plan::set_index_roads_enabled(false);
    select::set_decorrelation_enabled(false);
    const std::string general = answer(c, indexed, rc.params);
    select::set_decorrelation_enabled(true);
    plan::set_index_roads_enabled(true);
    EXPECT_EQ(got, general) << phase << " (roads off): " << indexed;
    const std::string road = over(rc.road, true);
    EXPECT_NE(explain(c, indexed, rc.params).find(road), std::string::npos)
        << phase << ": " << indexed << "\n" << explain(c, indexed, rc.params) << "wanted: " << road;
  }
}

TEST(IndexRoadsDifferential, EveryRoadAnswersAsTheGeneralRoadOnCommittedUncommittedAndReopenedData) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("roads.db");
  {
    auto db = file_db(path, true);
    ASSERT_TRUE(db);
    Connection c = connect(db);
    const ScriptOutcome setup = c.execute_script(kSetup);
    ASSERT_FALSE(setup.error) << setup.error->message();
    check_cases(*db, c, "committed");
    // A small page limit: the transaction's changes move out to the file.
    const std::size_t page_limit = db->txn_manager().write_page_limit();
    db->txn_manager().set_write_page_limit(8);
    ASSERT_TRUE(c.execute("BEGIN"));
    for (const char* change : kChanges) {
      EXPECT_EQ(answer(c, over(change, true), {}), answer(c, over(change, false), {})) << change;
    }
    for (const char* step : kRolledBack) {
      const auto done = c.execute(step);
      EXPECT_TRUE(done) << step << ": " << done.error().message();
    }
    EXPECT_EQ(answer(c, "SELECT * FROM t ORDER BY id", {}), answer(c, "SELECT * FROM p ORDER BY id", {}));
    check_cases(*db, c, "uncommitted");
    ASSERT_TRUE(c.execute("COMMIT"));
    db->txn_manager().set_write_page_limit(page_limit);
  }
  auto db = file_db(path, false);
  ASSERT_TRUE(db);
  Connection c = connect(db);
  check_cases(*db, c, "reopened");
}

}  // namespace
}  // namespace orvanta::sql::session::test
