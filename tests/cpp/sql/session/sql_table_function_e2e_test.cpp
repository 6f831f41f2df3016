// Table functions as the FROM item through a connection: the JSON
// set-returning functions, JSONB_POPULATE_RECORD(SET) and JSON_TABLE, with
// their names, qualifiers and errors. Expected rows agree with PostgreSQL 15
// unless a case says otherwise (JSON_TABLE has no PostgreSQL 15 peer).
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// A case pairs a statement with its outcome as text: columns are joined by | and rows by a comma,
// no rows give an empty string, and a refused statement gives its error message.
class TableFunctionE2e : public SqlE2e {
 protected:
  // The table exists for its row type: NULL::pr names it in the populate cases, and no case stores
  // a row in it. Its column order fixes the order of values under SELECT *, and its four types
  // each take a different conversion from JSON, so a change here changes the expected rows below.
  TableFunctionE2e() { run("CREATE TABLE pr (a INTEGER PRIMARY KEY, b TEXT, c JSONB, d DATE)"); }
};

// A call in FROM must act as a relation in every respect tried here: it can be qualified by an
// alias or by its own function name, written in upper case, filtered, sorted, counted and read
// from a WITH query.
TEST_F(TableFunctionE2e, json_row_functions_read_like_relations) {
  // A NULL document gives no rows, while a document of the wrong kind, such as an array for
  // json_each, is an error. The elements "x" and 2 come back as 2, x because ORDER BY compares
  // their text, so that row would fail if the sort were ignored.
  expect_rows({
      {"SELECT * FROM json_each(NULL)", ""},
      // Members come in key order (PostgreSQL keeps the written order).
      {"SELECT * FROM json_each('{\"b\":1,\"a\":2}'::json)", "a|2, b|1"},
      {"SELECT e.key FROM json_each('{\"b\":1,\"a\":2}'::json) AS e WHERE e.value::text = '1'", "b"},
      {"SELECT json_each.key FROM json_each('{\"b\":1}'::json)", "b"},
      {"SELECT value FROM jsonb_array_elements_text('[\"x\", 2]'::jsonb) ORDER BY value", "2, x"},
      {"SELECT count(*) FROM JSON_ARRAY_ELEMENTS('[1,2,3]'::json)", "3"},
      {"WITH j AS (SELECT key FROM jsonb_object_keys('{\"k\":1}'::jsonb)) SELECT * FROM j", "k"},
      {"SELECT * FROM no_such_fn(1)", "unsupported: table function: no_such_fn"},
      {"SELECT * FROM json_each(doc)", "column 'doc' not found"},
      {"SELECT * FROM json_each('[1]'::json)", "invalid value: json_each requires JSON object"},
      {"SELECT * FROM json_each('{}'::json, 1)", "invalid value: json_each requires 1 argument"},
  });
  // The object is empty, so no row exists to take names from: key and value must come from the
  // function's own description.
  EXPECT_EQ(columns("SELECT * FROM jsonb_each('{}'::jsonb)"), "key,value");
}

