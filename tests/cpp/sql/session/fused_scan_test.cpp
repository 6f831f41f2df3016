// The fused one-table scans through a connection: which statements take
// them (EXPLAIN), what they answer at the edges, how much they read
// (EXPLAIN ANALYZE's scanned count), rows stored before ADD COLUMN,
// uncommitted rows inside BEGIN, and cancellation.
#include <tbb/task_arena.h>

#include <chrono>
#include <thread>

#include "common/cancel_token.h"
#include "sql_e2e_support.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {
namespace {

// GoogleTest builds the fixture anew for each test, so the bodies rely on these seven rows in t: g
// is NULL in rows 1 and 7 and has the index t_g, v is NULL in row 2, and x equals id. Many
// expected counts and sums below follow from them, so a changed row here changes answers
// throughout.
class FusedScan : public SqlE2e {
 protected:
  FusedScan() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER, x INTEGER, s TEXT)");
    run("CREATE INDEX t_g ON t (g)");
    run("INSERT INTO t VALUES (1, NULL, 5, 1, 'a'), (2, 3, NULL, 2, 'b'), (3, 5, 7, 3, 'c'), (4, 6, 1, 4, 'd'), "
        "(5, 9, 2, 5, 'e'), (6, 10, 3, 6, 'f'), (7, NULL, 4, 7, 'g')");
  }

  // The first plan line up to its measurement, and the scanned count.
  std::string scanned(std::string_view sql) {
    const std::string plan = rows("EXPLAIN ANALYZE " + std::string(sql));
    const std::size_t at = plan.find("scanned=");
    // A plan that reports emitted= without scanned= counts as zero rows read. Text with neither
    // comes back whole, so that an error message shows up in the failed comparison instead of a
    // misleading number.
    if (at == std::string::npos) return plan.find("emitted=") != std::string::npos ? "0" : plan;
    // The 8 is the length of "scanned=", and the number runs to the next space: "scanned=4 " gives
    // "4". If no space follows, the count wraps to a huge value and substr stops at the end of the
    // text.
    return plan.substr(at + 8, plan.find(' ', at) - at - 8);
  }
};

// The plan texts are compared whole, so rewording a plan line breaks this test. The first group
// pins which statements take a fused shape, including a filtered sort with two conditions and a
// count through t_g. No row holds g = 7, which shows that the choice does not depend on a match.
TEST_F(FusedScan, ExplainNamesTheFusedShapes) {
  expect_rows({
      {"EXPLAIN SELECT COUNT(x), SUM(x) FROM t", "STREAM AGGREGATE (fused scan+aggregate) over SCAN TABLE t rows=7"},
      {"EXPLAIN SELECT g, COUNT(*) FROM t GROUP BY g", "STREAM GROUP BY (fused scan+group) over SCAN TABLE t rows=7"},
      {"EXPLAIN SELECT * FROM t ORDER BY v LIMIT 3",
       "TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=7, LIMIT"},
      {"EXPLAIN SELECT id, s FROM t ORDER BY s DESC, id LIMIT 3",
       "TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=7, LIMIT"},
      {"EXPLAIN SELECT * FROM t WHERE v > 1 AND x > 1 ORDER BY v LIMIT 3",
       "TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=7, LIMIT"},
      {"EXPLAIN SELECT COUNT(*) FROM t WHERE g = 7",
       "STREAM AGGREGATE (fused scan+aggregate) over SEARCH TABLE t USING INDEX t_g (g = ?) of 7 rows"},
  });
  // Near misses take the general road.
  for (const char* sql : {
           "SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 1",
           "SELECT g, COUNT(*) FROM t GROUP BY g LIMIT 2",
           "SELECT DISTINCT g, COUNT(*) FROM t GROUP BY g",
           "SELECT s, COUNT(*) FROM t GROUP BY s",
           "SELECT g, v, COUNT(*) FROM t GROUP BY g, v",
           "SELECT COUNT(DISTINCT x) FROM t",
           "SELECT SUM(x + 1) FROM t",
           "SELECT SUM(x) FILTER (WHERE g > 1) FROM t",
           "SELECT g, COUNT(*) FROM t WHERE v > 1 AND x > 1 GROUP BY g",
           "SELECT * FROM t WHERE id > 2 ORDER BY v LIMIT 3",
           "SELECT * FROM t WHERE g = 3 ORDER BY v LIMIT 3",
           "SELECT * FROM t ORDER BY v, x + 1 LIMIT 3",
       }) {
    // Each statement differs from an accepted one by one feature, such as a HAVING, a text group
    // column or an expression inside SUM. Finding "fused" anywhere in the plan means that a shape
    // now accepts a statement this test expects it to decline.
    const std::string plan = rows("EXPLAIN " + std::string(sql));
    EXPECT_EQ(plan.find("fused"), std::string::npos) << sql << ": " << plan;
  }
}

