// Window functions through a connection: ranking, offsets, frames, windowed
// aggregates, naming, grouped window queries, and the errors of planning and
// computing. Expected rows agree with PostgreSQL 15 where the dialects agree;
// the cases where this engine answers differently say so.
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Each test sends SQL through the helpers inherited from SqlE2e and compares the answer as one
// string: columns joined by "|", rows by ", ", and a failure shown as its message, so good and
// failing queries can share a table of cases. GoogleTest builds a new fixture object for each
// test, so the constructor's three tables are set up before the test body runs. Tests that need
// other data create their own tables first and query afterwards. Row order is part of what is
// compared, also where a query has no outer ORDER BY.
class WindowE2e : public SqlE2e {
 protected:
  WindowE2e() {
    // The ties in k carry the peer cases: ids 2 and 3 in w, ids 1 and 2 in kx. The x values add up
    // to 100 in w and 10 in kx, and many expected rows below depend on those totals. Table e has
    // the same columns as w but stays empty, so one query text can run over rows and over none.
    run("CREATE TABLE w (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER);"
        "INSERT INTO w VALUES (1, 10, 10), (2, 20, 20), (3, 20, 30), (4, 30, 40);"
        "CREATE TABLE kx (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER);"
        "INSERT INTO kx VALUES (1, 1, 1), (2, 1, 2), (3, 2, 3), (4, 3, 4);"
        "CREATE TABLE e (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)");
  }
};

// RANK leaves a gap after peers and DENSE_RANK does not: for k = 10, 20, 20, 30 they give 1, 2, 2,
// 4 and 1, 2, 2, 3. ROW_NUMBER still separates the two peers, in input order.
TEST_F(WindowE2e, ranking_numbers_peers_and_keeps_the_input_order) {
  // With more buckets than rows, as in NTILE(5) over three rows, each row gets its own bucket and
  // the last numbers stay unused. In the CASE query the row with a NULL argument takes no place in
  // the tiling: the three rows left split 2 and 1, giving 1, 1, 2.
  expect_rows({
      {"SELECT RANK() OVER (ORDER BY k), DENSE_RANK() OVER (ORDER BY k), ROW_NUMBER() OVER (ORDER BY k) FROM w",
       "1|1|1, 2|2|2, 2|2|3, 4|3|4"},
      // The window sorts row numbers, not the rows.
      {"SELECT id, ROW_NUMBER() OVER (ORDER BY k DESC) FROM w", "1|4, 2|2, 3|3, 4|1"},
      {"SELECT id, row_number() over () FROM w", "1|1, 2|2, 3|3, 4|4"},
      {"SELECT id, ROW_NUMBER() OVER (PARTITION BY k ORDER BY id DESC) FROM w", "1|1, 2|2, 3|1, 4|1"},
      {"SELECT NTILE(3) OVER (ORDER BY id), NTILE(5) OVER (ORDER BY id) FROM w WHERE id < 4", "1|1, 2|2, 3|3"},
      {"SELECT NTILE(NULL) OVER () FROM w", "NULL, NULL, NULL, NULL"},
      // The first non-NULL argument in window order sets the bucket count.
      {"SELECT NTILE(CASE WHEN id = 1 THEN NULL ELSE 2 END) OVER (ORDER BY id) FROM w", "NULL, 1, 1, 2"},
  });
  run("CREATE TABLE ten (id INTEGER PRIMARY KEY);"
      "INSERT INTO ten VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)");
  // Ten rows in four buckets make two per bucket with two left over; the first two buckets take
  // one extra row each, so the sizes are 3, 3, 2, 2.
  EXPECT_EQ(rows("SELECT NTILE(4) OVER (ORDER BY id) FROM ten"), "1, 1, 1, 2, 2, 2, 3, 3, 4, 4");
}