// The first argument carries a type and no data, so anything but NULL::table_type is refused, as
// the literal 1 shows. The second argument must already be JSON: the bare string 'x' counts as
// TEXT and is refused, while a bare NULL passes.
TEST_F(TableFunctionE2e, populate_builds_rows_of_the_named_table) {
  // Values are converted to the column's type: the string "42" becomes the integer 42, an object
  // put into the TEXT column b becomes its JSON text, and a string that is no date fails the DATE
  // cast. In the two-element set the first object has no key b, so its row reads 1|NULL.
  expect_rows({
      // Keys match column names exactly: "B" leaves b NULL.
      {"SELECT * FROM jsonb_populate_record(NULL::pr, '{\"a\":1,\"B\":\"x\",\"c\":[1,2],\"d\":\"2024-01-02\"}'::jsonb)",
       "1|NULL|[1,2]|2024-01-02"},
      {"SELECT a FROM jsonb_populate_record(NULL::pr, '{\"a\":\"42\"}'::jsonb)", "42"},
      {"SELECT b FROM jsonb_populate_record(NULL::pr, '{\"b\":{\"x\":true}}'::jsonb)", "{\"x\":true}"},
      {"SELECT a, b FROM jsonb_populate_recordset(NULL::pr, '[{\"a\":1},{\"a\":2,\"b\":\"y\"}]'::jsonb)",
       "1|NULL, 2|y"},
      {"SELECT a FROM jsonb_populate_recordset(NULL::pr, '[]'::jsonb)", ""},
      // A NULL document gives no rows (PostgreSQL: one row of NULLs).
      {"SELECT a FROM jsonb_populate_record(NULL::pr, NULL)", ""},
      {"SELECT a FROM jsonb_populate_recordset(NULL::pr, '[1]'::jsonb)",
       "invalid value: jsonb_populate_recordset array elements must be objects"},
      {"SELECT a FROM jsonb_populate_recordset(NULL::pr, '{}'::jsonb)",
       "invalid value: jsonb_populate_recordset requires JSON array"},
      {"SELECT a FROM jsonb_populate_record(NULL::pr, '[]'::jsonb)",
       "invalid value: jsonb_populate_record requires JSON object"},
      {"SELECT * FROM jsonb_populate_record(NULL::nosuch, '{}'::jsonb)",
       "table 'row type 'nosuch' (used in JSONB_POPULATE_RECORD)' not found"},
      {"SELECT * FROM jsonb_populate_record(1, '{}'::jsonb)",
       "invalid value: JSONB_POPULATE_RECORD: first argument must be NULL::table_type"},
      {"SELECT * FROM jsonb_populate_recordset(NULL::pr)",
       "invalid value: JSONB_POPULATE_RECORDSET requires 2 arguments: NULL::table_type, jsonb"},
      {"SELECT * FROM jsonb_populate_record(NULL::pr, 'x')", "type mismatch: expected JSON or JSONB, got TEXT"},
      {"SELECT * FROM jsonb_populate_record(NULL::pr, '{\"d\":\"soon\"}'::jsonb)",
       "invalid value: cannot cast TEXT to DATE"},
  });
}

// The row path decides how many rows there are, and column paths are then read relative to the
// current item, which is why PATH '$' means the item itself.
TEST_F(TableFunctionE2e, json_table_walks_paths_nested_groups_and_types) {
  // Over [[1,2],[3]] the inner arrays are unwrapped as well, giving three rows, not two. Sibling
  // groups of 2 and 3 items give 2 * 3 = 6 rows, yet a group that matches nothing does not remove
  // the row: id 7 stays, with y NULL. For the string "42" a TEXT column drops the quotes and a
  // JSONB column keeps them.
  expect_rows({
      {"SELECT * FROM JSON_TABLE('[[1,2],[3]]'::jsonb, '$[*]' COLUMNS (v INTEGER PATH '$'))", "1, 2, 3"},
      {"SELECT * FROM JSON_TABLE('[{\"a\":1},{\"a\":2}]'::json, '$[*]' COLUMNS (n FOR ORDINALITY, a INTEGER PATH "
       "'$.a'))",
       "1|1, 2|2"},
      // Sibling groups combine, the second fastest; ordinals restart per group.
      {"SELECT * FROM JSON_TABLE('{\"x\":[1,2],\"y\":[\"a\",\"b\",\"c\"]}'::jsonb, '$' COLUMNS (NESTED PATH "
       "'$.x[*]' COLUMNS (x INTEGER PATH '$'), NESTED PATH '$.y[*]' COLUMNS (o FOR ORDINALITY, y TEXT PATH '$')))",
       "1|1|a, 1|2|b, 1|3|c, 2|1|a, 2|2|b, 2|3|c"},
      {"SELECT * FROM JSON_TABLE('[{\"id\":7,\"x\":[1]}]'::jsonb, '$[*]' COLUMNS (id INTEGER PATH '$.id', NESTED PATH "
       "'$.x[*]' COLUMNS (x INTEGER PATH '$'), NESTED PATH '$.none[*]' COLUMNS (y TEXT PATH '$')))",
       "7|1|NULL"},
      // Steps of the wrong kind match nothing; -1 is the last element; EXISTS is never NULL.
      {"SELECT * FROM JSON_TABLE('[{\"a\":[5,6]}]'::jsonb, '$[*]' COLUMNS (m INTEGER PATH '$[0]', l INTEGER PATH "
       "'$.a[-1]', p INTEGER PATH '$.a[9]', e BOOLEAN EXISTS PATH '$.b', f BOOLEAN EXISTS PATH '$.a'))",
       "NULL|6|NULL|FALSE|TRUE"},
      {"SELECT * FROM JSON_TABLE('[\"42\", {\"k\":1}]'::jsonb, '$[*]' COLUMNS (t TEXT PATH '$', j JSONB PATH '$'))",
       "42|\"42\", {\"k\":1}|{\"k\":1}"},
      {"SELECT * FROM JSON_TABLE('[\"42\"]'::jsonb, '$[*]' COLUMNS (v INTEGER PATH '$'))", "42"},
      {"SELECT jt.v FROM JSON_TABLE('[1]'::jsonb, '$[*]' COLUMNS (v INTEGER PATH '$')) AS jt", "1"},
      {"SELECT * FROM JSON_TABLE(NULL, '$[*]' COLUMNS (v INTEGER PATH '$'))", ""},
      {"SELECT * FROM JSON_TABLE('[{\"b\":1}]'::jsonb, '$[*]' COLUMNS (a INTEGER PATH '$.a' NULL ON EMPTY ERROR ON "
       "ERROR))",
       "NULL"},
  });
}

