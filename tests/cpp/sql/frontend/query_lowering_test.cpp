// Query, SELECT, join, select-item and FROM-item lowering: lowered trees and
// refused forms with their exact messages.
#include <gtest/gtest.h>

#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

using test::item;
using test::parsed_compact;

// One input paired with one expected string. Trees and refusals share the field because
// parsed_compact gives back a single string for both, so one table can mix accepted and refused
// forms.
struct QueryCase {
  const char* sql;
  std::string want;  // compact debug rendering, or the error message
};

// EXPECT_EQ does not stop the loop, so one run reports each mismatch in a table. The input is
// printed because every case fails at this same source line.
void expect_query_lowerings(std::initializer_list<QueryCase> cases) {
  for (const QueryCase& c : cases) EXPECT_EQ(parsed_compact(c.sql), c.want) << "input: " << c.sql;
}

// A query statement around a body.
std::string query(const std::string& body) { return "Select(SelectQuery { ctes: [], recursive: false, body: " + body + " })"; }
// Callers write just the fields that the compact rendering keeps: SELECT 1 expects columns and
// nothing else. The comparison is on text, so fields must follow the rendering's order, in which
// limit and offset come before group_by and having.
std::string select(const std::string& fields) { return query("Select(SelectStmt { " + fields + " })"); }
// The list carries no trailing comma, so a case appends ", from: ..." itself. As a plain char
// pointer it has to be wrapped in std::string before a string literal can be added to it.
const char* kA = "columns: [Expr { expr: Column(\"a\"), alias: None }]";
// Takes the value after lowering, not the spelling in the SQL: ORDER BY +2 is expected as
// literal_text(2), with the plus sign gone.
std::string literal_text(int v) { return "Literal(Integer(" + std::to_string(v) + "))"; }
// The ordinal and name arguments are already rendered options, "None" or "Some(0)", and are pasted
// in unchanged. The ordinal counts from zero, so ORDER BY 1 pairs literal_text(1) with "Some(0)".
// Direction and null placement are fixed here, so a key with DESC or NULLS FIRST needs another
// text.
std::string order(const std::string& e, const char* ordinal, const char* name) {
  return std::string("OrderByItem { expr: ") + e + ", descending: false, nulls_first: None, output_ordinal: " +
         ordinal + ", output_name: " + name + " }";
}