TEST_F(FusedScan, AggregatesAtTheEdges) {
  // Table e stays empty: its aggregates still give one row, with 0 for the count and NULL for the
  // rest. LIMIT 0 and OFFSET 1 must each drop that single row.
  run("CREATE TABLE e (id INTEGER PRIMARY KEY, x INTEGER, s TEXT COLLATE NOCASE)");
  run("CREATE TABLE big (id INTEGER PRIMARY KEY, x INTEGER)");
  // In id order the running sum passes the largest 64-bit integer at the second row and comes back
  // with the third: the maximum + 1 - 5 is 9223372036854775803. A sum that gave up at the first
  // excess would fail here.
  run("INSERT INTO big VALUES (1, 9223372036854775807), (2, 1), (3, -5)");
  run("CREATE TABLE over (id INTEGER PRIMARY KEY, x INTEGER)");
  // The same first two rows as in big, but nothing brings the total back into range, so the final
  // sum must be reported as an overflow.
  run("INSERT INTO over VALUES (1, 9223372036854775807), (2, 1)");
  run("CREATE TABLE words (id INTEGER PRIMARY KEY, s TEXT COLLATE NOCASE)");
  // Under NOCASE 'b' and 'B' tie, as do 'c' and 'C'. The expected b|c shows that the value met
  // first is kept on a tie, for MIN and MAX alike.
  run("INSERT INTO words VALUES (1, 'b'), (2, 'B'), (3, 'c'), (4, 'C')");
  run("CREATE TABLE named (name TEXT PRIMARY KEY, n INTEGER)");
  // The name column is itself the key, and the rows are inserted out of key order, so MIN and MAX
  // must come from comparing or walking the keys and not from insertion order.
  run("INSERT INTO named VALUES ('pear', 1), ('apple', 2), ('zucchini', 3)");
  expect_rows({
      {"SELECT COUNT(x), SUM(x), AVG(x), MIN(x), MAX(x), MIN(s) FROM e", "0|NULL|NULL|NULL|NULL|NULL"},
      {"SELECT COUNT(x), SUM(x) FROM e LIMIT 0", ""},
      {"SELECT COUNT(x), SUM(x) FROM e OFFSET 1", ""},
      {"SELECT SUM(x) FROM big", "9223372036854775803"},
      {"SELECT SUM(x) FROM over", "integer overflow"},
      {"SELECT MIN(s), MAX(s) FROM words", "b|c"},
      {"SELECT MAX(name), MIN(name), SUM(n) FROM named", "zucchini|apple|6"},
      {"SELECT COUNT(*), COUNT(g), SUM(v), AVG(v) FROM t", "7|5|22|3.6666666666666665"},
      {"SELECT SUM(s) FROM t", "type mismatch: expected numeric, got TEXT"},
  });
}

TEST_F(FusedScan, CountUnderAnIndexReadsOnlyTheIndexRange) {
  // g holds NULL, NULL, 3, 5, 6, 9, 10.
  expect_rows({
      {"SELECT COUNT(*) FROM t WHERE g > 5", "3"},
      {"SELECT COUNT(*) FROM t WHERE g <= 9", "4"},
      {"SELECT COUNT(*) FROM t WHERE g >= 5 AND g < 10", "3"},
      {"SELECT COUNT(*) FROM t WHERE g = 9", "1"},
  });
  // The walk starts at the lower bound and stops after the upper one.
  EXPECT_EQ(scanned("SELECT COUNT(*) FROM t WHERE g > 5"), "4");
  // Two NULLs, then 3, 5, 6 and 9, and finally the 10 that ends the walk make seven entries read,
  // though only four rows count. The NULL entries lie below each number, so a range without a
  // lower bound passes over them.
  EXPECT_EQ(scanned("SELECT COUNT(*) FROM t WHERE g <= 9"), "7");
}