TEST_F(TableFunctionE2e, json_table_refusals) {
  // A value that does not fit is an error and is not rounded or turned into NULL: 1.5 is refused
  // for INTEGER. The clause cases use '[{}]', where a is missing, and the last one puts the clause
  // inside a NESTED PATH, so nested columns have to be checked too.
  expect_rows({
      {"SELECT * FROM JSON_TABLE('[1.5]'::jsonb, '$[*]' COLUMNS (v INTEGER PATH '$'))",
       "invalid value: JSON_TABLE: number not i64"},
      {"SELECT * FROM JSON_TABLE('[[1]]'::jsonb, '$[*]' COLUMNS (v DATE PATH '$'))",
       "invalid value: JSON_TABLE: cannot coerce value to DATE"},
      {"SELECT * FROM JSON_TABLE('[1]'::jsonb, '$[' COLUMNS (v INTEGER PATH '$'))", "invalid value: unterminated index"},
      {"SELECT * FROM JSON_TABLE('[1]', '$[*]' COLUMNS (v INTEGER PATH '$'))",
       "type mismatch: expected JSON or JSONB, got TEXT"},
      // A clause that asks for other than NULL on empty and an error on error.
      {"SELECT * FROM JSON_TABLE('[{}]'::jsonb, '$[*]' COLUMNS (a INTEGER PATH '$.a' DEFAULT 0 ON EMPTY))",
       "unsupported: JSON_TABLE ON EMPTY or ON ERROR clause"},
      {"SELECT * FROM JSON_TABLE('[{}]'::jsonb, '$[*]' COLUMNS (a INTEGER PATH '$.a' ERROR ON EMPTY))",
       "unsupported: JSON_TABLE ON EMPTY or ON ERROR clause"},
      {"SELECT * FROM JSON_TABLE('[{}]'::jsonb, '$[*]' COLUMNS (a INTEGER PATH '$.a' NULL ON ERROR))",
       "unsupported: JSON_TABLE ON EMPTY or ON ERROR clause"},
      {"SELECT * FROM JSON_TABLE('[{}]'::jsonb, '$' COLUMNS (NESTED PATH '$[*]' COLUMNS (a INTEGER PATH '$.a' "
       "DEFAULT 1 ON ERROR)))",
       "unsupported: JSON_TABLE ON EMPTY or ON ERROR clause"},
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
