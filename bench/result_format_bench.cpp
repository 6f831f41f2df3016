// The shell's result layouts over a large result: 10,000 rows of an INTEGER,
// a REAL, a TEXT and a NULL, formatted whole, as the shell does before
// writing anything.
#include <benchmark/benchmark.h>

#include "cli/result_formatter.h"
#include "sql/session/connection.h"

namespace {

using orvanta::cli::OutputMode;
using orvanta::sql::Value;
using orvanta::sql::session::ExecutionResult;
using orvanta::sql::session::QueryResult;

const ExecutionResult& sample() {
  static const ExecutionResult result = [] {
    QueryResult rows{{"id", "score", "title", "note"}, {}};
    for (int i = 0; i < 10'000; ++i) {
      rows.rows.push_back({Value::integer(i), Value::real(i * 0.37),
                           Value::text("row number " + std::to_string(i)), Value::null()});
    }
    return ExecutionResult::query(std::move(rows));
  }();
  return result;
}

void BM_FormatResult(benchmark::State& state) {
  orvanta::cli::ShellState shell;
  shell.mode = static_cast<OutputMode>(state.range(0));
  state.SetLabel(std::string(orvanta::cli::output_mode_name(shell.mode)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orvanta::cli::format_result(sample(), shell);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FormatResult)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