// A negative offset turns the direction round, so LAG(x, -1) equals LEAD(x), and offset 0 reads
// the current row. A NULL offset gives NULL and not the default, which is why LAG(x, NULL, 5)
// never shows 5.
TEST_F(WindowE2e, lag_and_lead_offsets_and_defaults) {
  // The default applies when the offset leaves the partition, not just the table. With PARTITION
  // BY k, id 2 opens the partition k = 20 and gets 2 * 100 = 200, while id 3 finds id 2 behind it
  // and gets 20.
  expect_rows({
      {"SELECT LAG(x) OVER (ORDER BY id), LAG(x, 0) OVER (ORDER BY id), LAG(x, -1) OVER (ORDER BY id), "
       "LEAD(x) OVER (ORDER BY id) FROM w",
       "NULL|10|20|20, 10|20|30|30, 20|30|40|40, 30|40|NULL|NULL"},
      {"SELECT LEAD(x, 2, 0) OVER (ORDER BY id), LAG(x, NULL, 5) OVER (ORDER BY id) FROM w",
       "30|NULL, 40|NULL, 0|NULL, 0|NULL"},
      // The default is evaluated for the current row.
      {"SELECT LAG(x, 1, id * 100) OVER (PARTITION BY k ORDER BY id) FROM w", "100, 200, 20, 400"},
      // No overflow for the largest offset (PostgreSQL takes no bigint offset).
      {"SELECT LAG(x, 9223372036854775807, -1) OVER () FROM w", "-1, -1, -1, -1"},
      // PostgreSQL casts '1'; here an offset must be an INTEGER.
      {"SELECT LAG(x, '1') OVER () FROM w", "type mismatch: expected INTEGER, got TEXT"},
      {"SELECT LEAD(x, 1.0) OVER () FROM w", "type mismatch: expected INTEGER, got REAL"},
  });
}

// With ORDER BY and no frame clause, the frame ends at the last peer of the current row. Ids 1 and
// 2 of kx share k = 1, so LAST_VALUE is 2 for both.
TEST_F(WindowE2e, first_and_last_value_read_the_frame) {
  // A frame need not hold its own row: for 2 FOLLOWING to 3 FOLLOWING, row 1 sees rows 3 and 4,
  // row 2 sees only row 4, and the last two see nothing. Over an empty frame FIRST_VALUE is NULL
  // but COUNT is 0.
  expect_rows({
      {"SELECT FIRST_VALUE(x) OVER (ORDER BY k), LAST_VALUE(x) OVER (ORDER BY k) FROM kx", "1|2, 1|2, 1|3, 1|4"},
      {"SELECT LAST_VALUE(x) OVER (ORDER BY k ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM kx",
       "4, 4, 4, 4"},
      {"SELECT FIRST_VALUE(x) OVER (ORDER BY k ROWS BETWEEN 2 FOLLOWING AND 3 FOLLOWING) FROM kx",
       "3, 4, NULL, NULL"},
      // Both bounds preceding, end before start: every frame is empty.
      {"SELECT FIRST_VALUE(x) OVER (ROWS BETWEEN 3 PRECEDING AND 5 PRECEDING), "
       "COUNT(x) OVER (ROWS BETWEEN 3 PRECEDING AND 5 PRECEDING) FROM kx",
       "NULL|0, NULL|0, NULL|0, NULL|0"},
  });
}

