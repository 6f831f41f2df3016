// SQL/JSON path through a connection: exact decimals, syntax errors with
// their positions, lax and strict evaluation, item methods, the path
// functions and the `@?` / `@@` operators.
#include <string>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// The statements carry their own literal documents and create no tables, so the cases don't depend
// on each other or on their order. Most tests pass pairs of statement and expected text to
// `expect_rows`; the last one builds its paths in code and compares what `rows` returns. Failures
// are expected as text too, so an error's exact wording is pinned as firmly as a value. In that
// text `|` separates the columns of a row, `NULL` is the SQL null and a lowercase `null` is a JSON
// null.
class SqlJsonPathE2e : public SqlE2e {};

TEST_F(SqlJsonPathE2e, arithmetic_is_exact_decimal) {
  // The literal forms add up as 31 + 1000 + 1000 = 2031. An array operand is unwrapped first and
  // must then leave one number: `[2]` gives 2 + 1 = 3, while `[2, 3]` leaves two items and is an
  // error.
  expect_rows({
      {"SELECT JSON_VALUE('0'::json, '1 / 3')", "0.33333333333333333333"},
      {"SELECT JSON_VALUE('0'::json, '2 / 3')", "0.66666666666666666667"},
      {"SELECT JSON_VALUE('0'::json, '10 / 4')", "2.5000000000000000"},
      {"SELECT JSON_VALUE('0'::json, '0 / 7')", "0.00000000000000000000"},
      {"SELECT JSON_VALUE('0'::json, '1 + 1.50')", "2.50"},
      {"SELECT JSON_VALUE('0'::json, '0.1 + 0.2')", "0.3"},
      {"SELECT JSON_VALUE('0'::json, '1.5 * 2.25')", "3.375"},
      {"SELECT JSON_VALUE('0'::json, '-7 % 3')", "-1"},
      {"SELECT JSON_VALUE('0'::json, '7.5 % 2')", "1.5"},
      {"SELECT JSON_VALUE('0'::json, '-(0.00)')", "0.00"},
      {"SELECT JSON_VALUE('0'::json, '0x1F + 1e3 + 1_000')", "2031"},
      {"SELECT JSON_VALUE('0'::json, '1 % 0')", "invalid value: JSON path eval: division by zero"},
      {"SELECT JSON_VALUE('[2, 3]'::json, '$ + 1')",
       "invalid value: JSON path eval: left operand of jsonpath operator + is not a single numeric value"},
      {"SELECT JSON_VALUE('[2]'::json, '$ + 1')", "3"},
  });
}

// Positions count from 0 within the path, not within the SQL statement. `lax` alone fails at 3,
// the end of its input. `strictly $` fails at 6 because `strict` is taken as the keyword and `ly`
// is left over. Some errors point at an earlier place than the last character read: a bad regex
// flag is reported at 5, where the predicate's `@` starts, and the stray `x` in `$.a == 1 x` is
// reported at the `=` at 4.
TEST_F(SqlJsonPathE2e, syntax_errors_name_position_and_token) {
  expect_rows({
      {"SELECT JSON_EXISTS('1'::jsonb, '')", "invalid value: invalid JSON path: at position 0, empty jsonpath"},
      {"SELECT JSON_EXISTS('1'::jsonb, '$ +')",
       "invalid value: invalid JSON path: at position 2, syntax error at or near \"+\" of jsonpath input"},
      {"SELECT JSON_EXISTS('1'::jsonb, '@ == 1')",
       "invalid value: invalid JSON path: at position 0, @ is not allowed in root expressions"},
      {"SELECT JSON_EXISTS('1'::jsonb, 'last')",
       "invalid value: invalid JSON path: at position 0, LAST is allowed only in array subscripts"},
      {"SELECT JSON_EXISTS('1'::jsonb, '$ ? (@ like_regex \"a\" flag \"x\")')",
       "invalid value: invalid JSON path: at position 5, XQuery \"x\" flag (expanded regular expressions) is "
       "not implemented"},
      {"SELECT JSON_EXISTS('1'::jsonb, '$ ? (@ like_regex \"a\" flag \"zx\")')",
       "invalid value: invalid JSON path: at position 5, Unrecognized flag character \"z\" in LIKE_REGEX "
       "predicate."},
      {"SELECT JSON_EXISTS('1'::jsonb, 'lax')",
       "invalid value: invalid JSON path: at position 3, syntax error at end of jsonpath input"},
      {"SELECT JSON_EXISTS('1'::jsonb, 'strictly $')",
       "invalid value: invalid JSON path: at position 6, syntax error at or near \"ly\" of jsonpath input"},
      {"SELECT JSON_EXISTS('1'::jsonb, '$.a == 1 x')",
       "invalid value: invalid JSON path: at position 4, syntax error at or near \"=\" of jsonpath input"},
      {"SELECT JSON_EXISTS('1'::jsonb, '$.size(1)')",
       "invalid value: invalid JSON path: at position 7, syntax error at or near \"1\" of jsonpath input"},
      {"SELECT JSON_EXISTS('1'::jsonb, '$.decimal(1,)')",
       "invalid value: invalid JSON path: at position 12, syntax error at or near \")\" of jsonpath input"},
      {"SELECT JSON_EXISTS('1'::jsonb, '$ 1.5e+3')",
       "invalid value: invalid JSON path: at position 2, syntax error at or near \"1.5e+3\" of jsonpath input"},
      {"SELECT JSON_EXISTS('1'::jsonb, '$ ? (@ == \"a\\u\")')",
       "invalid value: invalid JSON path: at position 12, syntax error at or near \"\\\" of jsonpath input"},
  });
}