TEST_F(FusedScan, CountUnderAnIndexCountsAcrossLeafBoundaries) {
  // 20000 rows, g = id % 50 and NULL in every 97th row: each g value's
  // entries span leaves, and each range starts and ends inside one.
  run("CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER)");
  run("CREATE INDEX w_g ON w (g)");
  constexpr int kRows = 20000;
  // A model of the table: live[id] says whether the row should still exist. Ids start at 1, so
  // slot 0 is unused. Every DELETE below needs the matching update here, or the expected counts
  // drift from the table.
  std::vector<bool> live(kRows + 1, true);
  // Twenty statements of 1000 rows each, so that no single INSERT text grows to the full 20000
  // rows.
  for (int from = 1; from <= kRows; from += 1000) {
    std::string sql = "INSERT INTO w VALUES ";
    for (int id = from; id < from + 1000; ++id) {
      sql += (id == from ? "(" : ", (") + std::to_string(id) + ", " +
             (id % 97 == 0 ? std::string("NULL") : std::to_string(id % 50)) + ")";
    }
    run(sql);
  }
  // The same condition twice, as SQL text and as a predicate. The two must agree. The predicate
  // takes a plain int because it is called just for rows whose g is not NULL.
  struct Range {
    const char* where;
    bool (*keeps)(int g);
  };
  // Besides ordinary ranges these take in the whole set of non-NULL values, ranges that match
  // nothing above and below the stored values, and the two outermost values 0 and 49.
  const Range ranges[] = {
      {"g = 7", [](int g) { return g == 7; }},
      {"g > 5", [](int g) { return g > 5; }},
      {"g <= 9", [](int g) { return g <= 9; }},
      {"g >= 10 AND g < 40", [](int g) { return g >= 10 && g < 40; }},
      {"g BETWEEN 0 AND 49", [](int) { return true; }},
      {"g > 49", [](int) { return false; }},
      {"g < 0", [](int) { return false; }},
      {"g = 100", [](int) { return false; }},
      {"g >= 49", [](int g) { return g >= 49; }},
      {"g < 1", [](int g) { return g < 1; }},
  };
  auto expect_counts = [&](const std::string& label) {
    for (const Range& r : ranges) {
      std::uint64_t want = 0;
      // The tests short-circuit, so a deleted row or one with a NULL g adds 0 without reaching the
      // predicate. For g = 7 in the full table, 400 ids have that remainder, but 3007, 7857, 12707
      // and 17557 are multiples of 97 and hold NULL, which leaves 396.
      for (int id = 1; id <= kRows; ++id) want += live[id] && id % 97 != 0 && r.keeps(id % 50);
      // The label goes into the SQL as a trailing comment, so each phase sends a different
      // statement text, and a failure message tells which phase it came from.
      const std::string sql = "SELECT COUNT(*) FROM w WHERE " + std::string(r.where) + " -- " + label;
      EXPECT_EQ(rows(sql), std::to_string(want)) << sql;
    }
  };
  expect_counts("full");
  // Deleted entries in the middle of the ranges, committed and then
  // uncommitted inside BEGIN.
  run("DELETE FROM w WHERE id BETWEEN 4001 AND 11000 OR id % 7 = 0");
  // Repeats the DELETE's condition on the model. Rows removed by either half of the OR drop out,
  // and rows already gone stay gone.
  for (int id = 1; id <= kRows; ++id) live[id] = live[id] && !(id >= 4001 && id <= 11000) && id % 7 != 0;
  expect_counts("deleted");
  run("BEGIN");
  run("DELETE FROM w WHERE id % 3 = 0");
  for (int id = 1; id <= kRows; ++id) live[id] = live[id] && id % 3 != 0;
  expect_counts("uncommitted");
  // The model is not wound back with the transaction: live still lacks the multiples of 3. A
  // further expect_counts after this point would need it rebuilt.
  run("ROLLBACK");
}

