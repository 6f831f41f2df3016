// Prepared one-table SELECTs and the whole-table projection scan.
#include <gtest/gtest.h>

#include "plan_test_support.h"
#include "sql/catalog/catalog.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/single_table_select.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::plan {
namespace {

using test::I;
using test::make_table;
using test::pair_key;
using test::parse_select;
using test::T;
using Kind = ProjectionPlan::Kind;

// Checks which plan a one-table SELECT gets and what running that plan returns. The Projection
// tests need no database: they parse SQL, pass it with a schema to the planning functions and
// compare the chosen kind, key template or index coverage. The PreparedSelect tests share a
// fixture that registers a table in the catalog and stores fifty rows of it, then prepare, bind
// parameters and execute against a read or a write transaction. The schema has to be in both
// places, because preparation resolves names through the catalog while the rows come from the
// database.
TableSchema abc() { return make_table("t", {{"id", I}, {"a", I}, {"b", T}}, {0}); }
// Same columns as abc, so the default on b is the one difference that moves "SELECT b, a" from
// StoredCells to ColumnList. The default is set as an expression and as SQL text, and the two must
// describe the same value.
TableSchema b_default() {
  TableSchema t = abc();
  t.columns[2].default_expr = std::make_shared<Expr>(frontend::make_literal(Value::text("d")));
  t.columns[2].default_sql = "'d'";
  return t;
}

TEST(Projection, kinds_and_output_names) {
  struct Case {
    const char* sql;
    TableSchema (*schema)();
    // Empty when plan_projection is expected to decline the select list, which is a different
    // answer from any Kind.
    std::optional<Kind> kind;
  };
  // Naming the columns in full and in table order counts as AllColumns, just like the star. A
  // subset or another order gives StoredCells, while a repeated column or a default on a wanted
  // column falls back to ColumnList. An unknown name is still planned, as Expressions, so planning
  // is not where it gets refused.
  const std::vector<Case> cases = {
      {"SELECT * FROM t", abc, Kind::AllColumns},
      {"SELECT id, a, b FROM t", abc, Kind::AllColumns},
      {"SELECT b, a FROM t", abc, Kind::StoredCells},
      {"SELECT id, b FROM t", abc, Kind::StoredCells},
      {"SELECT t.a FROM t", abc, Kind::StoredCells},
      {"SELECT a, a FROM t", abc, Kind::ColumnList},
      {"SELECT b, a FROM t", b_default, Kind::ColumnList},
      {"SELECT c, a FROM t", pair_key, Kind::ColumnList},
      {"SELECT a + 1 FROM t", abc, Kind::Expressions},
      {"SELECT a, a + 1 FROM t", abc, Kind::Expressions},
      {"SELECT nosuch FROM t", abc, Kind::Expressions},
      {"SELECT upper(b) FROM t", abc, std::nullopt},
      {"SELECT CAST(a AS TEXT) FROM t", abc, Kind::Expressions},
      {"SELECT CAST(b AS INTEGER) FROM t", abc, std::nullopt},
      {"SELECT CAST(a + 1 AS TEXT) FROM t", abc, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const TableSchema t = c.schema();
    const auto plan = plan_projection(parse_select(c.sql).columns, t);
    // This has to stop the test on a mismatch: the branch below dereferences c.kind after looking
    // at plan alone.
    ASSERT_EQ(plan.has_value(), c.kind.has_value());
    if (plan) {
      EXPECT_EQ(plan->kind, *c.kind);
    }
  }
  const TableSchema t = abc();
  // An expression without an alias is named by its own SQL text. The expected name is taken from
  // parsing that expression alone, so the test does not depend on how to_sql spaces or brackets
  // it.
  EXPECT_EQ(select_output_names(parse_select("SELECT a AS x, b || 'y' FROM t").columns, t),
            (std::vector<std::string>{"x", parse_select("SELECT b || 'y' FROM t").columns[0].expression()->expr.to_sql()}));
  EXPECT_EQ(select_output_names(parse_select("SELECT * FROM t").columns, t),
            (std::vector<std::string>{"id", "a", "b"}));
}

TEST(Projection, key_templates) {
  struct Case {
    const char* sql;
    TableSchema (*schema)();
    bool templated;
  };
  // A template needs one equality for each key column and nothing else in the WHERE. Operand order
  // is free, so "3 = id" qualifies, but a further condition on a or a second one on id rules it
  // out, as does the qualified spelling t.id. With pair_key both a and b must be given.
  const std::vector<Case> cases = {
      {"SELECT * FROM t WHERE id = $1", abc, true},
      {"SELECT * FROM t WHERE 3 = id", abc, true},
      {"SELECT * FROM t WHERE id = $1 AND a = 1", abc, false},
      {"SELECT * FROM t WHERE id = 1 AND id = 2", abc, false},
      {"SELECT * FROM t WHERE t.id = 1", abc, false},
      {"SELECT * FROM t WHERE a = 1 AND b = $2", pair_key, true},
      {"SELECT * FROM t WHERE a = 1", pair_key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(pk_lookup_template(parse_select(c.sql), c.schema()).has_value(), c.templated);
  }
  const auto tmpl = pk_lookup_template(parse_select("SELECT * FROM t WHERE id = $1"), abc());
  ASSERT_TRUE(tmpl);
  // Holding a size_t means the key value comes from a parameter, numbered from 1 as in the SQL.
  // std::get throws if the source holds another alternative, such as a literal.
  EXPECT_EQ(std::get<std::size_t>((*tmpl)[0].source), 1u);
}

TEST(Projection, index_covering) {
  // Column positions matter below: id is 0, b is 1, c is 2 and n is 3. Index "ib" holds b, and
  // "in" holds n under NoCase.
  const TableSchema t = make_table("t", {{"id", I}, {"b", I}, {"c", I}, {"n", T, Collation::NoCase}}, {0},
                                   {{"ib", {{1, Collation::Binary}}}, {"in", {{3, Collation::NoCase}}}});
  const Expr wb = test::parse_where("b = 1");
  const AccessPath by_b = plan_access_path(t, &wb, true);
  const std::vector<std::size_t> id_b = {0, 1};
  const std::vector<std::size_t> c = {2};
  const auto covered = index_covers_columns(t, by_b, id_b);
  ASSERT_TRUE(covered);
  // The pair reads as table column 1 taken from index part 0. Column 0 is covered without a pair,
  // since id is the primary key.
  EXPECT_EQ(*covered, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}}));
  // Column c is neither in the index nor in the key, so the row itself would have to be read.
  EXPECT_FALSE(index_covers_columns(t, by_b, c));
  const std::vector<std::size_t> n = {3};
  // Built by hand with just the index name, which is enough for the coverage question. NoCase
  // treats 'A' and 'a' as equal, so its index key cannot stand in for the stored text.
  IndexScan nocase;
  nocase.index_name = "in";
  EXPECT_FALSE(index_covers_columns(t, AccessPath(nocase), n));
  EXPECT_FALSE(index_covers_columns(t, FullScan{}, id_b));
}