TEST_F(WindowE2e, windowed_aggregates_over_each_frame_shape) {
  // The values are out of order on purpose of the sliding cases: the largest, 5, comes first and
  // must drop out again. With 2 PRECEDING the fourth frame is {1, 4, 2}, so MAX has to fall from 5
  // to 4.
  run("CREATE TABLE s (id INTEGER PRIMARY KEY, v INTEGER);"
      "INSERT INTO s VALUES (1, 5), (2, 1), (3, 4), (4, 2), (5, 3)");
  // RANGE and ROWS differ on the tied rows: over x = 1, 2, 3 the default frame gives 3, 3, 6, but
  // ROWS 1 PRECEDING gives 1, 3, 5. The short form with a single bound ends at the current row,
  // and its offset may be a constant expression: 1 + 1 sums up to three rows, so the last total is
  // 2 + 3 + 4 = 9.
  expect_rows({
      // Peers share the running total.
      {"SELECT SUM(x) OVER (ORDER BY k) FROM kx WHERE id < 4", "3, 3, 6"},
      {"SELECT SUM(x) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM kx WHERE id < 4",
       "1, 3, 5"},
      {"SELECT SUM(x) OVER (ORDER BY id ROWS 1 + 1 PRECEDING) FROM kx", "1, 3, 6, 9"},
      {"SELECT SUM(x) OVER (ORDER BY k RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM kx WHERE id < 4",
       "6, 6, 3"},
      {"SELECT SUM(x) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) FROM kx",
       "NULL, 1, 3, 6"},
      {"SELECT SUM(x) OVER (), SUM(x) OVER (PARTITION BY k) FROM kx", "10|3, 10|3, 10|3, 10|4"},
      {"SELECT MAX(v) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM s", "5, 5, 5, 4, 4"},
      {"SELECT MIN(v) OVER (ORDER BY id ROWS BETWEEN 1 FOLLOWING AND 2 FOLLOWING) FROM s WHERE id < 4",
       "1, 4, NULL"},
      {"SELECT MIN(v) OVER (ORDER BY v RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING), "
       "MAX(v) OVER (ORDER BY v DESC) FROM s",
       "5|5, 1|5, 4|5, 2|5, 3|5"},
  });
}

TEST_F(WindowE2e, aggregate_results_nulls_types_and_overflow) {
  // Table n ends with a row of NULLs, which SUM, AVG and COUNT(x) skip but COUNT(*) counts: AVG is
  // 3 / 2 = 1.5. In big the first two rows add up to one more than the largest INTEGER, and the -5
  // brings the full total back to 9223372036854775803.
  run("CREATE TABLE n (id INTEGER PRIMARY KEY, x INTEGER, r REAL);"
      "INSERT INTO n VALUES (1, 1, 1.0), (2, 2, 2.5), (3, NULL, NULL);"
      "CREATE TABLE big (id INTEGER PRIMARY KEY, x INTEGER);"
      "INSERT INTO big VALUES (1, 9223372036854775807), (2, 1), (3, -5)");
  // Overflow is judged for each frame's result. In big, the two-row frame at id 2 holds the
  // largest INTEGER and 1, so that one frame fails the whole query. The sum's type follows the
  // frame too: over w with 1 PRECEDING, the frames {1.0}, {1.0, 2}, {2, 3} and {3, 4} give 1.0,
  // 3.0, 5 and 7.
  expect_rows({
      {"SELECT AVG(x) OVER (), COUNT(*) OVER (), COUNT(x) OVER () FROM n",
       "1.5|3|2, 1.5|3|2, 1.5|3|2"},
      {"SELECT SUM(x) OVER (), SUM(r) OVER () FROM n", "3|3.5, 3|3.5, 3|3.5"},
      {"SELECT SUM(CASE WHEN id = 2 THEN r ELSE x END) OVER () FROM n WHERE id < 3", "3.5, 3.5"},
      // Once the REAL has left the frame the sum is an INTEGER again.
      {"SELECT SUM(CASE WHEN id = 1 THEN 1.0 ELSE id END) OVER (ORDER BY id ROWS 1 PRECEDING) FROM w",
       "1.0, 3.0, 5, 7"},
      {"SELECT SUM(x) OVER (ROWS 0 PRECEDING), AVG(x) OVER (ROWS 0 PRECEDING) FROM n WHERE id = 3", "NULL|NULL"},
      // PostgreSQL sums in numeric; here a result past 64 bits is an error,
      // but totals only passed through on the way are not.
      {"SELECT SUM(x) OVER () FROM big WHERE id < 3", "integer overflow"},
      {"SELECT SUM(x) OVER () FROM big", "9223372036854775803, 9223372036854775803, "
       "9223372036854775803"},
      {"SELECT SUM(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM big", "integer overflow"},
      {"SELECT SUM(x) OVER (ORDER BY id DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM big",
       "9223372036854775803, -4, -5"},
      {"SELECT SUM('a') OVER () FROM n", "type mismatch: expected numeric, got TEXT"},
      {"SELECT COUNT('a') OVER () FROM n", "3, 3, 3"},
  });
}

