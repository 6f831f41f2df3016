// TO_TSVECTOR in MB/s of text under "english" and "simple": the licence texts
// of /usr/share/common-licenses cut at blank lines into paragraphs, the whole
// set taken 64 times, plus the same paragraphs with accented letters so that
// the Unicode path runs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "license_corpus.h"
#include "sql/fts/text_search.h"

namespace {

using namespace orvanta::sql;

const std::vector<std::string>& corpus(bool accented) {
  static const std::vector<std::string> plain = orvanta::bench::license_paragraphs();
  static const std::vector<std::string> unicode = [] {
    std::vector<std::string> out = plain;
    for (std::string& p : out) {
      std::string s;
      for (const char c : p) s += c == 'e' ? std::string("\u00e9") : std::string(1, c);
      p = std::move(s);
    }
    return out;
  }();
  return accented ? unicode : plain;
}

void BM_ToTsVector(benchmark::State& state, fts::TextSearchConfig config, bool accented) {
  const std::vector<std::string>& docs = corpus(accented);
  std::size_t bytes = 0;
  for (const std::string& d : docs) bytes += d.size();
  for (auto _ : state) {
    std::int64_t lexemes = 0;
    for (int copy = 0; copy < 64; ++copy) {
      for (const std::string& d : docs) {
        const Value v = *fts::to_tsvector(config, d, nullptr);
        lexemes += *fts::tsvector_lexeme_count(v.shared_bytes());
      }
    }
    benchmark::DoNotOptimize(lexemes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes * 64));
  state.counters["paragraphs"] = static_cast<double>(docs.size());
}

BENCHMARK_CAPTURE(BM_ToTsVector, english, fts::TextSearchConfig::English, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToTsVector, simple, fts::TextSearchConfig::Simple, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToTsVector, english_accented, fts::TextSearchConfig::English, true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