// A sort key lowers in one of three ways. An alias is replaced by the expression it names and
// keeps the folded name in output_name; a position keeps its literal and stores the position minus
// one; a plain column sets neither. Lowering refuses positions below 1 but does not compare them
// with the select list: ORDER BY +2 over a single column still gives Some(1). Aliases x and X fold
// to the same name, so a key that uses either is ambiguous.
TEST(LowerQuery, OrderByLimitAndSetOperations) {
  // Operands of a set operation are bare SelectStmt bodies. The ctes and recursive fields belong
  // to the SelectQuery around the whole compound, which is why these strings do not go through
  // select().
  const std::string one = "Select(SelectStmt { columns: [" + item(literal_text(1)) + "] })";
  const std::string two = "Select(SelectStmt { columns: [" + item(literal_text(2)) + "] })";
  // LIMIT 5, 10 puts the offset first, so it expects limit 10 and offset 5, while LIMIT ALL leaves
  // the limit unset. MINUS gives the same tree as EXCEPT. INTERSECT binds tighter than UNION, so
  // in the last case it becomes the right operand although it is written later. A compound's
  // rendering ends in offset: None even when no offset is given, unlike that of a SelectStmt.
  expect_query_lowerings({
      // aliases: resolved through the output name, ASCII case folded
      {"SELECT a AS x FROM t ORDER BY X",
       select("columns: [Expr { expr: Column(\"a\"), alias: Some(\"x\") }], from: Some(\"t\"), order_by: [" +
              order("Column(\"a\")", "None", "Some(\"x\")") + "]")},
      {"SELECT a FROM t ORDER BY a", select(std::string(kA) + ", from: Some(\"t\"), order_by: [" +
                                            order("Column(\"a\")", "None", "None") + "]")},
      {"SELECT a AS x, b AS X FROM t ORDER BY x", "column 'x' is ambiguous"},
      // positions
      {"SELECT a FROM t ORDER BY 1",
       select(std::string(kA) + ", from: Some(\"t\"), order_by: [" + order(literal_text(1), "Some(0)", "None") + "]")},
      {"SELECT a FROM t ORDER BY +2",
       select(std::string(kA) + ", from: Some(\"t\"), order_by: [" + order(literal_text(2), "Some(1)", "None") + "]")},
      {"SELECT a FROM t ORDER BY 0", "invalid value: ORDER BY position 0 out of range"},
      {"SELECT a FROM t ORDER BY -1", "invalid value: ORDER BY position -1 out of range"},
      {"SELECT a FROM t ORDER BY +'x'", "unsupported: unary op: +"},
      // LIMIT offset, count
      {"SELECT a FROM t LIMIT 5, 10",
       select(std::string(kA) + ", from: Some(\"t\"), limit: Some(" + literal_text(10) + "), offset: Some(" +
              literal_text(5) + ")")},
      {"SELECT a FROM t LIMIT ALL OFFSET 3 ROWS",
       select(std::string(kA) + ", from: Some(\"t\"), offset: Some(" + literal_text(3) + ")")},
      // set operations: ORDER BY and LIMIT belong to the compound
      {"SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 1",
       query("Compound(CompoundSelect { op: Union, all: false, left: " + one + ", right: " + two +
             ", order_by: [" + order(literal_text(1), "Some(0)", "None") + "], limit: Some(" + literal_text(1) +
             "), offset: None })")},
      {"SELECT 1 EXCEPT ALL SELECT 2",
       query("Compound(CompoundSelect { op: Except, all: true, left: " + one + ", right: " + two +
             ", offset: None })")},
      {"SELECT 1 MINUS SELECT 2",
       query("Compound(CompoundSelect { op: Except, all: false, left: " + one + ", right: " + two +
             ", offset: None })")},
      {"SELECT 1 UNION DISTINCT SELECT 2 INTERSECT SELECT 1",
       query("Compound(CompoundSelect { op: Union, all: false, left: " + one +
             ", right: Compound(CompoundSelect { op: Intersect, all: false, left: " + two + ", right: " + one +
             ", offset: None }), offset: None })")},
  });
}

