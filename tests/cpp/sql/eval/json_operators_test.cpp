// The JSON operators `->`, `->>`, `#>`, `#>>`, `@>`, `<@`, `#-` and `||` as
// SQL text: lookups, paths, containment, deletion, concatenation, their errors,
// in-place reading of JSONB, the depth limit and cancellation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

TEST(JsonOperators, member_and_element_lookups) {
  // A negative index counts from the end: in [1,2,3], -1 is 3 - 1 = 2, the last element, while -4
  // gives -1, out of range, and so NULL. With -> a text key does not index an array, so '0' finds
  // nothing. A JSON null stays a JSON value under -> but becomes SQL NULL under ->>. JSONB shows
  // 1e2 as the real 100.0, where JSON keeps the digits 1.50 as written.
  const std::vector<SqlCase> cases = {
      {R"('{"a":{"b":1}}'::JSONB -> 'a')", R"(JSONB {"b":1})"},
      {R"('{"a":{"b":1}}'::JSONB -> 0)", "NULL"},
      {"'[1,2,3]'::JSONB -> -1", "JSONB 3"},
      {"'[1,2,3]'::JSONB -> 3", "NULL"},
      {"'[1,2,3]'::JSONB -> -4", "NULL"},
      {"'[1,2]'::JSONB -> '0'", "NULL"},
      {"'[1,2]'::JSONB -> 1.5", "NULL"},
      {R"('{"a":null}'::JSON -> 'a')", "JSON null"},
      {R"('{"a":null}'::JSONB -> 'a')", "JSONB null"},
      {R"('{"a":null}'::JSON ->> 'a')", "NULL"},
      {R"('{"a":null}'::JSONB ->> 'a')", "NULL"},
      {R"('{"a":"x\"y"}'::JSON ->> 'a')", R"(TEXT x"y)"},
      {R"('{"a":"x\"y"}'::JSONB ->> 'a')", R"(TEXT x"y)"},
      {R"('{"a":[1, 2]}'::JSON ->> 'a')", "TEXT [1,2]"},
      {R"('{"a":[1, {"c":2,"b":1}]}'::JSONB ->> 'a')", R"(TEXT [1,{"b":1,"c":2}])"},
      {R"('{"a":true}'::JSONB ->> 'a')", "TEXT true"},
      {"'[2.5]'::JSONB ->> 0", "TEXT 2.5"},
      {"'[-7, 1e2]'::JSONB ->> 0", "TEXT -7"},
      {"'[-7, 1e2]'::JSONB ->> 1", "TEXT 100.0"},
      {"'[-7, 1.50]'::JSON ->> 1", "TEXT 1.50"},
      {"'[1,2]'::JSON -> 1", "JSON 2"},
      {R"('{"b":{"y":1, "x":2}}'::JSON -> 'b')", R"(JSON {"x":2,"y":1})"},
      {R"('{"a":1}'::JSONB -> NULL)", "NULL"},
      {"1 -> 'a'", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {"'x' ->> 1", "type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

TEST(JsonOperators, values_at_paths) {
  // Path segments written as text can index arrays, unlike a text key of ->: "1" after a picks 20.
  // An empty path returns the whole document, while an empty last segment, a non-numeric segment
  // on an array and the wildcard [*] give NULL. A path of the wrong type or shape is an error
  // instead.
  const std::vector<SqlCase> cases = {
      {R"('{"a":[10,20]}'::JSONB #> '{a,1}')", "JSONB 20"},
      {R"('{"a":[10,20]}'::JSONB #> '{a,-1}')", "JSONB 20"},
      {R"('{"a":[10,20]}'::JSONB #> '$.a[0]')", "JSONB 10"},
      {R"('{"a":[10,20]}'::JSONB #> '["a", "1"]'::JSON)", "JSONB 20"},
      {R"('{"a":[10,20]}'::JSONB #> 'a')", "JSONB [10,20]"},
      {R"('{"a":[10,20]}'::JSONB #> '{}')", R"(JSONB {"a":[10,20]})"},
      {R"('{"a":[10,20]}'::JSONB #> '{a,}')", "NULL"},
      {R"('{"a":[10,20]}'::JSONB #> '{a,x}')", "NULL"},
      {R"('{"a":[10,20]}'::JSONB #> '$.a[*]')", "NULL"},
      {"'[10,20]'::JSON #> 1", "JSON 20"},
      {R"('{"a":[10,20]}'::JSON #>> '{a,0}')", "TEXT 10"},
      {R"('{"a":{"b":"x"}}'::JSON #>> '{a,b}')", "TEXT x"},
      {R"('{"a":null}'::JSONB #>> '{a}')", "NULL"},
      {R"('{"a":null}'::JSONB #> '{a}')", "JSONB null"},
      {R"('{"a":1}'::JSONB #> 1.5)", "type mismatch: expected TEXT or path array, got REAL"},
      {R"('{"a":1}'::JSONB #> '{"a":1}'::JSON)", "invalid value: path must be a JSON array"},
      {R"('{"a":1}'::JSONB #> '[true]'::JSON)", "invalid value: path segments must be strings or integers"},
      {R"('{"a":1}'::JSONB #> '$.a[0')", "invalid value: unterminated index"},
      {"5 #> '{a}'", "type mismatch: expected JSON or JSONB, got INTEGER"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// Both JSONB: bytes compared in place, so an integer never matches a real;
// with a JSON operand the trees compare decimal texts.
TEST(JsonOperators, containment) {
  // Array elements are matched level by level, so [3] is not found in [1,[2,3]] but [[3]] is.
  // Order and repetition do not count: both 2s of [2,2] match the single 2. An array contains a
  // bare scalar it holds at its top level, but the scalar "a" does not contain ["a"]. For 1.5
  // against 1.50, two JSON operands differ as text, while a JSONB right side matches because its
  // 1.50 has already become 1.5.
  const std::vector<SqlCase> cases = {
      {R"('{"a":1,"b":[1,2]}'::JSONB @> '{"b":[2]}'::JSONB)", "BOOLEAN TRUE"},
      {"'[1,[2,3]]'::JSONB @> '[3]'::JSONB", "BOOLEAN FALSE"},
      {"'[1,[2,3]]'::JSONB @> '[[3]]'::JSONB", "BOOLEAN TRUE"},
      {"'[1,2]'::JSONB @> '2'::JSONB", "BOOLEAN TRUE"},
      {"'[1,2,[3,4]]'::JSONB @> '[[3],1]'::JSONB", "BOOLEAN TRUE"},
      {"'[1,2,[3,4]]'::JSONB @> '[2,2]'::JSONB", "BOOLEAN TRUE"},
      {"'[1,2,[3,4]]'::JSONB @> '3'::JSONB", "BOOLEAN FALSE"},
      {R"('[1,2,[3,4]]'::JSONB @> '{"a":1}'::JSONB)", "BOOLEAN FALSE"},
      {R"('[{"a":1}]'::JSONB @> '{"a":1}'::JSONB)", "BOOLEAN FALSE"},
      {R"('{"a":{"b":1,"c":2}}'::JSONB @> '{"a":{"c":2}}'::JSONB)", "BOOLEAN TRUE"},
      {R"('{"a":1}'::JSONB @> '{"a":1.0}'::JSONB)", "BOOLEAN FALSE"},
      {R"('{"a":1}'::JSONB @> '{"a":"1"}'::JSONB)", "BOOLEAN FALSE"},
      {R"('{"a":1.5}'::JSONB @> '{"a":1.50}'::JSONB)", "BOOLEAN TRUE"},
      {R"('{"a":1.5}'::JSON @> '{"a":1.50}'::JSONB)", "BOOLEAN TRUE"},
      {R"('{"a":1.5}'::JSON @> '{"a":1.50}'::JSON)", "BOOLEAN FALSE"},
      {R"('{"a":1}'::JSON @> '{"a":1.0}'::JSON)", "BOOLEAN FALSE"},
      {"'{}'::JSONB @> '{}'::JSONB", "BOOLEAN TRUE"},
      {"'[]'::JSONB @> '[]'::JSONB", "BOOLEAN TRUE"},
      {"'[]'::JSONB @> '[1]'::JSONB", "BOOLEAN FALSE"},
      {"'[1]'::JSONB @> '{}'::JSONB", "BOOLEAN FALSE"},
      {R"('{"a":1}'::JSONB @> '[]'::JSONB)", "BOOLEAN FALSE"},
      {R"('{"a":1}'::JSONB @> '1'::JSONB)", "BOOLEAN FALSE"},
      {"'1'::JSONB @> '1'::JSONB", "BOOLEAN TRUE"},
      {R"('"a"'::JSONB @> '"a"'::JSONB)", "BOOLEAN TRUE"},
      {R"('"a"'::JSONB @> '["a"]'::JSONB)", "BOOLEAN FALSE"},
      {R"('{"a":[1,2],"b":{"c":[3]}}'::JSON @> '{"b":{"c":[3]},"a":[2]}'::JSONB)", "BOOLEAN TRUE"},
      {R"('[{"x":[1,"t"]},{"x":[2]}]'::JSON @> '[{"x":["t"]}]'::JSON)", "BOOLEAN TRUE"},
      {R"('{"a":1}'::JSONB <@ '{"a":1,"b":2}'::JSONB)", "BOOLEAN TRUE"},
      {R"('{"a":1,"b":2}'::JSONB <@ '{"a":1}'::JSON)", "BOOLEAN FALSE"},
      {"'{}'::JSONB @> 1", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {"'{}'::JSONB <@ 'x'", "type mismatch: expected JSON or JSONB, got TEXT"},
      {"1 @> '{}'::JSONB", "type mismatch: expected JSON or JSONB, got INTEGER"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

TEST(JsonOperators, delete_at_path_and_concatenate) {
  // A missing member or an index out of range leaves the document as it was. In #- the string "0"
  // of a JSON path does not index the array, although the text path {a,0} does. For ||, two
  // objects merge and the right side wins; otherwise a non-array operand counts as a one-element
  // array, so {"a":1} || [] is [{"a":1}]. The result is JSONB as soon as one operand is, and a
  // NULL operand gives NULL.
  const std::vector<SqlCase> cases = {
      {R"('{"a":1,"b":2}'::JSONB #- '{a}')", R"(JSONB {"b":2})"},
      {"'[1,2,3]'::JSONB #- '{-1}'", "JSONB [1,2]"},
      {"'[1,2,3]'::JSONB #- '{5}'", "JSONB [1,2,3]"},
      {"'[1,2,3]'::JSONB #- '{-4}'", "JSONB [1,2,3]"},
      {R"('{"a":[1,2]}'::JSON #- '["a","0"]'::JSON)", R"(JSON {"a":[1,2]})"},
      {R"('{"a":[1,2]}'::JSON #- '{a,0}')", R"(JSON {"a":[2]})"},
      {R"('{"a":[1,2]}'::JSON #- '[]'::JSON)", R"(JSON {"a":[1,2]})"},
      {R"('{"a":{"b":1,"c":2}}'::JSONB #- '$.a.b')", R"(JSONB {"a":{"c":2}})"},
      {R"('{"a":1}'::JSONB #- '{x,y}')", R"(JSONB {"a":1})"},
      {R"('{"a":1}'::JSONB #- '{a,b}')", R"(JSONB {"a":1})"},
      {"'1'::JSONB || '2'::JSONB", "JSONB [1,2]"},
      {"'[1,2]'::JSON || '[3]'::JSON", "JSON [1,2,3]"},
      {R"('{"a":1}'::JSONB || '{"a":2,"b":3}'::JSON)", R"(JSONB {"a":2,"b":3})"},
      {R"('{"a":1}'::JSON || '2'::JSON)", R"(JSON [{"a":1},2])"},
      {"'2'::JSON || '[3]'::JSON", "JSON [2,3]"},
      {R"('[1]'::JSON || '{"a":1}'::JSON)", R"(JSON [1,{"a":1}])"},
      {R"('{"a":1}'::JSON || '[]'::JSONB)", R"(JSONB [{"a":1}])"},
      {R"('{"a":1}'::JSON || 'x')", "type mismatch: expected JSON or JSONB, got TEXT"},
      {"1 || '[1]'::JSONB", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {R"('{"a":1}'::JSON || NULL)", "NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// JSONB read in place: a malformed member the lookup does not reach (a NaN
// real, bytes that are not UTF-8) stays unread, while decoding the document
// would fail on it.
TEST(JsonOperators, jsonb_lookups_and_containment_decode_no_tree) {
  // {"a":1,"b":NaN} and ["x", "\xff"], built by hand: no encoder writes them.
  const Value nan_member = Value::jsonb({0x7C, 0x16, 0x51, 'a', 0x30, 1, 0, 0, 0, 0, 0, 0, 0,
                                         0x51, 'b', 0x40, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F});
  const Value bad_string = Value::jsonb({0x64, 0x51, 'x', 0x51, 0xFF});
  // Operands go in as literals because SQL text would pass through the JSON parser, which could
  // not yield these malformed values. Errors come back as their message text, so they are compared
  // just like results.
  const auto op = [](const Value& l, Op o, Value r) { return eval_text(bin(lit(l), o, lit(std::move(r)))); };
  EXPECT_EQ(op(nan_member, Op::JsonGet, Value::text("a")), "JSONB 1");
  EXPECT_EQ(op(nan_member, Op::JsonGetText, Value::text("a")), "TEXT 1");
  // A key test looks for the name b and leaves its value unread, so the NaN does not matter.
  EXPECT_EQ(op(nan_member, Op::JsonHasKey, Value::text("b")), "BOOLEAN TRUE");
  EXPECT_EQ(op(nan_member, Op::JsonContains, Value::jsonb({0x73, 0x51, 'a', 0x10})), "BOOLEAN FALSE");
  EXPECT_EQ(op(bad_string, Op::JsonGetText, Value::integer(0)), "TEXT x");
  // The match on the first element settles the answer before the invalid second string is looked
  // at.
  EXPECT_EQ(op(bad_string, Op::JsonContains, Value::jsonb({0x51, 'x'})), "BOOLEAN TRUE");
  // The element itself is checked when it is the one read.
  EXPECT_EQ(op(nan_member, Op::JsonGetText, Value::text("b")), "invalid value: non-finite JSONB number");
  EXPECT_EQ(op(bad_string, Op::JsonGetText, Value::integer(1)), "invalid value: JSONB string not UTF-8");
  // The path operator fails even for a, the well-formed member that -> reads above, because it
  // decodes the document as a whole.
  EXPECT_EQ(op(nan_member, Op::JsonPath, Value::text("a")), "invalid value: non-finite JSONB number");
  // Malformed elements the containment walk does reach.
  EXPECT_EQ(op(Value::jsonb({0x72, 0x00, 0x00}), Op::JsonContains, Value::jsonb({0x73, 0x51, 'a', 0x10})),
            "invalid value: JSONB object key not string");
  EXPECT_EQ(op(Value::jsonb({0x62, 0x10, 0x53}), Op::JsonContains, Value::jsonb({0x62, 0x51, 'x'})),
            "invalid value: JSONB payload truncated");
  // A container found whole must end where its header says.
  EXPECT_EQ(op(Value::jsonb({0x62, 0x61, 0x10}), Op::JsonGetText, Value::integer(0)), "TEXT [true]");
}

// deep_array(2) is [[1]]. The depth must not be negative: cast to size_t, it would ask for a huge
// string.
std::string deep_array(int depth, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// Nothing returns JSON deeper than the reader accepts (127 levels); two
// documents of that depth still compare.
TEST(JsonOperators, depth_limit_of_results) {
  const std::string deep = deep_array(127);
  const std::string deepest = "invalid value: recursion limit exceeded";
  // Both documents sit exactly at the limit, and the walk has to go down all 127 levels to find
  // the equal 1s. In the next line the sole difference, 1 against 2, lies at the very bottom.
  EXPECT_EQ(eval_sql("'" + deep + "'::JSONB @> '" + deep + "'::JSONB"), "BOOLEAN TRUE");
  EXPECT_EQ(eval_sql("'" + deep + "'::JSON @> '" + deep_array(127, "2") + "'::JSON"), "BOOLEAN FALSE");
  // A scalar joins the outer array as one more element, so the depth stays 127 and the result is
  // allowed. Comparing just the type prefix keeps the long text out of the expectation.
  EXPECT_EQ(eval_sql("'" + deep + "'::JSONB || '1'::JSONB").substr(0, 6), "JSONB ");
  // The object is 1 + 126 = 127 levels deep. Joined with an array it becomes an element of the
  // result, which adds one level: 128, past the limit.
  EXPECT_EQ(eval_sql("'{\"a\":" + deep_array(126) + "}'::JSONB || '[]'::JSONB"), deepest);
  // The right array's elements are appended, not the array itself: [[1]] adds [1] to the outer
  // array, so the left side still sets the depth at 127.
  EXPECT_EQ(eval_sql("'" + deep + "'::JSON || '[[1]]'::JSON").substr(0, 5), "JSON ");
}

// A tripped flag ends every operator but `@@` with the interrupted error,
// before any type check.
TEST(JsonOperators, a_tripped_flag_ends_every_operator) {
  CancelFlag flag{true};
  EvalScope scope;
  scope.interrupt = &flag;
  const Op ops[] = {Op::JsonGet,       Op::JsonGetText,      Op::JsonPath,         Op::JsonPathText,
                    Op::JsonContains,  Op::JsonContainedBy,  Op::JsonHasKey,       Op::JsonHasAnyKey,
                    Op::JsonHasAllKeys, Op::JsonDeletePath,  Op::JsonPathExists,   Op::JsonPathExistsTz,
                    Op::JsonPathMatchTz, Op::Concat};
  // The third pair has no JSON at all and the fourth sets an array against a real, which operators
  // such as @> would answer with a type mismatch. Getting the cancellation error for these pairs
  // too shows that the flag is looked at before the operand types.
  const std::pair<Value, Value> operands[] = {
      {Value::jsonb({0x10}), Value::text("a")},
      {Value::json(R"({"a":[1]})"), Value::json("[1]")},
      {Value::integer(1), Value::integer(2)},
      {Value::json("[1]"), Value::real(1.5)},
  };
  for (const Op op : ops) {
    for (const auto& [l, r] : operands) {
      // Without JSON on the left, || is ordinary concatenation, which this test does not cover; of
      // the pairs above, this skips 1 || 2.
      if (op == Op::Concat && !l.is(TypeTag::Json) && !l.is(TypeTag::Jsonb)) continue;  // plain ||
      EXPECT_EQ(eval_text(bin(lit(l), op, lit(r)), scope), "storage error: the operation was cancelled")
          << frontend::binary_operator_sql(op) << " " << l.data_type().to_string();
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