// Every case runs over the filled w and the empty e and must give the same message, so none of
// these errors may depend on a row being read.
TEST_F(WindowE2e, planning_errors_show_even_without_rows) {
  for (const char* table : {"w", "e"}) {
    const std::string from = std::string(" FROM ") + table;
    // The queries stop before FROM because the loop appends the table. A new case may only use
    // columns that w and e share, or the two runs would fail differently. ROWS UNBOUNDED FOLLOWING
    // is refused because a single bound is the frame's start.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"SELECT SUM(x) OVER (ROWS BETWEEN 1 FOLLOWING AND CURRENT ROW)", "invalid value: invalid window frame bounds"},
        {"SELECT SUM(x) OVER (ROWS UNBOUNDED FOLLOWING)", "invalid value: invalid window frame bounds"},
        {"SELECT SUM(x) OVER (ROWS -1 PRECEDING)", "invalid value: ROWS frame offset must be a nonnegative integer"},
        {"SELECT SUM(x) OVER (ROWS 1.5 PRECEDING)", "invalid value: ROWS frame offset must be a nonnegative integer"},
        {"SELECT SUM(x) OVER (ROWS NULL PRECEDING)", "invalid value: ROWS frame offset must be a nonnegative integer"},
        {"SELECT SUM(x) OVER (ROWS k PRECEDING)",
         "invalid value: ROWS frame offset must not depend on rows or aggregates"},
        {"SELECT SUM(x) OVER (ROWS COUNT(*) PRECEDING)",
         "invalid value: ROWS frame offset must not depend on rows or aggregates"},
        {"SELECT ROW_NUMBER() OVER (ROWS BETWEEN x PRECEDING AND CURRENT ROW)",
         "invalid value: ROWS frame offset must not depend on rows or aggregates"},
        {"SELECT SUM(x) OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)",
         "unsupported: RANGE with numeric offset"},
        {"SELECT PERCENT_RANK() OVER ()", "unsupported: window function: PERCENT_RANK"},
        {"SELECT LAG(x, 1, 0, 5) OVER ()", "parse error: invalid number of arguments for LAG"},
        {"SELECT NTILE() OVER ()", "parse error: invalid number of arguments for NTILE"},
        {"SELECT ROW_NUMBER(x) OVER ()", "parse error: invalid number of arguments for ROW_NUMBER"},
        // Not a planning error, but a misspelt name fails over no rows too.
        {"SELECT SUM(nope) OVER ()", "column 'nope' not found"},
        {"SELECT ROW_NUMBER() OVER (PARTITION BY k ORDER BY nope)", "column 'nope' not found"},
    };
    for (const auto& [sql, expected] : cases) EXPECT_EQ(rows(sql + from), expected) << sql << from;
  }
  // A frame the function ignores is still checked, but RANGE offsets are
  // accepted there.
  EXPECT_EQ(rows("SELECT ROW_NUMBER() OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM w"),
            "1, 2, 3, 4");
}

// Unlike the planning errors, a missing ORDER BY for RANK or a bad NTILE argument is noticed only
// when a value is computed, so the same calls over e return no rows and no error. NTILE does not
// cast: 2.0 and '2' are refused, whereas NULL is accepted and yields NULL.
TEST_F(WindowE2e, computing_errors_need_rows) {
  // PostgreSQL ranks every row 1 without ORDER BY.
  expect_rows({
      {"SELECT RANK() OVER () FROM w", "window function 'RANK' requires ORDER BY"},
      {"SELECT DENSE_RANK() OVER (PARTITION BY k) FROM w", "window function 'DENSE_RANK' requires ORDER BY"},
      {"SELECT RANK() OVER () FROM e", ""},
      {"SELECT NTILE(0) OVER () FROM w", "invalid value: NTILE argument must be a positive integer"},
      {"SELECT NTILE(-1) OVER () FROM w", "invalid value: NTILE argument must be a positive integer"},
      {"SELECT NTILE(2.0) OVER () FROM w", "invalid value: NTILE argument must be a positive integer"},
      {"SELECT NTILE('2') OVER () FROM w", "invalid value: NTILE argument must be a positive integer"},
      {"SELECT NTILE(0) OVER () FROM e", ""},
  });
}

