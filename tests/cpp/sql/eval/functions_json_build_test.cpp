// The JSON constructors and modifiers as SQL text: TO_JSON(B), ROW_TO_JSON(B),
// the BUILD functions, JSON_OBJECT, SET, INSERT and STRIP_NULLS.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// TO_JSON(NULL) is SQL NULL, but ROW_TO_JSON(NULL) is the JSON document null. Reals keep their
// fraction and sign, so 1.0 does not collapse to 1 nor -0.0 to 0, and an infinity is refused
// because JSON has no spelling for it. Passing JSON through TO_JSON sorts its keys.
TEST(JsonConstructors, values_become_json) {
  // In the object builders a pair with a NULL key is dropped, while a NULL value is kept as null.
  // A repeated key keeps the last value. Keys that are not text are converted to their SQL text,
  // so TRUE becomes "TRUE" in capitals, unlike the JSON value true.
  const std::vector<SqlCase> cases = {
      {"TO_JSON(NULL)", "NULL"},
      {"ROW_TO_JSON(NULL)", "JSON null"},
      {"TO_JSONB(1)", "JSONB 1"},
      {"TO_JSON(1.0)", "JSON 1.0"},
      {"TO_JSON(0.1)", "JSON 0.1"},
      {"TO_JSON(-0.0)", "JSON -0.0"},
      {"TO_JSON(1e300)", "JSON 1e300"},
      {"TO_JSON('a\"b')", R"(JSON "a\"b")"},
      {"TO_JSON(TRUE)", "JSON true"},
      {"TO_JSON(CAST('inf' AS REAL))", "invalid value: non-finite number"},
      {R"(TO_JSON('{"b":1, "a":2}'::JSON))", R"(JSON {"a":2,"b":1})"},
      {R"(TO_JSONB('{"b":1, "a":2}'::JSON))", R"(JSONB {"a":2,"b":1})"},
      {"TO_JSON(DATE '2024-03-09')", R"(JSON "2024-03-09")"},
      {"TO_JSON(INTERVAL '1 day')", R"(JSON "1 day")"},
      {"TO_JSON(ARRAY[1, NULL, 3])", "JSON [1,null,3]"},
      {"TO_JSON(ARRAY['a', 'b'])", R"(JSON ["a","b"])"},
      {"TO_JSON(1, 2)", "invalid value: TO_JSON requires 1 argument(s), got 2"},
      {"JSON_BUILD_ARRAY()", "JSON []"},
      {"JSON_BUILD_ARRAY(1, NULL, 'x')", R"(JSON [1,null,"x"])"},
      {"JSONB_BUILD_ARRAY(1.5, TRUE, '[1]'::JSON)", "JSONB [1.5,true,[1]]"},
      {"JSONB_BUILD_OBJECT('a', 1, 'a', 2)", R"(JSONB {"a":2})"},
      {"JSON_BUILD_OBJECT(NULL, 1, 'b', 2)", R"(JSON {"b":2})"},
      {"JSON_BUILD_OBJECT(1, 2)", R"(JSON {"1":2})"},
      {"JSON_BUILD_OBJECT(TRUE, 1)", R"(JSON {"TRUE":1})"},
      {"JSON_BUILD_OBJECT('b', 1, 'a', NULL)", R"(JSON {"a":null,"b":1})"},
      {"JSON_BUILD_OBJECT()", "JSON {}"},
      {"JSON_BUILD_OBJECT('a')", "invalid value: jsonb_build_object requires an even number of arguments"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// Wraps the integer 1 in `depth` one-element arrays: depth 0 is the bare integer, depth 2 is
// [[1]].
Value nested_sql_array(int depth) {
  Value v = Value::integer(1);
  for (int i = 0; i < depth; ++i) v = Value::array({v});
  return v;
}

// Values no SQL literal spells: BLOB, VECTOR, a REAL NaN, deeply nested ARRAY.
TEST(JsonConstructors, blobs_vectors_and_non_finite_numbers) {
  // The object adds one level to the 126 arrays, which makes 127, the deepest result accepted. The
  // next check goes to 128 levels and must fail.
  EXPECT_EQ(eval_text(fn("JSON_BUILD_OBJECT", {t("a"), lit(nested_sql_array(126))})),
            "JSON {\"a\":" + std::string(126, '[') + "1" + std::string(126, ']') + "}");
  EXPECT_EQ(eval_text(fn("TO_JSON", {lit(nested_sql_array(128))})), "invalid value: recursion limit exceeded");
  // Vector elements are 32-bit floats widened to double before printing, so 0.1F shows as
  // 0.10000000149011612. A NaN inside a vector becomes null, while a NaN given as a REAL is an
  // error; the two paths must stay separate.
  expect_tree_cases({
      {"blob", fn("TO_JSON", {blob({0x00, 0xFF})}), R"(JSON "00ff")"},
      {"empty blob", fn("TO_JSON", {blob({})}), R"(JSON "")"},
      {"vector", fn("TO_JSON", {lit(Value::vector({0.5F, 0.1F}))}), "JSON [0.5,0.10000000149011612]"},
      {"vector with nan", fn("TO_JSONB", {lit(Value::vector({1.0F, std::nanf("")}))}), "JSONB [1.0,null]"},
      {"nan", fn("JSON_BUILD_ARRAY", {r(std::nan(""))}), "invalid value: non-finite number"},
  });
}

// With one argument the array is read as alternating keys and values: keys must be strings, values
// keep their type, and a last key without a partner is dropped, so ["a","b","c"] gives {"a":"b"}.
// With two arguments the keys and values come from separate lists of equal length, and there the
// values must be strings too. A plain TEXT argument counts as a list of one.
TEST(JsonConstructors, json_object_from_arrays_and_lists) {
  // A lone NULL is a type error here and not a NULL result, unlike in TO_JSON.
  const std::vector<SqlCase> cases = {
      {R"(JSON_OBJECT('["a","b","c","d"]'::JSON))", R"(JSON {"a":"b","c":"d"})"},
      {R"(JSON_OBJECT('["a",1]'::JSONB))", R"(JSON {"a":1})"},
      {R"(JSON_OBJECT('["a","b","c"]'::JSON))", R"(JSON {"a":"b"})"},
      {R"(JSON_OBJECT('["a"]'::JSON))", "JSON {}"},
      {R"(JSON_OBJECT('["a",1,"a",2]'::JSON))", R"(JSON {"a":2})"},
      {R"(JSON_OBJECT('[1,"a"]'::JSON))", "invalid value: json_object key must be string"},
      {R"(JSON_OBJECT('{"a":1}'::JSON))", "invalid value: json_object expects text array"},
      {"JSON_OBJECT(NULL)", "type mismatch: expected JSON or JSONB, got NULL"},
      {"JSON_OBJECT('k', 'v')", R"(JSON {"k":"v"})"},
      {R"(JSON_OBJECT('["a","b"]'::JSON, '["1","2"]'::JSON))", R"(JSON {"a":"1","b":"2"})"},
      {R"(JSON_OBJECT('["a","b"]'::JSON, '["1"]'::JSON))",
       "invalid value: json_object: keys and values must be same length"},
      {R"(JSON_OBJECT('["a"]'::JSON, '[1]'::JSON))", "invalid value: array elements must be strings"},
      {"JSON_OBJECT()", "invalid value: json_object requires 1 or 2 arguments"},
      {"JSON_OBJECT('a', 'b', 'c')", "invalid value: json_object requires 1 or 2 arguments"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// A TEXT replacement is parsed as JSON, so '2' stores a number and a bare x is a syntax error;
// other types are converted, and NULL stores null. A missing key or index is created when the
// fourth argument is left out, but FALSE, NULL and the integer 1 each prevent it. A NULL document
// gives NULL, whereas a NULL path is a type error.
TEST(JsonModifiers, set_and_insert) {
  // Array positions beyond either end are clamped when SET creates: on [1,2,3], {5} appends and
  // {-5} prepends. INSERT puts the value before the position unless its fourth argument is TRUE,
  // so {-1} lands between 2 and 3, or after 3 with TRUE. It refuses an existing object key. SET
  // creates just the last step of a path, never a missing parent, and an index step such as {0}
  // does not match an object.
  const std::vector<SqlCase> cases = {
      {R"(JSONB_SET('{"a":1}'::JSONB, '{a}', '2'))", R"(JSONB {"a":2})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{b}', '2'))", R"(JSONB {"a":1,"b":2})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{b}', '2', FALSE))", R"(JSONB {"a":1})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{b}', '2', NULL))", R"(JSONB {"a":1})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{b}', '2', 1))", R"(JSONB {"a":1})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{a}', 'x'))", "invalid value: invalid JSON: expected value at line 1 column 1"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{a}', NULL))", R"(JSONB {"a":null})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{a}', 2.5))", R"(JSONB {"a":2.5})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, NULL, '2'))", "type mismatch: expected TEXT or path array, got NULL"},
      {"JSONB_SET(NULL, '{a}', '2')", "NULL"},
      {"JSONB_SET('[1,2,3]'::JSONB, '{-1}', '9')", "JSONB [1,2,9]"},
      {"JSONB_SET('[1,2,3]'::JSONB, '{5}', '9')", "JSONB [1,2,3,9]"},
      {"JSONB_SET('[1,2,3]'::JSONB, '{5}', '9', FALSE)", "JSONB [1,2,3]"},
      {"JSONB_SET('[1,2,3]'::JSONB, '{-5}', '9')", "JSONB [9,1,2,3]"},
      {"JSONB_SET('[1,2,3]'::JSONB, '{-5}', '9', FALSE)", "JSONB [1,2,3]"},
      {"JSONB_SET('[1,2,3]'::JSONB, '{3}', '9', FALSE)", "JSONB [1,2,3]"},
      {R"(JSONB_SET('{"a":[1,{"b":2}]}'::JSONB, '{a,1,b}', '[3]'))", R"(JSONB {"a":[1,{"b":[3]}]})"},
      {"JSONB_INSERT('[1,2,3]'::JSONB, '{1}', '9')", "JSONB [1,9,2,3]"},
      {"JSONB_INSERT('[1,2,3]'::JSONB, '{1}', '9', TRUE)", "JSONB [1,2,9,3]"},
      {"JSONB_INSERT('[1,2,3]'::JSONB, '{-1}', '9')", "JSONB [1,2,9,3]"},
      {"JSONB_INSERT('[1,2,3]'::JSONB, '{-1}', '9', TRUE)", "JSONB [1,2,3,9]"},
      {"JSONB_INSERT('[1,2,3]'::JSONB, '{9}', '9')", "JSONB [1,2,3,9]"},
      {"JSONB_INSERT('[1,2,3]'::JSONB, '{9}', '9', TRUE)", "JSONB [1,2,3,9]"},
      {"JSONB_INSERT('[1,2,3]'::JSONB, '{-9}', '9')", "JSONB [9,1,2,3]"},
      {R"(JSONB_INSERT('{"a":1}'::JSONB, '{b}', '2'))", R"(JSONB {"a":1,"b":2})"},
      {R"(JSONB_INSERT('{"a":1}'::JSONB, '{a}', '2'))",
       "invalid value: cannot replace existing key; jsonb_set replaces a key's value"},
      {R"(JSON_INSERT('{"a":1}'::JSON, '{a}', '2'))",
       "invalid value: cannot replace existing key; jsonb_set replaces a key's value"},
      // Paths that lead nowhere or do not fit change nothing.
      {R"(JSONB_SET('{"a":1}'::JSONB, '{x,y}', '2'))", R"(JSONB {"a":1})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{a,b}', '2'))", R"(JSONB {"a":1})"},
      {R"(JSONB_SET('{"a":1}'::JSONB, '{0}', '2'))", R"(JSONB {"a":1})"},
      {"JSONB_SET('[1]'::JSONB, '$.a', '2')", "JSONB [1]"},
      {"JSONB_SET('[1]'::JSONB, '$[*]', '2')", "JSONB [1]"},
      {"JSONB_SET('[1]'::JSONB, '[]'::JSON, '2')", "JSONB [1]"},
      {"JSONB_SET('[[1]]'::JSONB, '[\"0\",0]'::JSON, '2')", "JSONB [[1]]"},
      {"JSONB_SET('1'::JSONB, '{a}', '2')", "JSONB 1"},
      {R"(JSON_SET('{"a":1}'::JSONB, '{a}', '2'))", R"(JSON {"a":2})"},
      {R"(JSONB_SET('{"a":1}'::JSON, '{a}', '2'))", R"(JSONB {"a":2})"},
      {"JSONB_SET(1, '{a}', '2')", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {"JSONB_SET('[1]'::JSONB, '{0}')", "invalid value: JSONB_SET requires 3 or 4 arguments"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// Stripping removes object members whose value is null, at every level, and leaves nulls in
// arrays, since removing those would shift the other elements. An object that loses its last
// member stays as {}, and a document that is itself null is returned unchanged.
TEST(JsonModifiers, strip_nulls) {
  const std::vector<SqlCase> cases = {
      {R"(JSONB_STRIP_NULLS('{"a":null,"b":[null,{"c":null}]}'::JSONB))", R"(JSONB {"b":[null,{}]})"},
      {R"(JSON_STRIP_NULLS('{"a":{"b":null,"c":{"d":null,"e":1}}}'::JSON))", R"(JSON {"a":{"c":{"e":1}}})"},
      {"JSON_STRIP_NULLS('null'::JSON)", "JSON null"},
      {"JSONB_STRIP_NULLS('[null]'::JSON)", "JSONB [null]"},
      {"JSON_STRIP_NULLS(NULL)", "NULL"},
      {"JSON_STRIP_NULLS('x')", "type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// Gives `depth` nested arrays with nothing inside, so 2 yields [[]]. The depth must not be
// negative, because the cast to an unsigned size would make it huge.
std::string empty_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// No builder or modifier returns JSON deeper than the reader accepts.
TEST(JsonModifiers, results_stay_within_the_depth_limit) {
  // At 127 levels this text is still readable on its own, so the failures below come from the
  // level that the surrounding container adds, not from parsing the argument.
  const std::string deep = empty_arrays(127);
  const std::string too_deep = "invalid value: recursion limit exceeded";
  // The input here is exactly 127 levels deep, one outer array around 126. It must be accepted,
  // and replacing its element leaves a shallow result.
  EXPECT_EQ(eval_sql("JSONB_SET('[" + empty_arrays(126) + "]'::JSONB, '{0}', '1')"), "JSONB [1]");
  EXPECT_EQ(eval_sql("JSONB_SET('[1]'::JSONB, '{0}', '" + deep + "')"), too_deep);
  EXPECT_EQ(eval_sql("JSON_SET('{\"a\":1}'::JSON, '{a}', '" + deep + "')"), too_deep);
  EXPECT_EQ(eval_sql("JSONB_INSERT('[]'::JSONB, '{0}', '" + deep + "')"), too_deep);
  EXPECT_EQ(eval_sql("JSONB_BUILD_ARRAY('" + deep + "'::JSONB)"), too_deep);
  EXPECT_EQ(eval_sql("JSON_BUILD_OBJECT('a', '" + deep + "'::JSON)"), too_deep);
  // Calls nested deeper than the parser reads, so built as a tree.
  Expr nested = i(1);
  // Each pass moves the tree into a new call and assigns it back, so the innermost argument stays
  // the integer 1 and each call adds one array level.
  for (int level = 0; level < 127; ++level) nested = fn("JSONB_BUILD_ARRAY", {std::move(nested)});
  // This check has to come before the next one, which moves the tree away.
  EXPECT_EQ(eval_text(nested), "JSONB " + std::string(127, '[') + "1" + std::string(127, ']'));
  // One more call makes 128 levels, the first depth refused. The limit therefore applies to what a
  // builder returns, even when no JSON text is parsed on the way.
  EXPECT_EQ(eval_text(fn("JSONB_BUILD_ARRAY", {std::move(nested)})), too_deep);
}

TEST(JsonModifiers, a_tripped_flag_ends_every_constructor) {
  CancelFlag flag{true};
  EvalScope scope;
  scope.interrupt = &flag;
  // JSON_OBJECT() and JSONB_BUILD_OBJECT('a') have a wrong number of arguments, and JSON_INSERT(1,
  // 1, 1) a wrong type. Each would report its own error without the flag, so the flag must be
  // tested before the arguments are counted or inspected.
  for (const char* sql : {"TO_JSON(1)", "ROW_TO_JSON(NULL)", "JSON_BUILD_ARRAY()", "JSONB_BUILD_OBJECT('a')",
                          "JSON_OBJECT()", "JSONB_SET('[1]'::JSONB, '{0}', '2')", "JSON_INSERT(1, 1, 1)",
                          "JSONB_STRIP_NULLS('[]'::JSONB)"}) {
    EXPECT_EQ(eval_sql(sql, scope), "storage error: the operation was cancelled") << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
