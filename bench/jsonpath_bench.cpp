// SQL/JSON path: parse cache hit against a fresh parse, and evaluation per
// document of a filter with exists and of a filtered query, over records
// like those of the JSON codec bench. `$[*]` under exists stops at the first
// element, so it costs the same over 10 and 10^6 elements.
#include <benchmark/benchmark.h>

#include <string>

#include "sql/json/json_text.h"
#include "sql/json/path/path_eval.h"
#include "sql/json/path/path_parser.h"
#include "sql/json/path/path_sql.h"

namespace {

using namespace orvanta::sql;
using namespace orvanta::sql::jsonpath;

constexpr const char* kExistsPath = "$.items[*] ? (@.price > 90 && @.tags[*] == \"t3\")";
constexpr const char* kQueryPath = "$.items[*].price ? (@ > 50)";

JsonValue parse(const std::string& text) {
  CancelPoll poll;
  return *json_parse_text(text, poll);
}

const JsonValue& document() {
  static const JsonValue doc = [] {
    std::string s = R"({"id":1,"items":[)";
    for (int i = 0; i < 20; ++i) {
      if (i) s += ',';
      s += R"({"price":)" + std::to_string(i * 5) + R"(.5,"tags":["t1","t2","t)" + std::to_string(i % 5) +
           R"("],"name":"item"})";
    }
    return parse(s + "]}");
  }();
  return doc;
}

void BM_ParseCacheHit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(jsonpath_parse_cached(kExistsPath));
}
BENCHMARK(BM_ParseCacheHit);

void BM_ParseMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(jsonpath_parse(kExistsPath));
}
BENCHMARK(BM_ParseMiss);

void run_path(benchmark::State& state, const char* text, const JsonValue& doc, bool first_only) {
  const JsonPath path = *jsonpath_parse(text);
  const JsonValue vars;
  for (auto _ : state) {
    CancelPoll poll;
    benchmark::DoNotOptimize(evaluate(path, doc, vars, EvalOptions{first_only, false}, poll));
  }
}

void BM_ExistsFilter(benchmark::State& state) { run_path(state, kExistsPath, document(), true); }
BENCHMARK(BM_ExistsFilter);

void BM_QueryArray(benchmark::State& state) { run_path(state, kQueryPath, document(), false); }
BENCHMARK(BM_QueryArray);

void BM_ExistsWildcard(benchmark::State& state) {
  JsonValue::Array items(static_cast<std::size_t>(state.range(0)), JsonValue::number("1"));
  const JsonValue doc = JsonValue::array(std::move(items));
  run_path(state, "$[*]", doc, true);
}
BENCHMARK(BM_ExistsWildcard)->Arg(10)->Arg(1000000);

}  // namespace
