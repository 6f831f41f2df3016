// Key existence in JSON and JSONB documents.
#include <gtest/gtest.h>

#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

TEST(JsonKeyFunctions, has_key_any_all) {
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

}  // namespace
}  // namespace orvanta::sql::eval::test