// Fixture holding a filled table. GoogleTest constructs a new one for each test, so the row
// deleted or inserted by one test is not seen by the next.
class PreparedSelect : public ::testing::Test {
 protected:
  test::PlanDb db;
  catalog::Catalog catalog;
  // The index on a is not selective: each value of a is shared by ten of the fifty rows.
  TableSchema t = make_table("t", {{"id", I}, {"a", I}, {"b", T}}, {0},
                             {{"ia", {{1, Collation::Binary}}}});

  // Runs before each test body. Catalog and database receive the same schema, because column
  // positions planned from the one are used to read rows written under the other.
  void SetUp() override {
    catalog.put_table(t);
    db.create(t);
    std::vector<Row> rows;
    for (int i = 0; i < 50; ++i) {
      // Both a and b follow from the id, so expected results can be worked out by hand: id 8 gives
      // a = 8 % 5 = 3 and b = 'a' + 8 % 7 = "b".
      rows.push_back({Value::integer(i), Value::integer(i % 5), Value::text(std::string(1, static_cast<char>('a' + i % 7)))});
    }
    db.insert(t, rows);
  }

  // Takes a statement through the whole route: prepare, check the kind, install the parameters,
  // execute. It prepares anew on each call, so a caller chooses just the SQL, the values and the
  // entry source.
  Result<QueryResult, SqlError> run(const char* sql, std::vector<Value> params, EntrySource& src,
                                    SingleTableSelect::Kind want) {
    const auto prepared = prepare_single_table_select(catalog, parse_select(sql));
    // EXPECT is used because the ASSERT macros return void and cannot appear in a function with a
    // result. The error returned next then fails the caller's own assertion instead of letting an
    // empty optional be dereferenced.
    EXPECT_TRUE(prepared.has_value()) << sql;
    if (!prepared) return std::unexpected(SqlError::Unsupported{"not prepared"});
    EXPECT_EQ(prepared->kind, want) << sql;
    // Parameters reach execution through the installed cells, not as an argument. The guard must
    // stay alive until the run returns, and cells is declared first so that it outlives the guard.
    eval::StatementCells cells;
    cells.params = params;
    auto guard = eval::StatementCellsGuard::install(cells);
    EXPECT_TRUE(guard);
    return run_single_table_select(*prepared, src, nullptr);
  }
};