TEST_F(FusedScan, GroupByOrdersTheNullGroupAsTheGeneralRoadDoes) {
  // The two new rows bring groups 3 and 5 up to two rows each, level with the NULL group. ORDER BY
  // COUNT(*) DESC then has ties, and the expected order keeps tied groups in ascending g with NULL
  // first.
  run("INSERT INTO t VALUES (8, 3, 1, 1, 'h'), (9, 5, 1, 1, 'i')");
  expect_rows({
      {"SELECT g, COUNT(*) FROM t GROUP BY g", "NULL|2, 3|2, 5|2, 6|1, 9|1, 10|1"},
      {"SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY g DESC", "10|1, 9|1, 6|1, 5|2, 3|2, NULL|2"},
      {"SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY COUNT(*) DESC", "NULL|2, 3|2, 5|2, 6|1, 9|1, 10|1"},
      {"SELECT g, COUNT(*), SUM(v) FROM t GROUP BY g ORDER BY 5", "invalid value: ORDER BY position 5 out of range"},
      {"SELECT g, MAX(s) FROM t WHERE v > 2 GROUP BY g", "NULL|g, 5|c, 10|f"},
  });
}

TEST_F(FusedScan, TopkStopsInKeyOrderAndKeepsTheGeneralOrder) {
  run("CREATE TABLE many (id INTEGER PRIMARY KEY, v INTEGER)");
  std::string insert = "INSERT INTO many VALUES ";
  // v is the id modulo 7, so each sort value is shared by 14 or 15 rows and a small LIMIT cuts
  // through a run of ties. The rows with v = 0 are 7, 14, 21 and so on, which makes 42 and 49 the
  // sixth and seventh.
  for (int i = 1; i <= 100; ++i) insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 7) + ")";
  run(insert);
  EXPECT_EQ(scanned("SELECT id FROM many ORDER BY id LIMIT 10"), "10");
  // Descending on the key: walked backward, it stops as the ascending one does.
  EXPECT_EQ(scanned("SELECT id FROM many ORDER BY id DESC LIMIT 10"), "10");
  // v has no index, so the last row read could still belong to the top ten, and the scan has to
  // see all 100 rows.
  EXPECT_EQ(scanned("SELECT id FROM many ORDER BY v DESC LIMIT 10"), "100");
  EXPECT_EQ(scanned("SELECT id FROM many ORDER BY v LIMIT 0"), "0");
  // An empty result still has to describe its columns, with the alias w in place of v.
  EXPECT_EQ(columns("SELECT id, v AS w FROM many ORDER BY v LIMIT 0"), "id,w");
  // NULL sorts lowest by default: first when ascending, last when descending, unless NULLS FIRST
  // or NULLS LAST says otherwise. The largest possible LIMIT returns just the four matching rows,
  // so the limit cannot serve as a size to reserve or be added to without care.
  expect_rows({
      {"SELECT id FROM many ORDER BY id LIMIT 3", "1, 2, 3"},
      // Ties at the cut-off: the rows met first in key order stay.
      {"SELECT id, v FROM many ORDER BY v LIMIT 2 OFFSET 5", "42|0, 49|0"},
      {"SELECT id, v FROM many ORDER BY v DESC LIMIT 3", "6|6, 13|6, 20|6"},
      {"SELECT id, v FROM t ORDER BY v LIMIT 2", "2|NULL, 4|1"},
      {"SELECT id, v FROM t ORDER BY v DESC LIMIT 2", "3|7, 1|5"},
      {"SELECT id, v FROM t ORDER BY v NULLS LAST LIMIT 2", "4|1, 5|2"},
      {"SELECT id, v FROM t ORDER BY v DESC NULLS FIRST LIMIT 2", "2|NULL, 3|7"},
      {"SELECT id FROM t WHERE v > 2 ORDER BY v LIMIT 9223372036854775807", "6, 7, 1, 3"},
      // Several sort columns: later ones break the ties of earlier ones.
      {"SELECT id, v FROM many ORDER BY v DESC, id DESC LIMIT 3", "97|6, 90|6, 83|6"},
      {"SELECT id, v FROM many ORDER BY v, id DESC LIMIT 2 OFFSET 1", "91|0, 84|0"},
  });
}

