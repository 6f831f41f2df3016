// Grouping, aggregates and set operations against results computed once with
// PostgreSQL 15 over the same fixture rows, kept in
// tests/data/select/pg15_grouping_results.tsv (the test never runs
// PostgreSQL). Numbers compare by value (PostgreSQL prints AVG as NUMERIC and
// whole REALs without ".0"), JSON texts without their spaces. Rows whose id
// begins with diff_ are deliberate differences, listed here with this
// engine's own result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include "sql/select/row_set_test_util.h"
#include "test_data_path.h"

namespace orvanta::sql::select::test {
namespace {

Tables pg_agreement_tables() {
  Tables t;
  t["t"] = relation({"g", "v", "r", "s"}, {{I(1), I(10), R(1.5), T("x")},
                                           {I(1), N(), N(), T("y")},
                                           {I(2), I(30), R(2.5), T("x")},
                                           {N(), I(5), R(-1.0), N()},
                                           {I(2), I(20), R(0.5), T("")},
                                           {I(3), I(-7), R(4.0), T("z")},
                                           {I(1), I(10), R(1.5), T("x")}});
  t["big"] = relation({"n"}, {{I(INT64_MAX)}, {I(1)}, {I(-1)}});
  t["ivs"] = relation({"x"}, {{Value::interval(0, 1, 0)}, {Value::interval(0, 2, 0)}, {Value::interval(1, 0, 0)}, {N()}});
  return t;
}

std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t k; (k = s.find(sep, at)) != std::string::npos; at = k + sep.size()) out.push_back(s.substr(at, k - at));
  out.push_back(s.substr(at));
  return out;
}

bool same_cell(std::string a, std::string b) {
  if (a == b) return true;
  char* end_a = nullptr;
  char* end_b = nullptr;
  const double x = std::strtod(a.c_str(), &end_a);
  const double y = std::strtod(b.c_str(), &end_b);
  if (!a.empty() && !b.empty() && *end_a == '\0' && *end_b == '\0') {
    return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  if ((a.starts_with('[') || a.starts_with('{')) && (b.starts_with('[') || b.starts_with('{'))) {
    std::erase(a, ' ');
    std::erase(b, ' ');
    return a == b;
  }
  return false;
}

bool same_rows(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  if (ours.starts_with("ERROR") || theirs.starts_with("ERROR")) return false;
  const auto a = split(ours, "; ");
  const auto b = split(theirs, "; ");
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = split(a[i], "|");
    const auto y = split(b[i], "|");
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (!same_cell(x[k], y[k])) return false;
    }
  }
  return true;
}

TEST(GroupByPgAgreement, shared_rules_agree_and_differences_are_the_listed_ones) {
  const std::map<std::string, std::string> differences = {
      // Integer sums stay INTEGER and report overflow instead of widening.
      {"diff_sum_overflow", "integer overflow"},
      // A NULL object key is refused as there, under the engine's own
      // message prefix.
      {"diff_json_object_agg_null_key", "invalid value: field name must not be null"},
  };
  const std::string path = orvanta::test::test_data_path("select/pg15_grouping_results.tsv");
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  const Tables t = pg_agreement_tables();
  std::size_t rows = 0;
  std::size_t seen_differences = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, "\t");
    ASSERT_EQ(f.size(), 3U) << line;
    ++rows;
    const auto result = run_sql(f[1], t);
    const std::string ours = result ? render(result) : "ERROR: " + result.error().message();
    if (f[0].starts_with("diff_")) {
      ++seen_differences;
      const auto it = differences.find(f[0]);
      ASSERT_NE(it, differences.end()) << f[0];
      EXPECT_EQ(render(result), it->second) << f[0];
      EXPECT_FALSE(same_rows(ours, f[2])) << f[0] << " no longer differs";
    } else {
      EXPECT_TRUE(same_rows(ours, f[2])) << f[0] << ": " << f[1] << "\n  here:       " << ours
                                         << "\n  PostgreSQL: " << f[2];
    }
  }
  EXPECT_GT(rows, 20U);
  EXPECT_EQ(seen_differences, differences.size());
}

}  // namespace
}  // namespace orvanta::sql::select::test