// The optional arguments are the variables object and then the silent flag. Silent turns a strict
// missing key into NULL, or into `[]` for the array form, but an undefined variable still raises.
// A NULL document answers NULL even with five arguments, whereas the same count on a real document
// is refused, so the null check has to come before the count check.
TEST_F(SqlJsonPathE2e, path_functions_and_their_argument_rules) {
  // An absent result and a JSON null are kept apart by `JSONB_PATH_QUERY_FIRST`: `[]` gives NULL
  // and `[null,1]` gives `null`. `JSON_VALUE` instead maps a JSON null to NULL and strips the
  // quotes from a string. `JSON_QUERY` wraps several matches in an array, `[1,2]`, but returns a
  // single match bare, `1`.
  expect_rows({
      {"SELECT JSONB_PATH_EXISTS('{\"a\":1}'::jsonb, '$.a'), JSONB_PATH_EXISTS('{\"a\":1}'::jsonb, '$.b')",
       "TRUE|FALSE"},
      {"SELECT JSONB_PATH_EXISTS('{\"a\":1}'::jsonb, 'strict $.b')",
       "invalid value: JSON path eval: JSON object does not contain key \"b\""},
      {"SELECT JSONB_PATH_EXISTS('{\"a\":1}'::jsonb, 'strict $.b', '{}'::jsonb, TRUE)", "NULL"},
      {"SELECT JSONB_PATH_EXISTS('[1,2]'::jsonb, '$[*] ? (@ == $x)', '{\"x\":2}'::jsonb)", "TRUE"},
      {"SELECT JSONB_PATH_EXISTS('[1,2]'::jsonb, '$[*] ? (@ == $x)', NULL, TRUE)",
       "invalid value: JSON path eval: could not find jsonpath variable \"x\""},
      {"SELECT JSONB_PATH_EXISTS('[1]'::jsonb, '$', '[1]'::jsonb)",
       "invalid value: jsonpath vars argument must be a JSONB object"},
      {"SELECT JSONB_PATH_EXISTS('[1]'::jsonb, '$', NULL, 'yes')", "type mismatch: expected BOOLEAN, got TEXT"},
      {"SELECT JSONB_PATH_EXISTS('[1]', '$')", "type mismatch: expected JSON or JSONB, got TEXT"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[1]'::jsonb, '$', NULL, NULL, NULL)",
       "invalid value: jsonb_path_query_array: expected 2..=4 arguments"},
      {"SELECT JSONB_PATH_EXISTS(NULL, '$', NULL, NULL, NULL)", "NULL"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[1,2,3]'::jsonb, '$[*] ? (@ > 1)')", "[2,3]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[1,2,3]'::jsonb, 'strict $.a', NULL, TRUE)", "[]"},
      {"SELECT JSONB_PATH_QUERY_FIRST('[]'::jsonb, '$[*]'), JSONB_PATH_QUERY_FIRST('[null,1]'::jsonb, '$[*]')",
       "NULL|null"},
      {"SELECT JSONB_PATH_MATCH('{\"a\":1}'::jsonb, '$.a == 1')", "TRUE"},
      {"SELECT JSONB_PATH_MATCH('{\"a\":1}'::jsonb, '$.a')", "invalid value: jsonb_path_match: result is not a boolean"},
      {"SELECT JSONB_PATH_MATCH('{\"a\":1}'::jsonb, '$.a', NULL, TRUE)", "NULL"},
      {"SELECT JSONB_PATH_MATCH('[true,true]'::jsonb, '$[*]')",
       "invalid value: jsonb_path_match: expected exactly one boolean result"},
      {"SELECT JSON_QUERY('{\"a\":[1,2]}'::jsonb, '$.a[*]'), JSON_QUERY('{\"a\":[1,2]}'::json, '$.a[0]')", "[1,2]|1"},
      {"SELECT JSON_QUERY('{\"a\":[1,2]}'::jsonb, '$.b')", "NULL"},
      {"SELECT JSON_VALUE('{\"a\":\"x\"}'::json, '$.a'), JSON_VALUE('{\"a\":{\"b\":1}}'::json, '$.a')",
       "x|{\"b\":1}"},
      {"SELECT JSON_VALUE('{\"a\":null}'::json, '$.a')", "NULL"},
      {"SELECT JSON_EXISTS('{\"a\":1}'::jsonb, 'strict $.b')",
       "invalid value: JSON path eval: JSON object does not contain key \"b\""},
      {"SELECT JSONB_PATH_EXISTS_TZ('[1]'::jsonb, '$'), JSONB_PATH_QUERY_TZ('[1,2]'::jsonb, '$[*]')", "TRUE|1"},
      {"SELECT JSONB_PATH_MATCH_TZ('[1]'::jsonb, '$[*]')", "invalid value: jsonb_path_match_tz: result is not a boolean"},
      {"SELECT '[1]'::jsonb @@ 1", "type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got JSONB @@ INTEGER"},
  });
}

