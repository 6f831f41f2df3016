// JSON text -> JSONB and JSONB -> text in MB/s of JSON text, with SQLite's
// json() (parse and minify the same text) side by side.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_peer.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/literal_parse.h"
#include "sql/value/value_extensions.h"

namespace {

using namespace orvanta;

// About 1 MB of typical documents: records with strings, numbers, nesting.
const std::string& document() {
  // Built on the first call and shared by the three benchmarks, which call this before their loops
  // so that building the text is not timed.
  static const std::string doc = [] {
    std::string s = "[";
    for (int i = 0; i < 5000; ++i) {
      if (i) s += ',';
      s += R"({"id":)" + std::to_string(i) + R"(,"name":"item number )" + std::to_string(i) +
           R"(","price":)" + std::to_string(i) + R"(.25,"tags":["alpha","beta","gamma"],)" +
           R"("active":true,"owner":{"first":"Ada","last":"Lovelace","score":0.875},"note":null,)" +
           R"("text":"Lorem ipsum dolor sit amet, consectetur adipiscing elit \u00e9\n"})";
    }
    return s + "]";
  }();
  return doc;
}

void BM_JsonTextToJsonb(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto bytes = sql::parse_jsonb_literal(text);
    // Makes the result count as used, so the compiler cannot drop the parse.
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // A separate measurement after the state loop, taken with the same helper as SQLite's so that
  // the ratio compares like with like.
  const double ours = bench::ns_per_item(1, [&](std::size_t) {
    auto bytes = sql::parse_jsonb_literal(text);
    benchmark::DoNotOptimize(bytes);
  });
  bench::SqlitePeer peer("SELECT json(?1)");
  const double theirs = bench::ns_per_item(1, [&](std::size_t) { benchmark::DoNotOptimize(peer.run(text)); });
  bench::report_ratio(state, ours, theirs);
}
BENCHMARK(BM_JsonTextToJsonb)->Unit(benchmark::kMillisecond);

void BM_JsonbToText(benchmark::State& state) {
  const std::string& text = document();
  // Parsed ahead of the loop, so only the way back to text is timed.
  const sql::Bytes bytes = sql::parse_jsonb_literal(text).value();
  for (auto _ : state) {
    auto out = sql::ext::jsonb_to_text(bytes, nullptr);
    benchmark::DoNotOptimize(out);
  }
  // Counts the JSON text's size rather than the JSONB size, which puts both directions on the same
  // MB/s scale.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["jsonb_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_JsonbToText)->Unit(benchmark::kMillisecond);

void BM_JsonTextValidate(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto ok = sql::parse_json_literal(text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  const double ours = bench::ns_per_item(1, [&](std::size_t) {
    auto ok = sql::parse_json_literal(text);
    benchmark::DoNotOptimize(ok);
  });
  // json_valid returns just a flag, so SQLite builds no output text here, unlike json() in the
  // parsing benchmark.
  bench::SqlitePeer peer("SELECT json_valid(?1)");
  const double theirs = bench::ns_per_item(1, [&](std::size_t) { benchmark::DoNotOptimize(peer.run(text)); });
  bench::report_ratio(state, ours, theirs);
}
BENCHMARK(BM_JsonTextValidate)->Unit(benchmark::kMillisecond);

}  // namespace
