// Agreement of the JSON operators and functions with PostgreSQL 15 where the
// rules match it, and the deliberate differences where they do not.
// PostgreSQL's results were computed once and are kept in
// tests/data/eval/pg15_json_results.tsv; the test never runs PostgreSQL.
// PostgreSQL writes blanks after "," and ":" in JSON text, so JSON results
// are compared as trees.
#include <gtest/gtest.h>

#include <map>

#include "scalar_function_test_util.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "pg_results.h"

namespace orvanta::sql::eval::test {
namespace {

std::map<std::string, PgResult> load_json_results() { return load_pg_results("eval/pg15_json_results.tsv"); }

Result<Value, SqlError> evaluate_json_case(const std::string& sql) {
  auto e = frontend::test::lower_text(sql);
  if (!e) return std::unexpected(SqlError::Parse{e.error().message()});
  return eval_expr_in_context(*e, EvalEnv{EvalScope{}, nullptr});
}

bool json_agrees(const Value& v, const std::string& pg) {
  CancelPoll poll;
  const auto ours = json_from_sql_value(v, poll);
  const auto theirs = json_parse_text(pg, poll);
  return ours && theirs && *ours == *theirs;
}

bool json_result_agrees(const Result<Value, SqlError>& ours, const std::string& pg) {
  if (pg.starts_with("ERROR:")) return !ours.has_value();
  if (!ours) return false;
  const Value& v = *ours;
  switch (v.tag()) {
    case TypeTag::Null: return pg == "NULL";
    case TypeTag::Boolean: return pg == (v.as_boolean() ? "true" : "false");
    case TypeTag::Json:
    case TypeTag::Jsonb: return json_agrees(v, pg);
    default: return v.to_display() == pg;
  }
}

TEST(JsonPostgresAgreement, shared_rules_give_postgres_results) {
  std::size_t shared = 0;
  for (const auto& [id, pg] : load_json_results()) {
    if (id.starts_with("diff_")) continue;
    ++shared;
    const auto ours = evaluate_json_case(pg.sql);
    EXPECT_TRUE(json_result_agrees(ours, pg.text))
        << id << ": " << pg.sql << " is " << pg.text << " in PostgreSQL, here " << outcome(ours);
  }
  EXPECT_GT(shared, 0U);
}

TEST(JsonPostgresAgreement, deliberate_differences_hold_and_postgres_differs) {
  const std::map<std::string, std::string> ours_by_id = {
      {"diff_contains_int_real", "BOOLEAN FALSE"},  // an integer never matches a real
      {"diff_has_key_scalar", "BOOLEAN FALSE"},     // a scalar string has no keys
      {"diff_has_any_array", "BOOLEAN FALSE"},      // only object members count for ?|
      {"diff_get_text_blanks", "TEXT [1,2]"},       // compact text
      {"diff_build_object_bool_key", R"(JSON {"TRUE":1})"},  // display text of the key
      {"diff_pretty_indent", "TEXT {\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}"},  // two spaces
  };
  const auto results = load_json_results();
  for (const auto& [id, expected] : ours_by_id) {
    const auto found = results.find(id);
    ASSERT_NE(found, results.end()) << id;
    const auto ours = evaluate_json_case(found->second.sql);
    EXPECT_EQ(outcome(ours), expected) << id;
    EXPECT_FALSE(json_result_agrees(ours, found->second.text)) << id << ": PostgreSQL gives " << found->second.text;
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
