// Output column descriptions, ORDER BY resolution, constant expressions and
// the scan row limit.
#include <gtest/gtest.h>

#include "pipeline_test_util.h"
#include "sql/rows/column_map.h"
#include "sql/frontend/lowering_test_util.h"
#include "sql/select/output_columns.h"

namespace orvanta::sql::select::pipeline_test {
namespace {

std::vector<TableColumn> source_columns() {
  std::vector<TableColumn> s = {column("a", Collation::Binary, TypeTag::Integer),
                                column("name", Collation::NoCase, TypeTag::Text),
                                column("v", Collation::Binary, DataType::vector(3))};
  for (std::size_t i = 0; i < s.size(); ++i) s[i].position = static_cast<std::uint16_t>(i);
  return s;
}

std::string describe(std::string_view sql) {
  const frontend::SelectStmt select = parse_select(sql);
  std::string out;
  for (const TableColumn& c : describe_select_output(select.columns, source_columns())) {
    if (!out.empty()) out += "; ";
    // One column prints as position, name, type and collation number: "0 x INTEGER 0" is output 0,
    // named x, with Binary collation. NoCase prints as 1 and RTRIM as 2.
    out += std::to_string(c.position) + " " + c.name + " " + c.data_type.to_string() + " " +
           std::to_string(static_cast<int>(c.collation));
  }
  return out;
}

TEST(OutputColumns, names_types_and_collations_of_select_items) {
  // A COLLATE or CAST item without an alias shows "?" as its name. The column's collation passes
  // through CAST but not through UPPER. A star expands in place and shifts positions, so in "a, *"
  // the starred a is output 1. The qualified t.a gets type NULL because the source column is
  // called plain a.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT a AS x, a + 1 FROM t", "0 x INTEGER 0; 1 a + 1 NULL 0"},
      {"SELECT * FROM t", "0 a INTEGER 0; 1 name TEXT 1; 2 v VECTOR(3) 0"},
      {"SELECT name, name COLLATE RTRIM, UPPER(name) FROM t", "0 name TEXT 1; 1 ? NULL 2; 2 UPPER(name) NULL 0"},
      {"SELECT AVG(a), COUNT(*), count(a), 'x', 2.5 FROM t",
       "0 AVG(a) REAL 0; 1 COUNT(*) INTEGER 0; 2 COUNT(a) INTEGER 0; 3 x TEXT 0; 4 2.5 REAL 0"},
      {"SELECT t.a, missing, CAST(name AS TEXT) FROM t", "0 t.a NULL 0; 1 missing NULL 0; 2 ? NULL 1"},
      {"SELECT a, * FROM t", "0 a INTEGER 0; 1 a INTEGER 0; 2 name TEXT 1; 3 v VECTOR(3) 0"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(describe(sql), expected) << sql;
}

TEST(OutputColumns, order_by_items_resolve_against_the_output) {
  const frontend::SelectStmt select = parse_select("SELECT a AS x, name FROM t");
  const std::vector<TableColumn> out = describe_select_output(select.columns, source_columns());
  const ColumnMap map(out);
  auto resolve = [&](std::string_view sql) -> std::string {
    const frontend::SelectStmt s = parse_select(sql);
    auto r = resolve_order_by_item(s.order_by.at(0), map);
    if (!r) return r.error().message();
    // There are two layers: a failed Result is an error such as a bad position, while a successful
    // one may hold an empty optional, shown here as "expression".
    return *r ? std::to_string(**r) : "expression";
  };
  EXPECT_EQ(resolve("SELECT a AS x, name FROM t ORDER BY 2"), "1");
  EXPECT_EQ(resolve("SELECT a AS x, name FROM t ORDER BY 3"), "invalid value: ORDER BY position 3 out of range");
  EXPECT_EQ(resolve("SELECT a AS x, name FROM t ORDER BY X"), "0");
  // name has no alias, so the item is not tied to an output index, though resolve_column_expr
  // finds the same name at index 1 of the same map. Positions count from 1 in SQL and from 0 in
  // the result.
  EXPECT_EQ(resolve("SELECT a AS x, name FROM t ORDER BY name"), "expression");
  EXPECT_EQ(resolve_column_expr(Expr::Column{"name"}, map), std::optional<std::size_t>(1));
  EXPECT_EQ(resolve_column_expr(Expr::Column{"nope"}, map), std::nullopt);
  EXPECT_EQ(resolve_column_expr(Expr::Literal{I(1)}, map), std::nullopt);
}

TEST(ConstantExpressions, evaluable_once_without_a_row) {
  // A parameter counts as constant. Calls are judged by their arguments too: DATE('2024-01-01') is
  // constant, while DATE() and DATE('now') depend on the clock. A subquery is refused even when it
  // reads no table, as in (SELECT 1).
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1 + 2", true},
      {"$1 * 3", true},
      {"COALESCE(NULL, 'a')", true},
      {"CASE WHEN 1 > 0 THEN 'x' ELSE 'y' END", true},
      {"3 IN (1, 2, 3)", true},
      {"1 = ANY(ARRAY[1, 2])", true},
      {"UPPER('a') || 'b'", true},
      {"DATE('2024-01-01')", true},
      {"a + 1", false},
      {"RANDOM()", false},
      {"DATE()", false},
      {"DATE('now')", false},
      {"NOW()", false},
      {"(SELECT 1)", false},
      {"1 IN (SELECT 1)", false},
      {"COUNT(*)", false},
  };
  for (const auto& [sql, expected] : cases) {
    auto e = frontend::test::lower_text(sql);
    ASSERT_TRUE(e) << sql << ": " << e.error().message();
    EXPECT_EQ(expr_is_constant(*e), expected) << sql;
  }
}

TEST(ScanRowLimit, leading_rows_of_a_key_ordered_scan) {
  std::vector<TableColumn> cols = {column("id", Collation::Binary, TypeTag::Integer),
                                   column("name", Collation::NoCase, TypeTag::Text),
                                   column("d", Collation::Binary, TypeTag::Interval)};
  for (std::size_t i = 0; i < cols.size(); ++i) cols[i].position = static_cast<std::uint16_t>(i);
  auto t = TableSchema::create("t", cols, {0}, {}, {}, {}, {});
  ASSERT_TRUE(t) << t.error().message();
  auto limit = [&](std::string_view sql) { return scan_row_limit(parse_select(sql), *t); };
  using L = std::optional<std::uint64_t>;
  // The offset rows must be scanned before they are skipped, so 10 + 5 gives 15.
  EXPECT_EQ(limit("SELECT * FROM t ORDER BY id LIMIT 10 OFFSET 5"), L(15));
  EXPECT_EQ(limit("SELECT * FROM t ORDER BY ID LIMIT 10"), L(10));
  EXPECT_EQ(limit("SELECT * FROM t LIMIT 3"), L(3));
  // Negative limits and offsets count as 0, and so does the text offset in the next case. L(0)
  // asks for no rows, whereas the empty L() means the scan is not cut.
  EXPECT_EQ(limit("SELECT * FROM t LIMIT -3 OFFSET -1"), L(0));
  EXPECT_EQ(limit("SELECT * FROM t LIMIT 2 OFFSET 'x'"), L(2));
  EXPECT_EQ(limit("SELECT * FROM t LIMIT NULL"), L());
  // Key order helps an ascending ORDER BY on the key alone; descending order, another column or a
  // further column after the key gives no limit.
  EXPECT_EQ(limit("SELECT * FROM t ORDER BY id DESC LIMIT 10"), L());
  EXPECT_EQ(limit("SELECT * FROM t ORDER BY name LIMIT 10"), L());
  EXPECT_EQ(limit("SELECT * FROM t ORDER BY id, name LIMIT 10"), L());
  // DISTINCT may drop duplicates, so ten scanned rows could yield fewer than ten results.
  EXPECT_EQ(limit("SELECT DISTINCT id FROM t LIMIT 10"), L());
  // The limit applies to the one result row of the count, which has to see the whole table.
  EXPECT_EQ(limit("SELECT COUNT(*) FROM t LIMIT 10"), L());
  EXPECT_EQ(limit("SELECT ROW_NUMBER() OVER () FROM t LIMIT 10"), L());
  EXPECT_EQ(limit("SELECT * FROM t"), L());
  // Here d is the key itself, yet an INTERVAL key gives no limit, so matching the key column is
  // not enough.
  auto keyed_by_interval = TableSchema::create("u", cols, {2}, {}, {}, {}, {});
  ASSERT_TRUE(keyed_by_interval);
  EXPECT_EQ(scan_row_limit(parse_select("SELECT * FROM u ORDER BY d LIMIT 1"), *keyed_by_interval), L());
}

}  // namespace
}  // namespace orvanta::sql::select::pipeline_test