TEST_F(PreparedSelect, runs_with_new_parameters_on_either_transaction) {
  auto reader = db.db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource rs(*reader);
  using K = SingleTableSelect::Kind;
  auto one = run("SELECT b, id FROM t WHERE id = $1", {Value::integer(8)}, rs, K::KeyLookup);
  ASSERT_TRUE(one) << one.error().message();
  // Result columns follow the select list, not the order of the table.
  EXPECT_EQ(one->columns, (std::vector<std::string>{"b", "id"}));
  ASSERT_EQ(one->rows.size(), 1u);
  EXPECT_EQ(one->rows[0][0].as_text(), "b");
  EXPECT_EQ(one->rows[0][1].as_integer(), 8);
  // A real with an integral value finds the integer key 9.
  auto real_param = run("SELECT id FROM t WHERE id = $1", {Value::real(9.0)}, rs, K::KeyLookup);
  ASSERT_TRUE(real_param);
  ASSERT_EQ(real_param->rows.size(), 1u);
  // No integer key can equal 9.5, so the lookup succeeds with zero rows instead of reporting a
  // type error.
  auto fraction = run("SELECT id FROM t WHERE id = $1", {Value::real(9.5)}, rs, K::KeyLookup);
  ASSERT_TRUE(fraction);
  EXPECT_TRUE(fraction->rows.empty());
  // Preparation does not know how many values will be bound, so it still yields a KeyLookup. The
  // missing second parameter shows up as an error when the statement runs.
  auto missing_param = run("SELECT id FROM t WHERE id = $2", {Value::integer(1)}, rs, K::KeyLookup);
  ASSERT_FALSE(missing_param);
  EXPECT_TRUE(missing_param.error().is<SqlError::ParameterCountMismatch>());

  // The condition on a keeps this from being a key lookup. The ids below 20 with id % 5 = 3 are 3,
  // 8, 13 and 18, hence four rows, each with x = 3 * 10 = 30.
  auto filtered = run("SELECT id, a * 10 AS x FROM t WHERE a = $1 AND id < 20", {Value::integer(3)},
                      rs, K::FilteredScan);
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_EQ(filtered->columns, (std::vector<std::string>{"id", "x"}));
  ASSERT_EQ(filtered->rows.size(), 4u);
  for (const Row& r : filtered->rows) {
    EXPECT_EQ(r[0].as_integer() % 5, 3);
    EXPECT_EQ(r[1].as_integer(), 30);
  }

  // The new row is read back through the same write transaction that inserted it, with no commit
  // in between, so WriteSource has to show the transaction's own changes.
  auto writer = db.db.writer();
  db.insert(*writer, t, {{Value::integer(100), Value::integer(3), Value::text("z")}});
  WriteSource ws(*writer);
  auto seen = run("SELECT b FROM t WHERE id = 100", {}, ws, K::KeyLookup);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->rows.size(), 1u);
  EXPECT_EQ(seen->rows[0][0].as_text(), "z");
}