TEST_F(FusedScan, DistinctColumns) {
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER, s TEXT COLLATE NOCASE)");
  // Under NOCASE 'A' and 'a' are one value, as are 'b' and 'B', and the spelling met first is the
  // one returned. Rows 2 and 5 agree in both columns, so the pair (a, 2) comes out once.
  run("INSERT INTO d VALUES (1, 1, 'A'), (2, 2, 'a'), (3, 1, 'b'), (4, 3, 'B'), (5, 2, 'a')");
  expect_rows({
      {"SELECT DISTINCT a FROM d", "1, 2, 3"},
      {"SELECT DISTINCT a FROM d LIMIT 2 OFFSET 1", "2, 3"},
      {"SELECT DISTINCT s FROM d", "A, b"},
      {"SELECT DISTINCT s, a FROM d", "A|1, a|2, b|1, B|3"},
  });
}

TEST_F(FusedScan, DistinctOverAnIndexSeeksOncePerValueInFirstSeenOrder) {
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  // The lowest id for each value of a is 1 for 2, 2 for NULL, 4 for 1 and 5 for 3. Sorted by that
  // id the values read 2, NULL, 1, 3, while the index on a would yield them in value order.
  run("INSERT INTO d VALUES (1, 2, 1), (2, NULL, 1), (3, 2, 2), (4, 1, 1), (5, 3, 1), (6, 1, 3), (7, NULL, 5)");
  run("CREATE INDEX d_a ON d (a)");
  // Not the distinct columns exactly: never chosen.
  run("CREATE UNIQUE INDEX d_ba ON d (b, a, id)");
  // Holds exactly the columns of DISTINCT b, a, though in the other order. Each pair occurs once,
  // so that query returns all seven rows.
  run("CREATE UNIQUE INDEX d_ab ON d (a, b)");
  expect_rows({
      // The rows in the order a walk over the table first meets them, not
      // in index order.
      {"SELECT DISTINCT a FROM d", "2, NULL, 1, 3"},
      {"SELECT DISTINCT a FROM d LIMIT 2 OFFSET 1", "NULL, 1"},
      // The unique index on (a, b): NULL-holding keys carry the primary key
      // in the key, the others in the value.
      {"SELECT DISTINCT b, a FROM d", "1|2, 1|NULL, 2|2, 1|1, 1|3, 3|1, 5|NULL"},
      {"SELECT DISTINCT a, a FROM d LIMIT 1", "2|2"},
  });
  // One entry read per distinct value.
  EXPECT_EQ(scanned("SELECT DISTINCT a FROM d"), "4");
  run("BEGIN");
  // Id 0 now comes before every other row and brings 3 to the front. With id 1 gone, the value 2
  // is first met at id 3, behind the NULL of id 2, hence 3, NULL, 2, 1.
  run("INSERT INTO d VALUES (0, 3, 9)");
  run("DELETE FROM d WHERE id = 1");
  EXPECT_EQ(rows("SELECT DISTINCT a FROM d"), "3, NULL, 2, 1");
  run("ROLLBACK");
}

TEST_F(FusedScan, RowsStoredBeforeAddColumnReadItsDefault) {
  run("ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 7");
  run("ALTER TABLE t ADD COLUMN n INTEGER");
  // The one row that stores values of its own for both new columns. The seven older ones read d as
  // 7 and n as NULL, so SUM(d) is 7 * 7 + 2 = 51 and COUNT(n) is 1.
  run("INSERT INTO t (id, g, v, x, s, d, n) VALUES (8, 1, 1, 1, 'h', 2, 3)");
  expect_rows({
      {"SELECT SUM(d), COUNT(n), MIN(d) FROM t", "51|1|2"},
      {"SELECT d, COUNT(*) FROM t GROUP BY d", "2|1, 7|7"},
      {"SELECT n, COUNT(*) FROM t GROUP BY n", "NULL|7, 3|1"},
      {"SELECT id, d FROM t ORDER BY d LIMIT 2", "8|2, 1|7"},
      {"SELECT DISTINCT d FROM t", "7, 2"},
      {"SELECT COUNT(*) FROM t WHERE d = 7", "7"},
  });
}

