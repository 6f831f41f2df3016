// The JSON accessors and inspection functions as SQL text: JSON_EXTRACT, the
// EXTRACT_PATH functions, TYPEOF, ARRAY_LENGTH, OBJECT_LENGTH, PRETTY and
// JSON_VALID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// A missing member and a JSON null both come back as SQL NULL, so callers cannot tell them apart
// here. A string result loses its quotes, while an object or array is returned as compact JSON
// text. On an array, `.1` works as an index just like `[1]`, and a negative index counts from the
// end, so `$[-1]` on [5,6] gives 6.
TEST(JsonAccessors, extract_by_dollar_path) {
  // The path's type is checked before the document's: JSON_EXTRACT(1, 1) complains about the path,
  // and the document is blamed once the path is TEXT.
  const std::vector<SqlCase> cases = {
      {R"(JSON_EXTRACT('{"a":{"b":[10,20]}}'::JSON, '$.a.b[1]'))", "TEXT 20"},
      {R"(JSON_EXTRACT('{"a":{"b":[10,20]}}'::JSON, '$.a'))", R"(TEXT {"b":[10,20]})"},
      {R"(JSON_EXTRACT('{"a":{"b":[10,20]}}'::JSON, '$.a.x'))", "NULL"},
      {R"(JSON_EXTRACT('{"a":"x"}'::JSON, '$.a'))", "TEXT x"},
      {R"(JSON_EXTRACT('{"a":null}'::JSON, '$.a'))", "NULL"},
      {R"(JSON_EXTRACT('{"a":1}'::JSONB, '$'))", R"(TEXT {"a":1})"},
      {"JSON_EXTRACT('[5,6]'::JSON, '$[-1]')", "TEXT 6"},
      {R"(JSON_EXTRACT('{"a":[5,6]}'::JSON, '$.a.1'))", "TEXT 6"},
      {R"(JSON_EXTRACT('{"a b":1}'::JSON, '$["a b"]'))", "TEXT 1"},
      {R"(JSON_EXTRACT('{"a":1}'::JSON, '["a"]'::JSON))", "type mismatch: expected TEXT path, got JSON"},
      {"JSON_EXTRACT(1, 1)", "type mismatch: expected TEXT path, got INTEGER"},
      {"JSON_EXTRACT(1, '$')", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {"JSON_EXTRACT('[1]'::JSON, '$[0')", "invalid value: unterminated index"},
      {"JSON_EXTRACT('[1]'::JSON, NULL)", "NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// The container decides how a path element is read. For an object, the integer 1 is the member
// name "1"; for an array, the element must be an integer with an optional sign, so '+1' picks the
// second element and '-0' the first, while ' 1', '1.0', '+' and the empty string are errors. An
// index out of range, a missing member or a step into a scalar gives NULL instead.
TEST(JsonAccessors, extract_by_path_elements) {
  // The function's name, not the argument's type, decides between a JSON and a JSONB result, so
  // JSON_EXTRACT_PATH on JSONB returns JSON. The forms differ on a JSON null: the plain one keeps
  // it as a document, the TEXT one turns it into SQL NULL. With no path elements the whole
  // document comes back.
  const std::vector<SqlCase> cases = {
      {R"(JSONB_EXTRACT_PATH('{"a":[1,2]}'::JSONB, 'a', '1'))", "JSONB 2"},
      {R"(JSONB_EXTRACT_PATH('{"a":[1,2]}'::JSONB, 'a', -1))", "JSONB 2"},
      {R"(JSONB_EXTRACT_PATH('{"a":[1,2]}'::JSONB, 'a', 'x'))", "invalid value: array path key not integer: x"},
      {R"(JSONB_EXTRACT_PATH('{"a":[1,2]}'::JSONB, 'a', '5'))", "NULL"},
      {R"(JSONB_EXTRACT_PATH('{"a":[1,2]}'::JSONB, 'a', NULL))", "NULL"},
      {R"(JSONB_EXTRACT_PATH('{"a":[1,2]}'::JSONB, 'b'))", "NULL"},
      {R"(JSONB_EXTRACT_PATH('{"a":[1,2]}'::JSONB, 'a', '0', '0'))", "NULL"},
      {R"(JSONB_EXTRACT_PATH('{"a":[1,2]}'::JSONB))", R"(JSONB {"a":[1,2]})"},
      {R"(JSON_EXTRACT_PATH('{"a":[1,2]}'::JSONB, 'a'))", "JSON [1,2]"},
      {R"(JSON_EXTRACT_PATH('{"1":"x"}'::JSON, 1))", R"(JSON "x")"},
      {R"(JSON_EXTRACT_PATH('{"a":null}'::JSON, 'a'))", "JSON null"},
      {R"(JSON_EXTRACT_PATH_TEXT('{"a":null}'::JSON, 'a'))", "NULL"},
      {R"(JSON_EXTRACT_PATH_TEXT('{"a":"x"}'::JSON, 'a'))", "TEXT x"},
      {R"(JSONB_EXTRACT_PATH_TEXT('{"a":[1]}'::JSON, 'a'))", "TEXT [1]"},
      {"JSON_EXTRACT_PATH('[1,2]'::JSON, ' 1')", "invalid value: array path key not integer:  1"},
      {"JSON_EXTRACT_PATH('[1,2]'::JSON, '1.0')", "invalid value: array path key not integer: 1.0"},
      {"JSON_EXTRACT_PATH('[1,2]'::JSON, '+')", "invalid value: array path key not integer: +"},
      {"JSON_EXTRACT_PATH('[1,2]'::JSON, '')", "invalid value: array path key not integer: "},
      {"JSON_EXTRACT_PATH('[1,2]'::JSON, '+1')", "JSON 2"},
      {"JSON_EXTRACT_PATH('[1,2]'::JSON, '-0')", "JSON 1"},
      {"JSON_EXTRACT_PATH(NULL, 'a')", "NULL"},
      {"JSON_EXTRACT_PATH('a', 'a')", "type mismatch: expected JSON or JSONB, got TEXT"},
      {"JSON_EXTRACT_PATH()", "invalid value: JSON_EXTRACT_PATH requires at least 1 argument"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// Lengths count the top level, so a nested array or object adds one: [1,[2,3],{"a":4},"x"] has
// length 4. Repeated keys count once, which makes {"a":1,"a":2} length 1. The JSON_ variants
// report errors under the jsonb_ names, and the expected texts depend on that.
TEST(JsonAccessors, types_and_lengths) {
  const std::vector<SqlCase> cases = {
      {"JSONB_TYPEOF('1.5'::JSONB)", "TEXT number"},
      {"JSONB_TYPEOF('7'::JSONB)", "TEXT number"},
      {"JSON_TYPEOF('null'::JSON)", "TEXT null"},
      {"JSONB_TYPEOF('null'::JSONB)", "TEXT null"},
      {R"(JSON_TYPEOF('"s"'::JSON))", "TEXT string"},
      {"JSONB_TYPEOF('false'::JSONB)", "TEXT boolean"},
      {"JSON_TYPEOF('[1]'::JSONB)", "TEXT array"},
      {"JSONB_TYPEOF('{}'::JSON)", "TEXT object"},
      {"JSON_TYPEOF(1)", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {"JSONB_ARRAY_LENGTH('[]'::JSONB)", "INTEGER 0"},
      {"JSONB_ARRAY_LENGTH('[1,[2,3],{\"a\":4},\"x\"]'::JSONB)", "INTEGER 4"},
      {"JSON_ARRAY_LENGTH('[1,[2,3]]'::JSON)", "INTEGER 2"},
      {"JSON_ARRAY_LENGTH('{}'::JSON)", "invalid value: jsonb_array_length called on non-array"},
      {"JSONB_ARRAY_LENGTH('1'::JSONB)", "invalid value: jsonb_array_length called on non-array"},
      {R"(JSONB_OBJECT_LENGTH('{"a":1,"b":{"c":2}}'::JSONB))", "INTEGER 2"},
      {R"(JSON_OBJECT_LENGTH('{"a":1,"a":2}'::JSON))", "INTEGER 1"},
      {"JSON_OBJECT_LENGTH('[1]'::JSON)", "invalid value: jsonb_object_length called on non-object"},
      {"JSONB_OBJECT_LENGTH('[1]'::JSONB)", "invalid value: jsonb_object_length called on non-object"},
      {"JSON_ARRAY_LENGTH(NULL)", "NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// JSONB is inspected header by header: a malformed element is found only
// when a step lands on it.
TEST(JsonAccessors, jsonb_inspected_in_place) {
  // Handing the value over as a literal node bypasses the SQL parser, since a cast from text could
  // not produce these malformed bytes.
  const auto call = [](const char* name, Value v) { return eval_text(fn(name, {lit(std::move(v))})); };
  // [NaN]: a decode would refuse the real; the type and the count do not read it.
  const Value nan_array = Value::jsonb({0x69, 0x40, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F});
  EXPECT_EQ(call("JSONB_TYPEOF", nan_array), "TEXT array");
  EXPECT_EQ(call("JSONB_ARRAY_LENGTH", nan_array), "INTEGER 1");
  // Printing has to read the number itself, so the value that passed the two checks above fails
  // here. A change that makes the type or the count decode elements would bring this error to them
  // as well.
  EXPECT_EQ(call("JSONB_PRETTY", nan_array), "invalid value: non-finite JSONB number");
  // An element whose size runs past its array, and an object key without value.
  EXPECT_EQ(call("JSONB_ARRAY_LENGTH", Value::jsonb({0x62, 0x10, 0x53})), "invalid value: JSONB payload truncated");
  // After the key the count steps on to a value and finds no bytes left, which gives the same
  // message as a document with no bytes at all.
  EXPECT_EQ(call("JSONB_OBJECT_LENGTH", Value::jsonb({0x72, 0x51, 'a'})), "invalid value: empty JSONB");
  EXPECT_EQ(call("JSONB_TYPEOF", Value::jsonb({0x80})), "invalid value: invalid JSONB type tag");
}

TEST(JsonAccessors, pretty_text_and_validity) {
  // PRETTY prints members in key order, not input order, with two spaces per level, and keeps
  // empty containers on one line. JSON_VALID answers TRUE for a JSON value but FALSE for JSONB and
  // INTEGER, without a type error; NULL still gives NULL. Text after a complete document, as in
  // '[1] x', makes it invalid.
  const std::vector<SqlCase> cases = {
      {R"(JSONB_PRETTY('{"b":[1,2],"a":{}}'::JSONB))", "TEXT {\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {"JSON_PRETTY('[]'::JSON)", "TEXT []"},
      {R"(JSON_PRETTY('{"a":1}'::JSON))", "TEXT {\n  \"a\": 1\n}"},
      {R"(JSON_PRETTY('"x"'::JSONB))", R"(TEXT "x")"},
      {"JSON_PRETTY('x')", "type mismatch: expected JSON or JSONB, got TEXT"},
      {R"(JSON_VALID('{"a":1}'))", "BOOLEAN TRUE"},
      {"JSON_VALID('{a:1}')", "BOOLEAN FALSE"},
      {"JSON_VALID('')", "BOOLEAN FALSE"},
      {"JSON_VALID('[1] x')", "BOOLEAN FALSE"},
      {"JSON_VALID('[1]'::JSON)", "BOOLEAN TRUE"},
      {"JSON_VALID('[1]'::JSONB)", "BOOLEAN FALSE"},
      {"JSON_VALID(1)", "BOOLEAN FALSE"},
      {"JSON_VALID(NULL)", "NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
  // The brackets balance, but 200 levels exceed the reader's depth limit. JSON_VALID must answer
  // FALSE here and not let the recursion error out.
  EXPECT_EQ(eval_sql("JSON_VALID('" + std::string(200, '[') + std::string(200, ']') + "')"), "BOOLEAN FALSE");
}

TEST(JsonAccessors, a_tripped_flag_ends_every_accessor) {
  CancelFlag flag{true};
  EvalScope scope;
  // The scope keeps a bare pointer to the flag, so the flag has to live at least as long as the
  // scope is used.
  scope.interrupt = &flag;
  // Some of these calls would otherwise fail on a type, such as JSON_ARRAY_LENGTH(1), and
  // JSON_VALID(1) would answer FALSE at once. Listing them shows that the flag is looked at before
  // the arguments are judged, even on paths that do almost no work.
  for (const char* sql : {"JSON_EXTRACT('[1]'::JSON, 1)", "JSONB_EXTRACT_PATH('[1]'::JSONB, '0')",
                          "JSON_EXTRACT_PATH_TEXT('[1]'::JSON)", "JSONB_TYPEOF('1'::JSONB)",
                          "JSON_ARRAY_LENGTH(1)", "JSONB_OBJECT_LENGTH('{}'::JSONB)", "JSON_PRETTY('1'::JSON)",
                          "JSON_VALID('[1]')", "JSON_VALID(1)"}) {
    EXPECT_EQ(eval_sql(sql, scope), "storage error: the operation was cancelled") << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