// Parenthesized operands and a top-level VALUES end in the same set expression message. FETCH is
// refused with or without a LIMIT beside it, so it is never merged into the limit.
TEST(LowerQuery, RefusedQueryForms) {
  // CTE names are folded before they are compared, so A and a collide and the message shows the
  // folded name. The final case is accepted: it pins that the CTE name and its column list are
  // folded too, and that RECURSIVE is recorded on the outer query while the CTE's own body stays
  // recursive: false.
  expect_query_lowerings({
      {"(SELECT 1) UNION (SELECT 2)", "unsupported: unsupported set expression"},
      {"VALUES (1), (2)", "unsupported: unsupported set expression"},
      {"SELECT 1 FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
      {"SELECT a FROM t LIMIT 2 FETCH FIRST 3 ROWS ONLY", "unsupported: FETCH"},
      {"SELECT a FROM t FOR UPDATE", "unsupported: query locking clause"},
      {"SELECT 1 UNION ALL BY NAME SELECT 2", "unsupported: BY NAME set operations"},
      {"SELECT a FROM t ORDER BY ALL", "unsupported: ORDER BY ALL"},
      // WITH items
      {"WITH A AS (SELECT 1), a AS (SELECT 2) SELECT 1", "duplicate CTE name: 'a'"},
      {"WITH x AS NOT MATERIALIZED (SELECT 1) SELECT 1", "unsupported: CTE materialization directive"},
      {"WITH x AS (WITH y AS (SELECT 1) SELECT 2) SELECT 1", "unsupported: nested WITH in CTE body"},
      {"WITH RECURSIVE X (A, B) AS (SELECT 1, 2) SELECT * FROM x",
       "Select(SelectQuery { ctes: [CteDefinition { name: \"x\", column_aliases: [\"a\", \"b\"], body: "
       "SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [" + item(literal_text(1)) + ", " +
           item(literal_text(2)) + "] }) } }], recursive: true, body: Select(SelectStmt { columns: [AllColumns], "
                          "from: Some(\"x\") }) })"},
  });
}

// A bare star lowers to AllColumns, but a star with EXCLUDE, REPLACE or a table qualifier is
// refused rather than widened to all columns. A WINDOW clause is refused even when no expression
// refers to the window.
TEST(LowerSelect, ClausesAndRefusedFeatures) {
  // SELECT ALL expects the same tree as a plain SELECT. COUNT(*) has its own node, CountStar, and
  // the quoted alias keeps its capital letter in the tree.
  expect_query_lowerings({
      {"SELECT 1", select("columns: [" + item(literal_text(1)) + "]")},
      {"SELECT ALL a FROM t", select(std::string(kA) + ", from: Some(\"t\")")},
      {"SELECT DISTINCT a FROM t WHERE a > 1 GROUP BY a HAVING COUNT(*) > 1",
       select(std::string(kA) +
              ", from: Some(\"t\"), distinct: true, where_clause: Some(BinaryOp { left: Column(\"a\"), op: Gt, "
              "right: " + literal_text(1) + " }), group_by: [Column(\"a\")], having: Some(BinaryOp { left: CountStar, op: Gt, "
              "right: " + literal_text(1) + " })")},
      {"SELECT x AS \"Total\" FROM t",
       select("columns: [Expr { expr: Column(\"x\"), alias: Some(\"Total\") }], from: Some(\"t\")")},
      {"SELECT * FROM t", select("columns: [AllColumns], from: Some(\"t\")")},
      {"SELECT TOP 5 * FROM t", "unsupported: SELECT TOP"},
      {"SELECT * EXCLUDE (a) FROM t", "unsupported: SELECT EXCLUDE"},
      {"SELECT * REPLACE (1 AS a) FROM t", "unsupported: wildcard REPLACE"},
      {"SELECT DISTINCT ON (a) a FROM t", "unsupported: DISTINCT ON"},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", "unsupported: GROUP BY modifiers"},
      {"SELECT a FROM t GROUP BY ALL", "unsupported: GROUP BY ALL"},
      {"SELECT a FROM t WINDOW w AS (ORDER BY a)", "unsupported: WINDOW definitions"},
      {"SELECT t.* FROM t", "unsupported: qualified wildcard (table.*)"},
  });
}

// The first FROM item fills the from fields of the SelectStmt, and the items after it become
// entries in joins, in text order. So a, b JOIN c gives from a, then a Cross join to b, then an
// Inner join to c, as one flat list.
TEST(LowerSelect, JoinsAndFromItems) {
  // Used for both the comma form and CROSS JOIN, which pins that the two lower to the same clause
  // with no ON condition.
  const std::string cross_b = "JoinClause { join_type: Cross, table: TableRef { name: \"b\", alias: None, args: None }, "
                              "subquery: None, on_clause: None }";
  // Starts at the bare field name so that it serves two places: a JoinClause has the field
  // subquery, and the FROM case puts "from_" in front to get from_subquery. The alias s also
  // stands in as the table name in both places, since a derived table has no other name. Renaming
  // either field means splitting this string.
  const std::string lateral_s =
      "subquery: Some(DerivedTable { query: SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { "
      "columns: [" + item(literal_text(1)) + "] }) }, lateral: true, alias: \"s\" })";
  // LATERAL is accepted on the right of a LEFT JOIN and refused on the right of a FULL JOIN.
  // JSON_TABLE is accepted as the first FROM item and refused after a comma or as a join's right
  // side; without an alias it is named json_table. NULL ON EMPTY leaves no mark on the column, an
  // ordinality column carries just its name, and a NESTED PATH holds a column list of its own.
  // Table aliases keep the case written, as in AS T.
  expect_query_lowerings({
      {"SELECT * FROM a, b JOIN c ON true",
       select("columns: [AllColumns], from: Some(\"a\"), joins: [" + cross_b +
              ", JoinClause { join_type: Inner, table: TableRef { name: \"c\", alias: None, args: None }, subquery: "
              "None, on_clause: Some(Literal(Boolean(TRUE))) }]")},
      {"SELECT * FROM a CROSS JOIN b", select("columns: [AllColumns], from: Some(\"a\"), joins: [" + cross_b + "]")},
      {"SELECT * FROM a LEFT OUTER JOIN b AS B ON true",
       select("columns: [AllColumns], from: Some(\"a\"), joins: [JoinClause { join_type: Left, table: TableRef { "
              "name: \"b\", alias: Some(\"B\"), args: None }, subquery: None, on_clause: "
              "Some(Literal(Boolean(TRUE))) }]")},
      {"SELECT * FROM a FULL JOIN LATERAL (SELECT 1) s ON true",
       "unsupported: LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN"},
      {"SELECT * FROM a LEFT JOIN LATERAL (SELECT 1) s ON true",
       select("columns: [AllColumns], from: Some(\"a\"), joins: [JoinClause { join_type: Left, table: TableRef { "
              "name: \"s\", alias: None, args: None }, " + lateral_s + ", on_clause: Some(Literal(Boolean(TRUE))) }]")},
      {"SELECT * FROM a JOIN b USING (id)", "unsupported: join constraint: USING (id)"},
      {"SELECT * FROM a NATURAL JOIN b", "unsupported: join constraint: NATURAL"},
      {"SELECT * FROM a LEFT SEMI JOIN b ON true", "unsupported: join type: LEFT SEMI JOIN"},
      // FROM items
      {"SELECT * FROM s.t AS T", select("columns: [AllColumns], from: Some(\"s.t\"), from_alias: Some(\"T\")")},
      {"SELECT * FROM f(1, 2)",
       select("columns: [AllColumns], from: Some(\"f\"), from_args: Some([" + literal_text(1) + ", " +
              literal_text(2) + "])")},
      {"SELECT * FROM f(a => 1)", "unsupported: non-positional table function argument"},
      {"SELECT * FROM LATERAL (SELECT 1) AS s",
       select("columns: [AllColumns], from: Some(\"s\"), from_" + lateral_s)},
      {"SELECT * FROM (SELECT 1)", "unsupported: derived table requires alias"},
      {"SELECT * FROM (SELECT 1) AS x (c)", "unsupported: table column aliases"},
      {"SELECT * FROM (a JOIN b ON true)", "unsupported: non-table FROM source"},
      {"SELECT * FROM t TABLESAMPLE BERNOULLI (10)", "unsupported: TABLESAMPLE"},
      {"SELECT * FROM JSON_TABLE(doc, '$.a[*]' COLUMNS (x INT PATH '$.x' NULL ON EMPTY, o FOR ORDINALITY, "
       "e INT EXISTS PATH '$.e', NESTED PATH '$.n[*]' COLUMNS (y TEXT PATH '$.y')))",
       select("columns: [AllColumns], from: Some(\"json_table\"), from_json_table: Some(JsonTableSpec { source: "
              "Column(\"doc\"), root_path: \"$.a[*]\", columns: [Named { name: \"x\", ty: INTEGER, path: \"$.x\", "
              "exists: false }, Ordinality { name: \"o\" }, Named { name: \"e\", ty: INTEGER, path: \"$.e\", "
              "exists: true }, Nested { path: \"$.n[*]\", columns: [Named { name: \"y\", ty: TEXT, path: \"$.y\", "
              "exists: false }] }] })")},
      {"SELECT * FROM JSON_TABLE(doc, 5 COLUMNS (x INT PATH '$.x'))",
       "unsupported: JSON_TABLE path must be a string literal, got: 5"},
      {"SELECT * FROM t, JSON_TABLE(doc, '$' COLUMNS (x INT PATH '$.x'))",
       "unsupported: JSON_TABLE in extra FROM positions not supported"},
      {"SELECT * FROM t JOIN JSON_TABLE(doc, '$' COLUMNS (x INT PATH '$.x')) AS j ON true",
       "unsupported: JSON_TABLE on right side of JOIN"},
  });
}

}  // namespace
}  // namespace orvanta::sql::frontend
