// Built-in functions against results computed once with PostgreSQL 15 and
// kept in tests/data/eval/pg15_function_results.tsv (the test never runs
// PostgreSQL). Rows whose id begins with diff_ are deliberate differences:
// this engine's own result is listed here beside them.
#include <gtest/gtest.h>

#include "test_data_path.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

struct Row {
  std::string id, pg_expr, pg_result, expr;
};

std::vector<Row> load_rows() {
  const std::string path = orvanta::test::test_data_path("eval/pg15_function_results.tsv");
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Row> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    EXPECT_EQ(f.size(), 4U) << line;
    if (f.size() == 4) out.push_back({f[0], f[1], f[2], f[3]});
  }
  return out;
}

// The text form of a result the way the kept data writes it.
std::string text_form(std::string_view expr) {
  auto e = frontend::test::lower_text(expr);
  if (!e) return "lowering: " + e.error().message();
  const auto r = eval_expr_in_context(*e, EvalEnv{EvalScope{}, nullptr});
  if (!r) return "ERROR: " + r.error().message();
  return r->is_null() ? "NULL" : r->to_display();
}

TEST(FunctionPgAgreement, shared_rules_agree_and_differences_are_the_listed_ones) {
  // This engine's result for each deliberate difference.
  const std::map<std::string, std::string> differences = {
      {"diff_concat_no_arguments", ""},
      {"diff_date_trunc_unit_trimmed", "2024-05-01 00:00:00"},
      {"diff_round_half_away", "3.0"},
      {"diff_round_negative_half", "-3.0"},
      {"diff_sqrt_negative", "NULL"},
      {"diff_lower_ascii_only", "Äb"},
      {"diff_substr_negative_start", "llo"},
      {"diff_abs_min_integer", "ERROR: integer overflow"},
      {"diff_at_time_zone_text", "2024-03-10 08:30:00+01:00"},
      {"diff_extract_epoch_scale", "1.5"},
  };
  const std::vector<Row> rows = load_rows();
  ASSERT_FALSE(rows.empty());
  std::size_t seen_differences = 0;
  for (const Row& row : rows) {
    const std::string ours = text_form(row.expr);
    if (row.id.starts_with("diff_")) {
      ++seen_differences;
      const auto it = differences.find(row.id);
      ASSERT_NE(it, differences.end()) << row.id;
      EXPECT_EQ(ours, it->second) << row.id << ": " << row.expr;
      EXPECT_NE(ours, row.pg_result) << row.id << " no longer differs";
    } else {
      EXPECT_EQ(ours, row.pg_result) << row.id << ": " << row.expr << " (PostgreSQL: " << row.pg_expr << ")";
    }
  }
  EXPECT_EQ(seen_differences, differences.size());
}

}  // namespace
}  // namespace orvanta::sql::eval::test