TEST_F(FusedScan, InsideBeginShapesSeeUncommittedRows) {
  run("BEGIN");
  run("INSERT INTO t VALUES (8, 3, 100, 100, 'z')");
  // Row 1 takes its x of 1 and one NULL g with it, while row 8 adds x = 100 and a second g = 3.
  // The sum of x goes from 28 to 127, and the row count stays at seven.
  run("DELETE FROM t WHERE id = 1");
  expect_rows({
      {"SELECT COUNT(x), SUM(x) FROM t", "7|127"},
      {"SELECT g, COUNT(*) FROM t GROUP BY g", "NULL|1, 3|2, 5|1, 6|1, 9|1, 10|1"},
      {"SELECT id FROM t ORDER BY v DESC LIMIT 1", "8"},
      {"SELECT DISTINCT g FROM t LIMIT 2", "3, 5"},
      {"SELECT COUNT(*) FROM t WHERE g = 3", "2"},
  });
  run("ROLLBACK");
}

TEST_F(FusedScan, TrippedTokenCancelsEveryShape) {
  auto token = std::make_shared<CancelToken>();
  // Tripped before any statement runs, so the outcome does not depend on timing. With seven rows
  // in the table, a shape that looked at the token only after a large batch of rows would finish
  // and fail this test.
  token->trip();
  db_->set_cancel_token(token);
  for (const char* sql : {
           "SELECT COUNT(x), SUM(x) FROM t",
           "SELECT COUNT(*) FROM t WHERE g > 5",
           "SELECT SUM(x) FROM t WHERE v > 1",
           "SELECT g, COUNT(*) FROM t GROUP BY g",
           "SELECT * FROM t ORDER BY v LIMIT 3",
           "SELECT * FROM t ORDER BY id LIMIT 3",
           "SELECT DISTINCT g FROM t",
       }) {
    EXPECT_EQ(rows(sql), "storage error: the operation was cancelled") << sql;
  }
  // A tripped token stays tripped, so it has to be taken off the database before anything else
  // runs there.
  db_->set_cancel_token(nullptr);
}

TEST_F(FusedScan, CancelDuringTheParallelFoldEndsCancelled) {
  // Wide rows: hundreds of leaf pages, folded in parallel chunks.
  run("CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)");
  for (int first = 0; first < 14000; first += 500) {
    std::string sql = "INSERT INTO big VALUES ";
    for (int i = first; i < first + 500; ++i) {
      sql += (i > first ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 97) + ", '" +
             std::string(150, 'p') + "')";
    }
    run(sql);
  }
  {
    // The block ends this read before the timed statements begin; it serves only to count the
    // leaves.
    auto read = db_->txn_manager().begin_read();
    auto leaves = read->leaf_pages("big");
    ASSERT_TRUE(leaves);
    // Guards the premise of the test: with fewer leaves the fold might not be split, and the loop
    // below would pass without having tested a parallel run.
    ASSERT_GE(leaves->size(), 256u);
  }
  const char* sql = "SELECT COUNT(v), SUM(v), MIN(v), MAX(v) FROM big";
  // The full answer is taken while no token is installed, so it can serve as the reference for
  // runs that finish before the trip.
  const std::string whole = rows(sql);
  const std::string cancelled = "storage error: the operation was cancelled";
  // Eight slots let the fold run on up to eight threads when workers are available.
  tbb::task_arena arena(8);
  // The delays aim the trip before, inside and after the fold. Where it really lands depends on
  // the machine, so either outcome is accepted. Each round needs a new token because the last one
  // is already tripped.
  for (int delay_us : {0, 100, 300, 1000, 3000}) {
    auto token = std::make_shared<CancelToken>();
    db_->set_cancel_token(token);
    std::thread tripper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      token->trip();
    });
    std::string outcome;
    arena.execute([&] { outcome = rows(sql); });
    // The thread uses token and delay_us by reference, so it must end before the round does.
    // Joining also guarantees that the token has been tripped before the statement is run again.
    tripper.join();
    // Cancelled wherever the trip lands, or done before it: never a part.
    EXPECT_TRUE(outcome == whole || outcome == cancelled) << outcome;
    // By now the trip has surely happened, so this run has one permitted result, whichever way the
    // timed one went.
    EXPECT_EQ(rows(sql), cancelled);
  }
  db_->set_cancel_token(nullptr);
}

}  // namespace
}  // namespace orvanta::sql::session::test