TEST_F(WindowE2e, output_names_and_the_steps_after_the_window) {
  // An unaliased call is named without its OVER clause, and COUNT(*) loses its star. The star item
  // expands to the table's columns even when there are no rows.
  const std::vector<SqlCase> names = {
      {"SELECT ROW_NUMBER() OVER (ORDER BY k) FROM w", "ROW_NUMBER()"},
      {"SELECT ROW_NUMBER() OVER (ORDER BY k) AS rn FROM w", "rn"},
      {"SELECT COUNT(*) OVER (), 1 + SUM(x) OVER () FROM w", "COUNT(),1 + SUM(x)"},
      {"SELECT *, ROW_NUMBER() OVER () FROM w", "id,k,x,ROW_NUMBER()"},
      {"SELECT *, ROW_NUMBER() OVER () FROM e", "id,k,x,ROW_NUMBER()"},
  };
  for (const SqlCase& c : names) EXPECT_EQ(columns(c.sql), c.expected) << c.sql;
  // WHERE runs before the window is computed; DISTINCT, ORDER BY, LIMIT and OFFSET run after it.
  // So LIMIT 2 still shows numbers 4 and 3 out of four rows. In the next query each row has 1 +
  // 100 = 101, id DESC breaks the tie, and OFFSET 1 skips id 4 to leave id 3.
  expect_rows({
      {"SELECT *, ROW_NUMBER() OVER () FROM w WHERE id > 2", "3|20|30|1, 4|30|40|2"},
      {"SELECT id, ROW_NUMBER() OVER (ORDER BY id) AS rn FROM w ORDER BY rn DESC LIMIT 2", "4|4, 3|3"},
      {"SELECT id, 1 + SUM(x) OVER () FROM w ORDER BY 2, id DESC LIMIT 1 OFFSET 1", "3|101"},
      {"SELECT DISTINCT k, COUNT(*) OVER (PARTITION BY k) FROM w", "10|1, 20|2, 30|1"},
      // Two equal calls are two columns.
      {"SELECT SUM(x) OVER (), SUM(x) OVER () FROM w WHERE id = 1", "10|10"},
  });
}

// Being in the select list is not enough: a call that is an operand of BETWEEN or IN is refused
// there with the same message as one in WHERE or ORDER BY.
TEST_F(WindowE2e, calls_outside_the_liftable_places_are_refused) {
  const char* refused = "unsupported: window functions are only allowed in SELECT columns";
  expect_rows({
      {"SELECT id FROM w WHERE ROW_NUMBER() OVER () > 1", refused},
      {"SELECT ROW_NUMBER() OVER () BETWEEN 1 AND 2 FROM w", refused},
      {"SELECT ROW_NUMBER() OVER () IN (1, 2) FROM w", refused},
      {"SELECT id FROM w ORDER BY ROW_NUMBER() OVER ()", refused},
      // Through CASE, COALESCE and function arguments the call is lifted.
      {"SELECT COALESCE(LAG(x) OVER (ORDER BY id), 0), ABS(-ROW_NUMBER() OVER ()) FROM w WHERE id < 3",
       "0|1, 10|2"},
  });
}