TEST_F(PreparedSelect, declines_statements_of_other_shapes) {
  // Each statement steps outside the accepted shape in its own way: no WHERE, an ordering, an
  // unsuitable LIMIT or OFFSET, DISTINCT, a function call in the select list, an unknown table, or
  // grouping. The answer is an empty optional, not an error, even for the unknown table.
  for (const char* sql : {"SELECT * FROM t", "SELECT * FROM t WHERE id = 1 ORDER BY a",
                          "SELECT * FROM t WHERE a = 1 LIMIT 1", "SELECT * FROM t WHERE id = 1 LIMIT 0",
                          "SELECT * FROM t WHERE id = 1 LIMIT $1", "SELECT * FROM t WHERE id = 1 LIMIT 1 OFFSET 1",
                          "SELECT DISTINCT a FROM t WHERE id = 1",
                          "SELECT upper(b) FROM t WHERE id = 1", "SELECT * FROM nosuch WHERE id = 1",
                          "SELECT a, COUNT(*) FROM t WHERE id = 1 GROUP BY a"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(prepare_single_table_select(catalog, parse_select(sql)).has_value());
  }
  // A lookup by the whole key keeps any LIMIT of at least one row.
  const auto limited = prepare_single_table_select(catalog, parse_select("SELECT * FROM t WHERE id = 1 LIMIT 1"));
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->kind, SingleTableSelect::Kind::KeyLookup);
  // The limit is kept in the plan although a match on the whole key yields at most one row.
  EXPECT_EQ(limited->limit, std::optional<std::uint64_t>(1));
}

TEST_F(PreparedSelect, projection_scan_reads_every_live_row_in_key_order) {
  // Deleted before the read transaction begins, so the reader sees 49 of the 50 rows.
  db.delete_row("t", Value::integer(3));
  auto reader = db.db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource rs(*reader);
  struct Case {
    const char* sql;
    std::vector<std::string> columns;
    std::size_t rows;
    const char* row0;  // first row, values joined with '|'
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t", {"id", "a", "b"}, 49, "0|0|a"},
      {"SELECT b, id FROM t", {"b", "id"}, 49, "a|0"},
      {"SELECT a, a FROM t", {"a", "a"}, 49, "0|0"},
      {"SELECT id + a AS s FROM t", {"s"}, 49, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = plain_projection_scan(parse_select(c.sql), t, rs, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    // The result has two layers: the outer one reports failure, the inner one is empty when the
    // scan declines the statement.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->columns, c.columns);
    ASSERT_EQ((*r)->rows.size(), c.rows);
    std::string row0;
    for (const Value& v : (*r)->rows[0]) row0 += (row0.empty() ? "" : "|") + v.to_display();
    EXPECT_EQ(row0, c.row0);
    for (const Row& row : (*r)->rows) {
      // The deleted id can be looked for just where id is the first output column; the other cases
      // rely on the row count.
      if (c.columns[0] == "id") {
        EXPECT_NE(row[0].as_integer(), 3);  // deleted
      }
    }
  }
  // Filters, limits, orderings and unsupported expressions are declined as a success without a
  // value, so a caller can tell "not my shape" from a failed read.
  for (const char* sql : {"SELECT * FROM t WHERE a = 1", "SELECT * FROM t LIMIT 1",
                          "SELECT upper(b) FROM t", "SELECT * FROM t ORDER BY a"}) {
    SCOPED_TRACE(sql);
    auto r = plain_projection_scan(parse_select(sql), t, rs, nullptr);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  // The flag is raised before the scan starts, so the scan must stop with the storage layer's
  // Interrupted error instead of returning rows.
  CancelFlag flag{true};
  auto stopped = plain_projection_scan(parse_select("SELECT * FROM t"), t, rs, &flag);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), SqlError(StorageError::Interrupted{}).message());

  // A separate database has the table but no rows. The scan must still accept the statement and
  // report the three column names, which come from the schema and not from a first row.
  test::PlanDb empty_db;
  empty_db.create(t);
  auto empty_reader = empty_db.db.manager->begin_read();
  ASSERT_TRUE(empty_reader);
  ReadSource empty(*empty_reader);
  auto none = plain_projection_scan(parse_select("SELECT * FROM t"), t, empty, nullptr);
  ASSERT_TRUE(none && none->has_value());
  EXPECT_EQ((*none)->columns.size(), 3u);
  EXPECT_TRUE((*none)->rows.empty());
}

}  // namespace
}  // namespace orvanta::sql::plan
