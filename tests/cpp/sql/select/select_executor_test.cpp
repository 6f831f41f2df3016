// The SELECT executor end to end over stored tables: routes, output names,
// every access path against a naive decode-and-pipeline reading, the write
// transaction's own changes, and the refusals of features built elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "select_executor_test_util.h"
#include "sql/catalog/stored_row.h"
#include "sql/catalog/system_tables.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/select/named_relation_scan.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/table_row_count.h"

namespace orvanta::sql::select {
namespace {

using exec_test::ExecDb;
using exec_test::lines;
using exec_test::make_table;
using exec_test::parse_query;
using plan::test::D;
using plan::test::I;
using plan::test::R;
using plan::test::T;

// Runs SELECT statements through the read and write entry points over stored tables, and compares
// the rows with expected lines or with a plain second evaluation. Tests fill an ExecDb and call
// its read and write, or open a transaction themselves where visibility or cancellation matters.
// naive decodes the whole table and leaves the statement to the pipeline; check_against_naive sets
// that beside the executor for each pairing of WHERE and query shape. Parameters reach a query
// through cells installed by a guard, which must be alive while the query runs.
TableSchema people(bool indexed = true) {
  if (!indexed) return make_table("t", {{"id", I}, {"a", I}, {"b", T}, {"r", R}, {"d", D}}, {0});
  // Index columns are given by position: t_a covers column 1, a, and t_b covers column 2, b. t_b
  // is unique, so rows added under this schema need distinct b values.
  return make_table("t", {{"id", I}, {"a", I}, {"b", T}, {"r", R}, {"d", D}}, {0},
                    {{"t_a", {{1, Collation::Binary}}}, {"t_b", {{2, Collation::Binary}}, true}});
}

// Pads the day to two digits, so 3 gives 2024-01-03. The day must be 1 to 31, since the cast
// result is dereferenced directly.
Value date(int day) { return *Value::cast(Value::text("2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day)), D); }

// Builds ids 1 to n in order. mt19937 gives the same sequence for the same seed, so a failing data
// set can be produced again.
std::vector<Row> people_rows(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Row> rows;
  for (std::size_t i = 1; i <= n; ++i) {
    // One draw decides the odd cell of a row, so a row has at most one: 0 makes a NULL, 1 makes r
    // NULL, 2 makes d NULL, 3 makes r NaN and 4 makes it -0.0.
    const auto pick = rng() % 10;
    Row row;
    row.push_back(Value::integer(static_cast<std::int64_t>(i)));
    // Values run from 0 to 11. A NULL skips the second draw, so changing the order or number of
    // draws changes all later rows for a seed.
    row.push_back(pick == 0 ? Value() : Value::integer(static_cast<std::int64_t>(rng() % 12)));
    row.push_back(Value::text("k" + std::to_string(i)));  // unique index
    // NaN and -0.0 among the REAL values: the raw test must order them as
    // the evaluator does.
    const double real = pick == 3 ? std::nan("") : pick == 4 ? -0.0 : static_cast<double>(rng() % 40) / 8.0;
    // Other reals are eighths from 0 to 4.875, which a double holds exactly, so r = 3 can match 24
    // / 8.
    row.push_back(pick == 1 ? Value() : Value::real(real));
    row.push_back(pick == 2 ? Value() : date(static_cast<int>(1 + rng() % 28)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The naive reading: every stored row decoded, then the whole statement run
// by the pipeline (WHERE included).
QueryResult naive(ExecDb& db, const TableSchema& table, std::string_view sql) {
  auto txn = db.data.db.manager->begin_read();
  std::vector<Row> rows;
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  plan::ReadSource source(*txn);
  // The callback answers true for each row, so the walk is not cut short; a decoding error leaves
  // through ORV_TRY and shows up in walked.
  auto walked = source.walk_with(table.name, {}, [&](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
    rows.push_back(ORV_TRY(catalog::decode_table_row(table, k, v, ctx)));
    return true;
  });
  EXPECT_TRUE(walked);
  // input.select will point into q, so q must stay alive until the pipeline returns.
  const frontend::SelectQuery q = parse_query(sql);
  PipelineInput input;
  input.input_columns = table.columns;
  input.select = q.body.as_select();
  input.row_width = table.columns.size();
  auto r = run_select_pipeline(std::move(rows), input);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  // A failure is already recorded above; the empty result lets the caller carry on with its
  // comparison.
  return r ? std::move(*r) : QueryResult{};
}

TEST(SelectExecutor, select_without_from_gives_one_row) {
  ExecDb db;
  struct Case {
    const char* sql;
    std::vector<std::string> columns;
    std::vector<std::string> rows;
  };
  // There is exactly one row to filter, limit or skip, so a false WHERE, LIMIT 0 and OFFSET 1 each
  // leave none, and a negative LIMIT does the same. The column names are expected even when no row
  // is left.
  const std::vector<Case> cases = {
      {"SELECT 1", {"1"}, {"1"}},
      {"SELECT 1 AS one, 'x' || 'y'", {"one", "x || y"}, {"1|xy"}},
      {"SELECT 1 WHERE 1 = 0", {"1"}, {}},
      {"SELECT 2 LIMIT 0", {"2"}, {}},
      {"SELECT 2 LIMIT -1", {"2"}, {}},
      {"SELECT 2 OFFSET 1", {"2"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Form 0 takes the read route and form 1 the write route, and both must give the same names
    // and rows.
    for (int form = 0; form < 2; ++form) {
      auto r = form == 0 ? db.read(c.sql) : db.write(c.sql);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->columns, c.columns);
      EXPECT_EQ(lines(*r), c.rows);
    }
  }
}

TEST(SelectExecutor, output_names_are_aliases_or_expression_text) {
  ExecDb db;
  db.add(make_table("t", {{"a", I}}, {0}), {{Value::integer(4)}});
  auto r = db.read("SELECT a + 1, 'x', CAST(a AS TEXT), -a FROM t");
  ASSERT_TRUE(r) << r.error().message();
  // Literals render as their display text; casts and unary minus have no
  // rendering of their own.
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a + 1", "x", "?", "?"}));
  EXPECT_EQ(lines(*r), (std::vector<std::string>{"5|x|4|-4"}));
  // The reference's qualifier is folded; the output name keeps it as written
  // (the column part is an identifier, folded like any other).
  r = db.read("SELECT T.a, t.A, T.a + 1 FROM t");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->columns, (std::vector<std::string>{"T.a", "t.a", "T.a + 1"}));
  // A quoted alias keeps its capital letter, and the star expands to the bare column name without
  // a qualifier.
  r = db.read("SELECT T.a AS \"A\", * FROM t");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->columns, (std::vector<std::string>{"A", "a"}));
}

// Every statement, read and written, against the naive reading; without
// ORDER BY the rows are compared as sets.
void check_against_naive(const TableSchema& t, const std::vector<Row>& rows, const std::vector<std::string>& wheres,
                         const std::vector<std::string>& shapes) {
  // One database serves all the pairings, which works because the statements only read.
  ExecDb db;
  db.add(t, rows);
  for (const std::string& where : wheres) {
    for (const std::string& shape : shapes) {
      std::string sql = shape;
      // Each shape needs a {} marker: without one, find returns npos and replace throws
      // out_of_range.
      sql.replace(sql.find("{}"), 2, where);
      SCOPED_TRACE(sql);
      const QueryResult expected = naive(db, t, sql);
      // An index walk may return rows in another order than a key walk, so unordered results are
      // sorted first. Sorting keeps duplicates, so a row returned twice still fails the
      // comparison.
      auto sorted = [&](std::vector<std::string> v) {
        if (shape.find("ORDER BY") == std::string::npos) std::sort(v.begin(), v.end());
        return v;
      };
      auto read = db.read(sql);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->columns, expected.columns);
      EXPECT_EQ(sorted(lines(*read)), sorted(lines(expected)));
      auto write = db.write(sql);
      ASSERT_TRUE(write) << write.error().message();
      EXPECT_EQ(sorted(lines(*write)), sorted(lines(expected)));
    }
  }
}

// Each WHERE picks another route: key lookup, key range, index walks, the
// raw-entry predicate walk, or the evaluator over a full scan.
TEST(SelectExecutor, every_access_path_matches_the_naive_reading) {
  // Ids run from 1 to 400 and a from 0 to 11 or NULL. So id = 9999 finds nothing, a >= 11 meets
  // only the top value, a = 2.5 can match no integer and a = NULL selects no row. b is ordered as
  // text: b < 'k2' takes k1, k10 to k19 and k100 to k199, and 'k5' sorts after 'k400'.
  const std::vector<std::string> wheres = {
      "id = 17", "id = 9999", "17 = id", "id > 50 AND id <= 80", "id BETWEEN 10 AND 20",
      "id NOT BETWEEN 3 AND 390", "a = 3", "a > 5", "3 < a", "a >= 11", "a + 1 > 5", "a - 2 = 1",
      "10 < a + 1", "a <> 4", "a = 2.0", "a = 2.5", "a IS NULL", "a = NULL", "a NOT BETWEEN 2 AND 7",
      "b = 'k33'", "b >= 'k5'", "b < 'k2'", "r < 2.5", "r = 3", "r BETWEEN 1 AND 2", "r > 4", "r = 0", "r <> 0",
      "r NOT BETWEEN 0 AND 3", "d = '2024-01-03'", "d > '2024-01-20'", "d BETWEEN '2024-01-05' AND '2024-01-07'",
      "a = 3 AND b = 'k40'", "a IN (1, 2, 3)", "b LIKE 'k1%'", "a > 3 OR r < 1", "a", "1", "0"};
  // Each ordered shape ends on a unique value, the id or the group's own a, so ties are settled.
  // Otherwise LIMIT could rightly keep different rows on different routes.
  const std::vector<std::string> shapes = {
      "SELECT * FROM t WHERE {}",
      "SELECT id, a + 1, b FROM t WHERE {} ORDER BY a DESC, id",
      "SELECT b, d FROM t WHERE {} ORDER BY id LIMIT 5 OFFSET 2",
      "SELECT * FROM t WHERE {} ORDER BY id LIMIT 3",
      "SELECT a, COUNT(*), MAX(b) FROM t WHERE {} GROUP BY a ORDER BY a",
  };
  // Both schemas get the same rows, so a mismatch in only one of the two runs points at the index
  // routes.
  const std::vector<Row> rows = people_rows(400, 7);
  {
    // The braces end this trace before the second run, which would otherwise carry both labels.
    SCOPED_TRACE("with indexes");
    check_against_naive(people(true), rows, wheres, shapes);
  }
  SCOPED_TRACE("without indexes");
  check_against_naive(people(false), rows, wheres, shapes);
}

// A two-column key: prefix walks and lookups of the whole key.
TEST(SelectExecutor, composite_key_paths_match_the_naive_reading) {
  const TableSchema t = make_table("t", {{"g", I}, {"id", I}, {"v", T}}, {0, 1});
  std::vector<Row> rows;
  // 6 values of g by 30 of id make 180 rows, stored in key order. g = 9 is then a prefix without
  // rows.
  for (std::int64_t g = 0; g < 6; ++g) {
    for (std::int64_t id = 0; id < 30; ++id) {
      // v repeats within and across groups: g 2 with id 3 gives 17 % 11, so v6.
      rows.push_back({Value::integer(g), Value::integer(id), Value::text("v" + std::to_string((g * 7 + id) % 11))});
    }
  }
  // id = 4 AND g = 5 names the whole key in reverse order. id = 4 alone leaves out the leading key
  // column, so it fixes no key prefix.
  check_against_naive(t, rows,
                      {"g = 3", "g = 3 AND id = 4", "id = 4 AND g = 5", "g = 3 AND id > 25", "g = 9", "g > 4",
                       "id = 4", "v = 'v3'", "g = 2 AND v <> 'v1'"},
                      {"SELECT * FROM t WHERE {}", "SELECT v, id FROM t WHERE {} ORDER BY g DESC, id LIMIT 4",
                       "SELECT g, COUNT(*) FROM t WHERE {} GROUP BY g ORDER BY g"});
}

TEST(SelectExecutor, parameters_reach_the_key_lookup_and_the_predicate_walk) {
  ExecDb db;
  const TableSchema t = people();
  db.add(t, people_rows(50, 3));
  const std::vector<Value> params = {Value::integer(12), Value::integer(5)};
  eval::StatementCells cells;
  cells.params = params;
  // $1 and $2 are read from the installed cells, so the guard has to cover both queries.
  auto guard = eval::StatementCellsGuard::install(cells);
  ASSERT_TRUE(guard);
  auto by_key = db.read("SELECT id FROM t WHERE id = $1");
  ASSERT_TRUE(by_key) << by_key.error().message();
  EXPECT_EQ(lines(*by_key), (std::vector<std::string>{"12"}));
  // $2 is 5, so the first matching ids are 6 and 7. The column stands on the right, which also
  // checks that the comparison is turned round.
  auto by_value = db.write("SELECT id FROM t WHERE $2 < id ORDER BY id LIMIT 2");
  ASSERT_TRUE(by_value) << by_value.error().message();
  EXPECT_EQ(lines(*by_value), (std::vector<std::string>{"6", "7"}));
}

TEST(SelectExecutor, a_caller_s_own_parameters_are_installed_for_the_query_only) {
  ExecDb db;
  db.add(make_table("t", {{"x", I}}, {0}), {{Value::integer(1)}, {Value::integer(2)}, {Value::integer(3)}});
  const std::vector<Value> outer = {Value::integer(1)};
  eval::StatementCells cells;
  cells.params = outer;
  // The clock is set to a known value so that the test can tell whether it survives the calls
  // below.
  cells.clock = 1'700'000'000'000'000;
  auto guard = eval::StatementCellsGuard::install(cells);
  ASSERT_TRUE(guard);
  auto writer = db.data.db.writer();
  const std::vector<Value> own = {Value::integer(3)};
  // own makes $1 equal to 3 for this query, while the installed cells still say 1.
  auto r = run_write_query_with_params(*writer, db.catalog, parse_query("SELECT x FROM t WHERE x = $1"), own);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines(*r), (std::vector<std::string>{"3"}));
  // After the call the outer parameter and the clock must both be visible again, not the query's
  // own.
  EXPECT_EQ(eval::statement_params().size(), 1u);
  EXPECT_EQ(eval::statement_params()[0].as_integer(), 1);
  EXPECT_EQ(eval::statement_clock(), std::optional<std::int64_t>(1'700'000'000'000'000));
  // An empty list installs nothing in place of the outer parameters, so $1 is 1 again.
  r = run_write_query_with_params(*writer, db.catalog, parse_query("SELECT x FROM t WHERE x = $1"), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines(*r), (std::vector<std::string>{"1"}));
}

TEST(SelectExecutor, write_transaction_sees_its_own_uncommitted_rows) {
  ExecDb db;
  const TableSchema t = people();
  db.add(t, people_rows(3, 1));
  // Opened before the inserts, so this reader stands for the state with only the three committed
  // rows.
  auto before = db.data.db.manager->begin_read();
  auto writer = db.data.db.writer();
  db.data.insert(*writer, t, {{Value::integer(10), Value::integer(1), Value::text("n10"), Value(), Value()},
                              {Value::integer(11), Value::integer(1), Value::text("n11"), Value(), Value()}});
  // The statements ask for the rows by count, by a with id, by the unique b and without a filter,
  // so the pending rows have to appear whichever way the table is read.
  for (const char* sql : {"SELECT COUNT(*) FROM t", "SELECT id FROM t WHERE a = 1 AND id >= 10",
                          "SELECT id FROM t WHERE b = 'n11'", "SELECT id FROM t"}) {
    SCOPED_TRACE(sql);
    auto in_writer = db.write(*writer, sql);
    auto outside = run_read_query(*before, db.catalog, parse_query(sql));
    ASSERT_TRUE(in_writer) << in_writer.error().message();
    ASSERT_TRUE(outside) << outside.error().message();
    const auto seen = lines(*in_writer);
    const auto unseen = lines(*outside);
    // A count returns one number, so it is compared whole: 3 committed rows plus 2 pending ones
    // give 5. The other statements are searched for id 11, one of the pending rows.
    if (std::string(sql).starts_with("SELECT COUNT")) {
      EXPECT_EQ(seen, (std::vector<std::string>{"5"}));
      EXPECT_EQ(unseen, (std::vector<std::string>{"3"}));
    } else {
      EXPECT_NE(std::find(seen.begin(), seen.end(), "11"), seen.end());
      EXPECT_EQ(std::find(unseen.begin(), unseen.end(), "11"), unseen.end());
    }
  }
  // The commit takes over writer, so the checks after it run in new transactions and see the two
  // rows as committed.
  plan::test::commit_ok(std::move(writer));
  auto after = db.read("SELECT id FROM t WHERE b = 'n11'");
  ASSERT_TRUE(after);
  EXPECT_EQ(lines(*after), (std::vector<std::string>{"11"}));
  auto later_writer = db.write("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(later_writer);
  EXPECT_EQ(later_writer->columns, (std::vector<std::string>{"n"}));
  EXPECT_EQ(lines(*later_writer), (std::vector<std::string>{"5"}));
}

TEST(SelectExecutor, write_transaction_does_not_see_its_own_uncommitted_deletes) {
  ExecDb db;
  const TableSchema t = make_table("t", {{"id", I}, {"v", I}}, {0});
  db.add(t, {{Value::integer(1), Value::integer(10)}, {Value::integer(2), Value::integer(20)}, {Value::integer(3), Value::integer(30)}});
  auto writer = db.data.db.writer();
  KeyBuffer key;
  // Only the primary-key column goes into the key, so v can be left NULL.
  catalog::encode_row_key(t.primary_key, Row{Value::integer(2), Value()}, key);
  // The table has no indexes, so removing this one entry is the whole delete.
  ASSERT_TRUE(writer->table_delete("t", Bytes(key.begin(), key.end())));
  // The last clause is true for each id, so a deleted row that was still being read would show up
  // in the result.
  for (const char* sql : {"SELECT id FROM t ORDER BY id", "SELECT id FROM t WHERE v >= 10 ORDER BY id",
                          "SELECT id FROM t WHERE id = 2 OR id <> 2 ORDER BY id"}) {
    SCOPED_TRACE(sql);
    auto r = db.write(*writer, sql);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(lines(*r), (std::vector<std::string>{"1", "3"}));
  }
  // A lookup of the exact key has to miss too, not only the walks above.
  auto lookup = db.write(*writer, "SELECT * FROM t WHERE id = 2");
  ASSERT_TRUE(lookup);
  EXPECT_TRUE(lookup->rows.empty());
  // The count must take the pending delete into account: 2 inside the writer, while a separate
  // reader still counts 3.
  auto counted = db.write(*writer, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(counted);
  EXPECT_EQ(lines(*counted), (std::vector<std::string>{"2"}));
  auto reader = db.read("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(reader);
  EXPECT_EQ(lines(*reader), (std::vector<std::string>{"3"}));
}

TEST(SelectExecutor, derived_tables_and_a_folded_with_item_read_the_table) {
  ExecDb db;
  const TableSchema t = people();
  db.add(t, people_rows(60, 5));
  struct Case {
    const char* sql;
    const char* same_as;
  };
  // Each nested query is paired with a flat one that must give the same rows in the same order.
  // The flat side runs through the same executor, so this shows that nesting changes nothing, not
  // that the flat answer is right. The third case sorts by id, which the outer list does not
  // return.
  const std::vector<Case> cases = {
      {"SELECT x FROM (SELECT id AS x FROM t WHERE id < 9) s WHERE x > 3 ORDER BY x",
       "SELECT id FROM t WHERE id < 9 AND id > 3 ORDER BY id"},
      {"SELECT s.b FROM (SELECT * FROM t) AS s WHERE s.id = 4", "SELECT b FROM t WHERE id = 4"},
      {"WITH c AS (SELECT id, a FROM t WHERE a > 2) SELECT a FROM c WHERE id < 30 ORDER BY id",
       "SELECT a FROM t WHERE a > 2 AND id < 30 ORDER BY id"},
      {"WITH c AS (SELECT * FROM t) SELECT c.id FROM c WHERE c.b = 'k7'", "SELECT id FROM t WHERE b = 'k7'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = db.read(c.sql);
    auto want = db.read(c.same_as);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(lines(*got), lines(*want));
    auto in_writer = db.write(c.sql);
    ASSERT_TRUE(in_writer) << in_writer.error().message();
    EXPECT_EQ(lines(*in_writer), lines(*want));
  }
}

TEST(SelectExecutor, set_operations_and_grouping_over_relations) {
  ExecDb db;
  // x holds 1, 2, 3 and y holds 2, 2, 5. UNION therefore keeps a single 2, UNION ALL keeps both
  // from y and adds the 3, EXCEPT leaves 1 and 3, and INTERSECT leaves 2.
  db.add(make_table("t", {{"x", I}, {"y", I}}, {0}),
         {{Value::integer(1), Value::integer(2)}, {Value::integer(2), Value::integer(2)}, {Value::integer(3), Value::integer(5)}});
  struct Case {
    const char* sql;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"SELECT x FROM t UNION SELECT y FROM t ORDER BY 1", {"1", "2", "3", "5"}},
      {"SELECT y FROM t UNION ALL SELECT x FROM t WHERE x > 2 ORDER BY 1", {"2", "2", "3", "5"}},
      {"SELECT x FROM t EXCEPT SELECT y FROM t", {"1", "3"}},
      {"SELECT x FROM t INTERSECT SELECT y FROM t", {"2"}},
      {"SELECT COUNT(*) AS n, MAX(v) FROM (SELECT y AS v FROM t WHERE x > 1) s", {"2|5"}},
      {"SELECT y, COUNT(*) FROM t GROUP BY y ORDER BY y", {"2|2", "5|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    for (int form = 0; form < 2; ++form) {
      auto r = form == 0 ? db.read(c.sql) : db.write(c.sql);
      ASSERT_TRUE(r) << r.error().message();
      std::vector<std::string> got = lines(*r);
      // Without ORDER BY the order of the rows is open, so they are sorted to line up with the
      // expected lists, which are written in sorted order.
      if (std::string_view(c.sql).find("ORDER BY") == std::string_view::npos) std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.rows);
    }
  }
}

// Reaching a system table shows in its rows (here the user table's).
TEST(SelectExecutor, system_relations_are_reached_by_name_unless_a_table_hides_them) {
  ExecDb db;
  catalog::register_system_tables(db.catalog.system_tables());
  // This user table carries the name of a system relation and serves both checks: it is the one
  // row listed in information_schema.tables, and it is what SELECT x must reach.
  db.add(make_table("pg_matviews", {{"x", I}}, {0}), {{Value::integer(9)}});
  for (int form = 0; form < 2; ++form) {
    // The two routes also use different letter case, and both spellings must find the same
    // relation.
    auto system = form == 0 ? db.read("SELECT * FROM INFORMATION_SCHEMA.TABLES") : db.write("SELECT * FROM information_schema.tables");
    ASSERT_TRUE(system) << system.error().message();
    EXPECT_EQ(lines(*system), (std::vector<std::string>{"orvanta|public|pg_matviews|BASE TABLE"}));
    auto hidden = form == 0 ? db.read("SELECT x FROM pg_matviews") : db.write("SELECT x FROM pg_matviews");
    ASSERT_TRUE(hidden) << hidden.error().message();
    EXPECT_EQ(lines(*hidden), (std::vector<std::string>{"9"}));
  }
}

TEST(SelectExecutor, refusals_name_the_missing_table_or_feature) {
  ExecDb db;
  db.add(make_table("t", {{"x", I}, {"y", I}}, {0}), {{Value::integer(1), Value::integer(2)}});
  struct Case {
    const char* sql;
    const char* message;
  };
  // A missing table is named as the statement spelled it, capitals included. json_each gives one
  // row for each member, so an object with two members is too many for a scalar subquery. LIMIT
  // and OFFSET take integers only: 1.5 is not rounded, 'a' is not parsed, and NULL does not stand
  // for no limit.
  const std::vector<Case> cases = {
      {"SELECT * FROM missing", "table 'missing' not found"},
      {"SELECT * FROM Missing_Name", "table 'Missing_Name' not found"},
      {"SELECT x FROM t WHERE x IN (SELECT 1, 2)", "subquery must return exactly one column"},
      {"SELECT (SELECT key FROM json_each(CAST('{\"a\": 1, \"b\": 2}' AS JSON)))",
       "scalar subquery returned more than one row"},
      {"SELECT x FROM t ORDER BY (SELECT nope)", "column 'nope' not found"},
      {"SELECT * FROM t JOIN t AS u ON u.x IN (SELECT t.y)",
       "unsupported: a subquery in a JOIN condition that reads a joined row"},
      {"SELECT * FROM t JOIN json_each('[1]') AS j ON true",
       "unsupported: table function on the right side of JOIN: json_each"},
      {"SELECT * FROM no_such_fn(1)", "unsupported: table function: no_such_fn"},
      {"SELECT x FROM (SELECT * FROM missing) s", "table 'missing' not found"},
      {"SELECT * FROM t LIMIT NULL", "type mismatch: expected INTEGER, got NULL"},
      {"SELECT * FROM t WHERE x = 1 LIMIT 'a'", "type mismatch: expected INTEGER, got TEXT"},
      {"SELECT * FROM t ORDER BY x OFFSET 1.5", "type mismatch: expected INTEGER, got REAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Both routes must refuse with the same message, so neither may fail earlier for a reason of
    // its own.
    for (int form = 0; form < 2; ++form) {
      auto r = form == 0 ? db.read(c.sql) : db.write(c.sql);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(SelectExecutor, data_modifying_with_bodies_need_the_write_transaction) {
  ExecDb db;
  db.add(make_table("t", {{"x", I}}, {0}));
  const char* sql = "WITH w AS (INSERT INTO t VALUES (1) RETURNING x) SELECT * FROM w";
  auto read = db.read(sql);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "unsupported: DML CTE bodies require an active write transaction");
  // The write route gets past the check for a write transaction and stops at the next refusal, so
  // the two messages differ.
  auto write = db.write(sql);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "unsupported: data-modifying WITH queries");
}

TEST(SelectExecutor, a_tripped_token_ends_the_statement_without_rows) {
  ExecDb db;
  const TableSchema t = people();
  db.add(t, people_rows(20, 2));
  // SELECT 1 reads no table, so the token has to be checked outside the table walk as well.
  for (const char* sql : {"SELECT * FROM t", "SELECT * FROM t WHERE a = 1", "SELECT COUNT(*) FROM t", "SELECT 1"}) {
    SCOPED_TRACE(sql);
    auto txn = db.data.db.manager->begin_read();
    txn->cancel_token = std::make_shared<CancelToken>();
    // Tripped before the statement starts, so the outcome does not depend on timing.
    txn->cancel_token->trip();
    auto r = run_read_query(*txn, db.catalog, parse_query(sql));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
  }
}

}  // namespace
}  // namespace orvanta::sql::select

namespace orvanta::sql::select {
namespace {

TEST(TableRowCount, answers_from_the_descriptor_or_none) {
  exec_test::ExecDb db;
  db.add(make_table("t", {{"x", I}}, {0}), {{Value::integer(1)}, {Value::integer(2)}});
  auto txn = db.data.db.manager->begin_read();
  // With a null token there is nothing to cancel the count.
  auto count = table_row_count(*txn, "t", nullptr);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, std::optional<std::uint64_t>(2));
  auto missing = table_row_count(*txn, "nope", nullptr);
  // An unknown table is not an error: the call succeeds with an empty optional, so a caller has to
  // test both levels.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto token = std::make_shared<CancelToken>();
  token->trip();
  // The table exists and could be counted, so the failure comes from the tripped token alone.
  auto cancelled = table_row_count(*txn, "t", token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql::select

namespace orvanta::sql::select {
namespace {

TEST(NamedRelationScan, tables_by_name_and_derived_selects_with_collations) {
  exec_test::ExecDb db;
  // The row with id 2 is added first, so finding id 1 in front below shows that the scan follows
  // the key and not the order of insertion.
  db.add(make_table("Things", {{"id", I}, {"name", T, Collation::NoCase}}, {0}),
         {{Value::integer(2), Value::text("b")}, {Value::integer(1), Value::text("a")}});
  auto writer = db.data.db.writer();
  plan::WriteSource source(*writer);
  // env is built over source and source over writer, so they are declared in that order and all
  // stay alive to the end of the test.
  const SelectEnv env{source, db.catalog, TxnForm::Write, nullptr, nullptr};
  // The table was created as Things, so this lookup has to ignore case, while the error for Nope
  // keeps the spelling it was given.
  auto scanned = scan_named_relation(env, "THINGS");
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(scanned->schema.columns.size(), 2u);
  ASSERT_EQ(scanned->rows.size(), 2u);
  EXPECT_EQ(scanned->rows[0][0].as_integer(), 1);  // primary-key order
  auto missing = scan_named_relation(env, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "table 'Nope' not found");

  const frontend::SelectQuery q = parse_query("SELECT name, id + 1 FROM things WHERE id > 1");
  auto relation = run_select_relation(env, *q.body.as_select(), {});
  ASSERT_TRUE(relation) << relation.error().message();
  EXPECT_EQ(relation->columns, (std::vector<std::string>{"name", "id + 1"}));
  // A plain column passes on its declared collation, while the computed id + 1 gets Binary.
  EXPECT_EQ(relation->collations, (std::vector<Collation>{Collation::NoCase, Collation::Binary}));
  EXPECT_EQ(relation->rows.size(), 1u);
}

}  // namespace
}  // namespace orvanta::sql::select
