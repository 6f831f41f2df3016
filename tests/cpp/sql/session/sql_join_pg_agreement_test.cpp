// Generated joins (2-4 FROM items, every join kind and comma joins, equality
// and other ON conjuncts, WHERE, GROUP BY) against the rows PostgreSQL 15 gave
// for them, kept in tests/data/select/pg15_join_results.tsv with the tables
// they read (scripts/join_oracle.py wrote it; the test never runs
// PostgreSQL); and the same for generated subqueries, correlated or not, in
// the select list, WHERE, ON, HAVING and ORDER BY
// (pg15_subquery_results.tsv). Rows compare as multisets.
#include <algorithm>
#include <fstream>

#include "sql_e2e_support.h"
#include "test_data_path.h"

namespace orvanta::sql::session::test {
namespace {

class SqlJoinPgAgreement : public SqlE2e {
 protected:
  // The rows of a query sorted and joined by "; ", or "ERROR: " and the message.
  std::string row_multiset(const std::string& sql) {
    auto result = connection_.query(sql);
    if (!result) return "ERROR: " + result.error().message();
    std::vector<std::string> lines;
    for (const Row& row : result->rows) lines.push_back(row_text(row));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "; " : "") + lines[i];
    return out;
  }

  // Runs every setup statement and case of one oracle file.
  void expect_oracle_rows(const char* file) {
    const std::string path = orvanta::test::test_data_path(file);
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const std::size_t first = line.find('\t');
      ASSERT_NE(first, std::string::npos) << line;
      if (line.compare(0, first, "setup") == 0) {
        run(line.substr(first + 1));
        continue;
      }
      const std::size_t second = line.find('\t', first + 1);
      ASSERT_NE(second, std::string::npos) << line;
      const std::string sql = line.substr(first + 1, second - first - 1);
      EXPECT_EQ(row_multiset(sql), line.substr(second + 1)) << line.substr(0, first) << ": " << sql;
    }
  }
};

TEST_F(SqlJoinPgAgreement, GeneratedJoinsGivePostgresRows) { expect_oracle_rows("select/pg15_join_results.tsv"); }

TEST_F(SqlJoinPgAgreement, GeneratedSubqueriesGivePostgresRows) {
  expect_oracle_rows("select/pg15_subquery_results.tsv");
}

}  // namespace
}  // namespace orvanta::sql::session::test