// The window works on the grouped rows. The sums are 11, 20 and 1 for groups 1, 2 and 3, so
// ranking them downwards gives 2, 1 and 3.
TEST_F(WindowE2e, grouped_window_queries_group_first) {
  run("CREATE TABLE g (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER);"
      "INSERT INTO g VALUES (1, 1, 5), (2, 1, 6), (3, 2, 20), (4, 3, 1)");
  // HAVING removes groups before numbering, and the outer ORDER BY only moves rows already
  // numbered, hence 3|3, 1|1, 2|2. An aggregate without GROUP BY makes one row even from the empty
  // e, so ROW_NUMBER is 1 beside a NULL sum. GROUP BY 1 names the first select column, here a
  // window call, and is refused.
  expect_rows({
      {"SELECT g, SUM(x), RANK() OVER (ORDER BY SUM(x) DESC) FROM g GROUP BY g ORDER BY g",
       "1|11|2, 2|20|1, 3|1|3"},
      {"SELECT SUM(x), ROW_NUMBER() OVER () FROM g", "32|1"},
      {"SELECT SUM(x), ROW_NUMBER() OVER () FROM e", "NULL|1"},
      {"SELECT g, ROW_NUMBER() OVER (ORDER BY g DESC) FROM g GROUP BY g HAVING COUNT(*) = 1", "2|2, 3|1"},
      {"SELECT g, SUM(SUM(x)) OVER (ORDER BY g) FROM g WHERE x > 1 GROUP BY g", "1|11, 2|31"},
      {"SELECT g, ROW_NUMBER() OVER () FROM g GROUP BY g ORDER BY SUM(x)", "3|3, 1|1, 2|2"},
      {"SELECT *, ROW_NUMBER() OVER () FROM g GROUP BY g", "unsupported: SELECT * with GROUP BY"},
      {"SELECT ROW_NUMBER() OVER (), g FROM g GROUP BY 1", "unsupported: window functions in GROUP BY"},
  });
  EXPECT_EQ(columns("SELECT g, SUM(x), RANK() OVER (ORDER BY SUM(x) DESC) FROM g GROUP BY g"),
            "g,SUM(x),RANK()");
}

TEST_F(WindowE2e, null_keys_and_nocase_keys_form_one_partition) {
  // Rows of one partition are not adjacent in the input, so the cases also show that results
  // return to their own rows: 'b' and 'B' are ids 1 and 6 with the sum 7, the NULLs are ids 4 and
  // 5 with the sum 9.
  run("CREATE TABLE c (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, v INTEGER);"
      "INSERT INTO c VALUES (1, 'b', 1), (2, 'A', 2), (3, 'a', 3), (4, NULL, 4), (5, NULL, 5), (6, 'B', 6)");
  // Because 'A' and 'a' tie under NOCASE, the window's order decides which spelling MIN returns:
  // 'A' in input order, 'a' with id DESC. COLLATE BINARY ends the tie, since 'a' sorts after 'A'
  // by byte value.
  expect_rows({
      {"SELECT id, SUM(v) OVER (PARTITION BY name), ROW_NUMBER() OVER (PARTITION BY name ORDER BY id) FROM c",
       "1|7|1, 2|5|1, 3|5|2, 4|9|1, 5|9|2, 6|7|2"},
      // 'a' and 'A' are peers and keep their input order; NULLs sort first.
      {"SELECT id, ROW_NUMBER() OVER (ORDER BY name), RANK() OVER (ORDER BY name) FROM c",
       "1|5|5, 2|3|3, 3|4|3, 4|1|1, 5|2|1, 6|6|5"},
      {"SELECT MIN(name) OVER (), MAX(name) OVER () FROM c WHERE id < 3", "A|b, A|b"},
      // Equal under NOCASE: the first met in window order wins.
      {"SELECT MIN(name) OVER (), MAX(name) OVER () FROM c WHERE id IN (2, 3)", "A|A, A|A"},
      {"SELECT MIN(name) OVER (ORDER BY id DESC ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) "
       "FROM c WHERE id IN (2, 3)",
       "a, a"},
      {"SELECT MAX(name COLLATE BINARY) OVER () FROM c WHERE id IN (2, 3)", "a, a"},
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
