// The streaming de-duplication step: it holds one source row per distinct
// output row (or member), and answers what the plain road answers over every
// row.
#include <gtest/gtest.h>

#include "pipeline_test_util.h"
#include "sql/select/distinct_sink.h"
#include "sql/select/join/join_stream.h"

namespace orvanta::sql::select::test {
namespace {

using namespace pipeline_test;

// 7,000 rows: g cycles through 0..5 and NULL; x is g as INTEGER on even
// rows and as the equal REAL on odd rows; t alternates the case of a letter.
std::vector<Row> cycling_rows() {
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < 7000; ++i) {
    const std::int64_t g = i % 7;
    Value x = i % 2 == 0 ? I(g % 3) : R(static_cast<double>(g % 3));
    rows.push_back({g == 6 ? N() : I(g), std::move(x), T(i % 2 == 0 ? "a" : "A"), I(i)});
  }
  return rows;
}

struct SinkCase {
  const char* sql;
  bool members_only;
  std::size_t held;      // source rows the sink holds after every row
  const char* expected;  // the rows; null: the plain road's over every row
};

TEST(DistinctSink, HoldsOneRowPerDistinctOutputAndAnswersAsThePlainRoad) {
  std::vector<TableColumn> scope = columns({"g", "x", "t", "id"});
  scope[2].collation = Collation::NoCase;
  const SinkCase cases[] = {
      {"SELECT DISTINCT g FROM t", false, 7, nullptr},
      {"SELECT DISTINCT g, x FROM t", false, 7, nullptr},  // INTEGER 1 and REAL 1.0 are one value
      {"SELECT DISTINCT t FROM t", false, 1, nullptr},
      {"SELECT DISTINCT t COLLATE BINARY FROM t", false, 2, nullptr},
      {"SELECT DISTINCT g % 2, t FROM t ORDER BY id DESC", false, 3, nullptr},
      {"SELECT DISTINCT g FROM t ORDER BY g DESC LIMIT 2 OFFSET 1", false, 7, nullptr},
      {"SELECT DISTINCT * FROM t", false, 7000, nullptr},
      // members keep each type apart (INTEGER 0 and REAL 0.0 both stay) and
      // fold no text
      {"SELECT x FROM t", true, 6, "0; 1.0; 2; 0.0; 1; 2.0"},
      {"SELECT g FROM t", true, 7, "0; 1; 2; 3; 4; 5; NULL"},
      {"SELECT t FROM t", true, 2, "a; A"},
  };
  for (const SinkCase& c : cases) {
    frontend::SelectStmt select = parse_select(c.sql);
    select.members_only = c.members_only;
    const PipelineInput input = columns_pipeline_input(scope, select, nullptr, true);
    const std::unique_ptr<DistinctSink> sink = DistinctSink::prepare(input);
    ASSERT_NE(sink, nullptr) << c.sql;
    std::vector<Row> rows = cycling_rows();
    for (Row& row : rows) {
      Row copy = row;
      ASSERT_TRUE(sink->row(copy)) << c.sql;
    }
    EXPECT_EQ(sink->rows_held(), c.held) << c.sql;
    auto streamed = sink->finish();
    auto collected = run_select_pipeline(cycling_rows(), input);
    ASSERT_TRUE(streamed && collected) << c.sql;
    EXPECT_EQ(render_rows(streamed->rows), c.expected ? c.expected : render_rows(collected->rows)) << c.sql;
    EXPECT_EQ(render_names(streamed->columns), render_names(collected->columns)) << c.sql;
  }
}

// Which statements over a join stream to a DistinctSink; the others keep
// the collected road, which answers them as before.
TEST(DistinctSink, DistinctOverJoinsStreamsUnlessTheRoadMustSeeEveryRow) {
  const std::vector<TableColumn> scope = columns({"a.g", "a.id", "b.g", "b.id"});
  const std::pair<const char*, bool> cases[] = {
      {"SELECT DISTINCT a.g FROM a, b", true},
      {"SELECT DISTINCT a.g, b.g * 2 FROM a JOIN b ON a.id = b.id ORDER BY 2, b.id", true},
      {"SELECT DISTINCT a.g FROM a, b ORDER BY 1 LIMIT 3", true},
      {"SELECT DISTINCT random() FROM a, b", false},
      {"SELECT DISTINCT a.g FROM a, b ORDER BY 2", false},
      {"SELECT DISTINCT a.g FROM a, b LIMIT 'x'", false},
      {"SELECT a.g FROM a, b", false},
  };
  for (const auto& [sql, streams] : cases) {
    const frontend::SelectStmt select = parse_select(sql);
    EXPECT_EQ(join_stream_shape(select, scope), streams) << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::select::test
