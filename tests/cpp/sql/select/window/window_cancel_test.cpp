// A cancel flag tripped while a window call's keys are evaluated or while
// its rows are sorted ends the query with the cancel error.
#include "sql/select/pipeline_test_util.h"

namespace orvanta::sql::select::pipeline_test {
namespace {

TEST(WindowCancel, a_flag_tripped_during_keys_or_the_sort_stops_the_window) {
  const auto scope = columns({"a"});
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({I(i)});
  frontend::SelectStmt select = parse_select("SELECT a, ROW_NUMBER() OVER (ORDER BY a) FROM t");
  auto& call = std::get<Expr::WindowFunction>(select.columns[1].expression()->expr.node);
  call.spec.order_by[0].expr = Expr::InputRef{7, std::nullopt};  // a subquery slot

  // 300: among the keys; 3000: the last key, so the sort is the next poll.
  const struct {
    std::size_t trip_at;
    const char* expected;
  } cases[] = {{300, "storage error: the operation was cancelled"},
               {3000, "storage error: the operation was cancelled"},
               {0, "3000 rows"}};
  for (const auto& c : cases) {
    CancelFlag flag{false};
    TrippingResolver resolver(flag, c.trip_at);
    PipelineInput input;
    input.input_columns = scope;
    input.select = &select;
    input.row_width = scope.size();
    input.context.cancel = &flag;
    input.context.resolver = &resolver;
    auto result = run_select_pipeline(rows, input);
    const std::string got = result ? std::to_string(result->rows.size()) + " rows" : result.error().message();
    EXPECT_EQ(got, c.expected) << c.trip_at;
  }
}

}  // namespace
}  // namespace orvanta::sql::select::pipeline_test