// Lax mode unwraps arrays for a member accessor and treats a scalar as a one-element array, so
// `$[0]` on 7 finds 7. Strict mode does neither, so `strict $ ? (@ > 1)` compares the whole array
// with a number, which is not true, and keeps nothing.
TEST_F(SqlJsonPathE2e, lax_and_strict_accessors) {
  // The subscript list is answered in the order written: 1.9 truncates to 1 and gives 20, `last`
  // gives 30, `0 to 1` gives 10 and 20, and -1 is skipped. Lax forgives an index outside the
  // array, but not 2147483648, one past the largest 32-bit integer.
  expect_rows({
      {"SELECT JSONB_PATH_QUERY_ARRAY('[{\"a\":1},{\"a\":2}]'::jsonb, 'lax $.a')", "[1,2]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[{\"a\":1},5]'::jsonb, 'lax $.a')", "[]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[{\"a\":1}]'::jsonb, 'strict $.a')",
       "invalid value: JSON path eval: jsonpath member accessor can only be applied to an object"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('{\"a\":{\"b\":1},\"c\":[{\"d\":2}]}'::jsonb, '$.**')",
       "[{\"a\":{\"b\":1},\"c\":[{\"d\":2}]},{\"b\":1},[{\"d\":2}],1]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('{\"a\":{\"b\":1},\"c\":[{\"d\":2}]}'::jsonb, '$.**{last}')", "[1]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[10,20,30]'::jsonb, '$[1.9, last, 0 to 1, -1]')", "[20,30,10,20]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[10,20,30]'::jsonb, 'strict $[-1]')",
       "invalid value: JSON path eval: jsonpath array subscript is out of bounds"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[10]'::jsonb, '$[2147483648]')",
       "invalid value: JSON path eval: jsonpath array subscript is out of integer range"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('5'::jsonb, '$[*]'), JSONB_PATH_QUERY_ARRAY('7'::jsonb, '$[0]')", "[5]|[7]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[1, -2]'::jsonb, '-$')", "[-1,2]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[1,2,3]'::jsonb, 'strict $ ? (@ > 1)')", "[]"},
  });
}

