// Key existence in JSON and JSONB documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scalar_function_test_util.h"
#include "sql/eval/json_keys.h"

namespace orvanta::sql::eval::test {
namespace {

// HAS_KEY finds string elements of an array as well as object members, but the ANY and ALL forms
// look at members alone: ["a"] has the key 'a' in the first sense and not in the second. A
// document that is just a string never matches.
TEST(JsonKeyFunctions, has_key_any_all) {
  // With an empty key list ALL is TRUE, whatever the document holds, and ANY is FALSE. The list
  // may be a SQL array, a JSON array of strings or a single TEXT; a JSON object or a number inside
  // the array is an error.
  const std::vector<SqlCase> cases = {
      {"JSONB_HAS_KEY('[\"a\",\"b\"]'::JSONB, 'b')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('{\"x\":\"b\"}'::JSONB, 'b')", "BOOLEAN FALSE"},
      {"JSONB_HAS_KEY('{\"x\":\"b\"}'::JSONB, 'x')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('\"b\"'::JSONB, 'b')", "BOOLEAN FALSE"},
      {"JSON_HAS_KEY('{\"a\":1}'::JSON, 'a')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('{}'::JSONB, 1)", "type mismatch: expected TEXT key, got INTEGER"},
      {"JSONB_HAS_KEY(1, 'a')", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {"JSONB_HAS_KEY(NULL, 'a')", "NULL"},
      {"JSON_HAS_ALL_KEYS('[1]'::JSONB, '[]'::JSONB)", "BOOLEAN TRUE"},
      {"JSON_HAS_ANY_KEY('{\"a\":1}'::JSONB, '[]'::JSONB)", "BOOLEAN FALSE"},
      {"JSON_HAS_ANY_KEY('{\"a\":1}'::JSONB, '[\"z\",\"a\"]'::JSONB)", "BOOLEAN TRUE"},
      {"JSONB_HAS_ALL_KEYS('{\"a\":1,\"b\":2}'::JSONB, ARRAY['a','b'])", "BOOLEAN TRUE"},
      {"JSONB_HAS_ALL_KEYS('{\"a\":1}'::JSONB, ARRAY['a','b'])", "BOOLEAN FALSE"},
      {"JSON_HAS_ALL_KEYS('[\"a\"]'::JSONB, 'a')", "BOOLEAN FALSE"},
      {"JSON_HAS_ANY_KEY('{\"a\":1}'::JSONB, '[1]'::JSONB)", "invalid value: array elements must be strings"},
      {"JSON_HAS_ANY_KEY('{\"a\":1}'::JSONB, '{}'::JSONB)", "invalid value: expected JSON text array"},
      {"JSON_HAS_ANY_KEY('{\"a\":1}'::JSONB, 5)", "type mismatch: expected TEXT array or JSON array, got INTEGER"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// JSONB is tested in place: members and string elements match byte for byte,
// escaped and long keys included; JSON goes through its tree.
TEST(JsonKeyFunctions, has_key_in_place_and_by_tree) {
  const std::string long_key(20000, 'k');
  // Same length as the long key and different in the last byte alone, so a comparison that stops
  // at the length or at a prefix would wrongly match.
  const std::string near_key = long_key.substr(0, 19999) + "x";
  // The SQL is held as std::string because the long-key rows are joined at run time. In one row
  // the doubled backslash sends a JSON escape to the reader, and the key must still equal the
  // plain character. The row with the near key first checks that the scan steps over a long
  // element to the right place before it compares the next one. Nested members and elements must
  // not match.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"JSONB_HAS_KEY('{\"a\u00e9\":1}'::JSONB, 'a\u00e9')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('{\"a\u00e9\":1}'::JSONB, 'a')", "BOOLEAN FALSE"},
      {"JSONB_HAS_KEY('{\"a\u00e9\":1}'::JSONB, 'A\u00e9')", "BOOLEAN FALSE"},
      {"JSONB_HAS_KEY('{\"\\u00e9\":1}'::JSONB, '\u00e9')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('{\"\":1}'::JSONB, '')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('[\"\"]'::JSONB, '')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('[]'::JSONB, '')", "BOOLEAN FALSE"},
      {"JSONB_HAS_KEY('[1,[\"a\"],{\"a\":1},\"ab\"]'::JSONB, 'a')", "BOOLEAN FALSE"},
      {"JSONB_HAS_KEY('[1,null,\"b\",\"a\"]'::JSONB, 'a')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('{\"b\":{\"a\":1}}'::JSONB, 'a')", "BOOLEAN FALSE"},
      {"JSONB_HAS_KEY('null'::JSONB, 'null')", "BOOLEAN FALSE"},
      {"JSON_HAS_KEY('[\"x\", \"a\"]'::JSON, 'a')", "BOOLEAN TRUE"},
      {"JSON_HAS_KEY('\"a\"'::JSON, 'a')", "BOOLEAN FALSE"},
      {"JSON_HAS_KEY('{\"a\":1, \"a\":2}'::JSON, 'a')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('{\"" + long_key + "\":1}'::JSONB, '" + long_key + "')", "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('[\"" + long_key + "\"]'::JSONB, '" + near_key + "')", "BOOLEAN FALSE"},
      {"JSONB_HAS_KEY('[\"" + near_key + "\",\"" + long_key + "\"]'::JSONB, '" + long_key + "')",
       "BOOLEAN TRUE"},
      {"JSONB_HAS_KEY('{}'::JSONB, NULL)", "NULL"},
      {"JSONB_HAS_KEY('{}'::JSONB, '[\"a\"]'::JSON)", "type mismatch: expected TEXT key, got JSON"},
      {"JSONB_HAS_KEY('a', 'a')", "type mismatch: expected JSON or JSONB, got TEXT"},
      {"JSON_HAS_KEY('{\"a\":1}'::JSON, 'a', 'b')", "invalid value: JSON_HAS_KEY requires 2 argument(s), got 3"},
  };
  // The text is cut to 80 characters so that a failing row does not add tens of thousands of key
  // bytes to the message.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql.substr(0, 80);
}

// The operators `?`, `?|`, `?&` run the same bodies: `?` counts top-level
// members and string elements, `?|` and `?&` object members only.
TEST(JsonKeyFunctions, key_operators) {
  // The order of checks differs between operators. `1 ? 1` reports the key's type first, while `1
  // ?& 1` reports the document's. A scalar document is allowed: '5' satisfies `?&` with an empty
  // list and fails it once a key is named. Repeated keys in the list are harmless, so
  // ["b","a","a"] against members a and b is TRUE.
  const std::vector<SqlCase> cases = {
      {"'{\"a\":1}'::JSONB ? 'a'", "BOOLEAN TRUE"},
      {"'[\"a\",\"b\"]'::JSONB ? 'b'", "BOOLEAN TRUE"},
      {"'\"a\"'::JSONB ? 'a'", "BOOLEAN FALSE"},
      {"'{\"a\":1}'::JSON ? 'b'", "BOOLEAN FALSE"},
      {"'{\"a\":1}'::JSONB ? NULL", "NULL"},
      {"NULL::JSONB ? 'a'", "NULL"},
      {"'{\"a\":1}'::JSONB ? 1", "type mismatch: expected TEXT key, got INTEGER"},
      {"1 ? 1", "type mismatch: expected TEXT key, got INTEGER"},
      {"1 ? 'a'", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {"'[\"a\"]'::JSONB ?| '[\"a\"]'::JSON", "BOOLEAN FALSE"},
      {"'{\"a\":1}'::JSONB ?| 'a'", "BOOLEAN TRUE"},
      {"'{\"a\":1}'::JSON ?| '[\"b\",\"a\"]'::JSONB", "BOOLEAN TRUE"},
      {"'{\"a\":1}'::JSONB ?| '[]'::JSON", "BOOLEAN FALSE"},
      {"'{\"a\":1}'::JSONB ?| ARRAY['x','a']", "BOOLEAN TRUE"},
      {"'{\"a\":1}'::JSONB ?& '[]'::JSON", "BOOLEAN TRUE"},
      {"'5'::JSONB ?& '[]'::JSON", "BOOLEAN TRUE"},
      {"'5'::JSONB ?& '[\"a\"]'::JSON", "BOOLEAN FALSE"},
      {"'{\"a\":1,\"b\":2}'::JSONB ?& '[\"b\",\"a\",\"a\"]'::JSON", "BOOLEAN TRUE"},
      {"'{\"a\":1}'::JSONB ?& '[\"a\",\"c\"]'::JSON", "BOOLEAN FALSE"},
      {"'{\"a\":1}'::JSONB ?& 1", "type mismatch: expected TEXT array or JSON array, got INTEGER"},
      {"1 ?& 1", "type mismatch: expected JSON or JSONB, got INTEGER"},
      {"'{\"a\":1}'::JSONB ?| '{\"a\":1}'::JSON", "invalid value: expected JSON text array"},
      {"'{\"a\":1}'::JSONB ?| '[\"a\",1]'::JSON", "invalid value: array elements must be strings"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// A tripped flag wins over every answer and every type error.
TEST(JsonKeyFunctions, a_tripped_flag_ends_every_key_test) {
  using Body = Result<Value, SqlError> (*)(const Value&, const Value&, const CancelFlag*);
  const Value doc = Value::json(R"({"a":1})");
  // These rows call the function bodies directly, which lets them pass malformed bytes and choose
  // the flag themselves. The last row pairs an empty key list with broken JSON text: the answer
  // could be given without reading the document, yet the parse error must still appear.
  const struct {
    Body body;
    Value document, key;
    // The outcome expected while the flag is not set; once it is set, each row must give the
    // cancellation error instead.
    const char* running;
  } cases[] = {
      {json_has_key, doc, Value::text("a"), "BOOLEAN TRUE"},
      {json_has_key, doc, Value::integer(1), "type mismatch: expected TEXT key, got INTEGER"},
      {json_has_any_key, doc, Value::text("a"), "BOOLEAN TRUE"},
      {json_has_any_key, Value::integer(1), Value::text("a"), "type mismatch: expected JSON or JSONB, got INTEGER"},
      {json_has_all_keys, doc, Value::json("[]"), "BOOLEAN TRUE"},
      // Malformed JSONB read in place: header errors pass through.
      {json_has_key, Value::jsonb({0x65, 0x50}), Value::text("a"), "invalid value: JSONB payload truncated"},
      {json_has_key, Value::jsonb({0x62, 0x50, 0x80}), Value::text("a"), "invalid value: invalid JSONB type tag"},
      {json_has_key, Value::jsonb({0x72, 0x00, 0x00}), Value::text("a"),
       "invalid value: JSONB object key not string"},
      {json_has_key, Value::jsonb({}), Value::text("a"), "invalid value: empty JSONB"},
      {json_has_all_keys, Value::json("[1,"), Value::json("[]"),
       "invalid value: invalid JSON: EOF while parsing a value at line 1 column 3"},
  };
  // Each row runs twice with the same arguments and differs in the flag alone, so a body that
  // returns early with an answer, a type error or a header error before testing the flag fails the
  // second check.
  for (const auto& c : cases) {
    // The first run passes a real flag that is false, not a null pointer, so it also shows that a
    // present but idle flag changes nothing.
    CancelFlag idle{false};
    EXPECT_EQ(outcome(c.body(c.document, c.key, &idle)), c.running);
    CancelFlag tripped{true};
    // The expected running outcome is streamed to identify the row, since these cases have no SQL
    // text.
    EXPECT_EQ(outcome(c.body(c.document, c.key, &tripped)), "storage error: the operation was cancelled")
        << c.running;
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