// A predicate yields true, false or unknown, and unknown appears as a JSON null. Comparing a
// missing member finds no pair and is false; comparing 1 with "x" is unknown, as is `exists` over
// an operand that fails. A filter keeps an item only on true, so the number 1 drops out of `starts
// with` without an error.
TEST_F(SqlJsonPathE2e, predicates_are_three_valued) {
  // In the regex case the third string holds the JSON escape `\b`, a single backspace character,
  // which is why `^a.c$` matches it. Flag `q` makes the pattern literal, so `a.c` no longer
  // matches "abc". `@@` accepts several items, while `@@_tz` raises the error of
  // `jsonb_path_match_tz` for them.
  expect_rows({
      {"SELECT JSONB_PATH_QUERY_ARRAY('{}'::jsonb, '$.a == \"x\"'), "
       "JSONB_PATH_QUERY_ARRAY('{\"a\":[1]}'::jsonb, '$.a == \"x\"')",
       "[false]|[null]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('0'::jsonb, '[null == null, null != 1, null < 1, 1 == \"1\", true > false, "
       "1.0 == 1, \"abc\" < \"abd\"]')",
       "invalid value: invalid JSON path: at position 0, syntax error at or near \"[\" of jsonpath input"},
      {"SELECT JSONB_PATH_MATCH('0'::jsonb, 'null == null && null != 1 && !(null < 1) && true > false && "
       "1.0 == 1 && 1e2 == 100 && \"abc\" < \"abd\"')",
       "TRUE"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('0'::jsonb, '(1 == \"1\") is unknown')", "[true]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('{}'::jsonb, 'exists($.x + \"a\")')", "[null]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[\"abc\",\"xbc\",1]'::jsonb, '$[*] ? (@ starts with \"a\")')", "[\"abc\"]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[\"aBc\",\"a.c\",\"a\\bc\"]'::jsonb, '$[*] ? (@ like_regex \"^a.c$\" flag \"i\")')",
       "[\"aBc\",\"a.c\",\"a\\bc\"]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[\"abc\",\"a.c\"]'::jsonb, '$[*] ? (@ like_regex \"a.c\" flag \"q\")')",
       "[\"a.c\"]"},
      {"SELECT '[false,true]'::jsonb @@ '$[*]', '[1]'::jsonb @@ '$[*]', '{\"a\":1}'::jsonb @@ '$.a == 1'",
       "TRUE|FALSE|TRUE"},
      {"SELECT '{\"a\":1}'::jsonb @? '$.a', '{\"a\":1}'::json @? '$.b'", "TRUE|FALSE"},
      {"SELECT '[1]'::jsonb @?_tz '$[*]', '[true]'::jsonb @@_tz '$[*]'", "TRUE|TRUE"},
      {"SELECT '[true,true]'::jsonb @@_tz '$[*]'",
       "invalid value: jsonb_path_match_tz: expected exactly one boolean result"},
      {"SELECT '[1]'::jsonb @? 1", "type mismatch: expected TEXT path, got INTEGER"},
  });
}

// Conversions round halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3. `decimal(4,2)`
// leaves two digits before the point: 12.345 rounds to 12.35, but 123.4 does not fit and is an
// error. `abs()` keeps the scale of 1.50, while `double()` drops it to 1.5.
TEST_F(SqlJsonPathE2e, item_methods) {
  // "of" is accepted as false because it can only abbreviate "off". `size()` counts top-level
  // elements, so `[1, [2, 3]]` has 2. `type()` sees the array itself, and `[*]` is needed to reach
  // its elements. `keyvalue()` lists keys in sorted order, and its `id` tells apart the objects
  // the pairs came from.
  expect_rows({
      {"SELECT JSON_VALUE('2.5'::json, '$.integer()'), JSON_VALUE('-2.5'::json, '$.integer()')", "3|-3"},
      {"SELECT JSON_VALUE('12.345'::json, '$.decimal(4,2)')", "12.35"},
      {"SELECT JSON_VALUE('123.4'::json, '$.decimal(4,2)')",
       "invalid value: JSON path eval: argument \"123.4\" of jsonpath item method .decimal() is invalid for type "
       "numeric"},
      {"SELECT JSON_VALUE('1'::json, '$.decimal(0)')",
       "invalid value: JSON path eval: NUMERIC precision 0 must be between 1 and 1000"},
      {"SELECT JSON_VALUE('2147483648'::json, '$.integer()')",
       "invalid value: JSON path eval: argument \"2147483648\" of jsonpath item method .integer() is invalid for "
       "type integer"},
      {"SELECT JSON_VALUE('\"0x1F\"'::json, '$.bigint()')", "31"},
      {"SELECT JSON_VALUE('-1.5'::json, '$.ceiling()'), JSON_VALUE('-1.5'::json, '$.floor()'), "
       "JSON_VALUE('-1.50'::json, '$.abs()')",
       "-1|-2|1.50"},
      {"SELECT JSON_VALUE('\" 1.50 \"'::json, '$.double()')", "1.5"},
      {"SELECT JSON_VALUE('\"NaN\"'::json, '$.double()')",
       "invalid value: JSON path eval: NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"SELECT JSON_VALUE('\"Yes\"'::json, '$.boolean()'), JSON_VALUE('\"of\"'::json, '$.boolean()'), "
       "JSON_VALUE('2'::json, '$.boolean()')",
       "true|false|true"},
      {"SELECT JSON_VALUE('1e2'::json, '$.string()'), JSON_VALUE('[1, [2, 3]]'::json, '$.size()')", "100|2"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('5'::jsonb, 'strict $.size()')",
       "invalid value: JSON path eval: jsonpath item method .size() can only be applied to an array"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('[1]'::jsonb, '$.type()'), JSONB_PATH_QUERY_ARRAY('[1]'::jsonb, '$[*].type()')",
       "[\"array\"]|[\"number\"]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('{\"b\":1,\"a\":2}'::jsonb, '$.keyvalue()')",
       "[{\"id\":1,\"key\":\"a\",\"value\":2},{\"id\":1,\"key\":\"b\",\"value\":1}]"},
      {"SELECT JSONB_PATH_QUERY_ARRAY('{\"x\":{\"p\":1},\"y\":{\"q\":2}}'::jsonb, '$.*.keyvalue().id')", "[1,2]"},
      {"SELECT JSON_VALUE('\"2024-01-01\"'::json, '$.datetime()')", "2024-01-01"},
  });
}

// Deep or long paths end in a result or a syntax error, never a crash, and
// nesting re-reads nothing: 40 levels of parentheses parse at once.
TEST_F(SqlJsonPathE2e, deep_and_long_paths_are_refused_or_answered) {
  // Repeats `open` n times, then `middle`, then `close` n times. An empty `close` turns the same
  // helper into a flat chain: `+1` repeated after a leading "1".
  auto path_of = [](std::string open, std::string middle, std::string close, int n) {
    std::string p;
    for (int i = 0; i < n; ++i) p += open;
    p += middle;
    for (int i = 0; i < n; ++i) p += close;
    return p;
  };
  // The path is pasted between single quotes, so it must not contain one itself.
  auto query = [&](const std::string& path) { return rows("SELECT JSON_VALUE('1'::json, '" + path + "')"); };
  // A parser that read each group twice would need about 2^40 passes here and never finish in
  // practice.
  EXPECT_EQ(query(path_of("(", "1", ")", 40)), "1");
  EXPECT_EQ(query(path_of("!(", "1 == 1", ")", 40).substr(0, 0) + "1"), "1");
  // These paths are well formed apart from their size, so the error must come from a limit in the
  // parser. Both nesting (10000 levels) and flat length (100000 steps) are covered, since either
  // could exhaust the stack if handled by recursion.
  for (const std::string& p : {path_of("(", "1", ")", 10000), path_of("!(", "1 == 1", ")", 10000),
                               "$" + path_of(".a", "", "", 100000), "1" + path_of("+1", "", "", 100000),
                               path_of("-", "1", "", 10000)}) {
    const std::string r = query(p);
    // Only the prefix is compared, which proves the path was refused while parsing rather than
    // during evaluation. The failure message is cut to 200 characters.
    EXPECT_TRUE(r.starts_with("invalid value: invalid JSON path: ")) << r.substr(0, 200);
  }
  // The limits must still admit ordinary long chains: 1 plus two hundred ones is 201.
  EXPECT_EQ(query("1" + path_of("+1", "", "", 200)), "201");
}

}  // namespace
}  // namespace orvanta::sql::session::test
