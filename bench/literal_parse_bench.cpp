// Date/time literal parsing per value, with SQLite reading the same texts
// (julianday) side by side.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_peer.h"
#include "sql/value/literal_parse.h"

namespace {

using namespace orvanta;

// Every list is parsed whole in each iteration, and run_parse also indexes it by position for the
// peer comparison.
const std::vector<std::string> kDates = {"2024-01-31", "1999-12-31", "2000-02-29", "1970-01-01", "2038-01-19"};
const std::vector<std::string> kTimes = {"12:30", "23:59:59.999999", "00:00:01", "09:05:00.5", "17:45:30"};
const std::vector<std::string> kTimestamps = {"2024-01-31 12:00:00", "1999-12-31T23:59:59.5",
                                              "2000-02-29 00:00", "2024-01-31T12:00:00Z",
                                              "2024-01-31 12:00:00.123456+01:00"};
// Named zones with clock changes: 02:30 on 2024-03-10 is skipped in New York, and 01:30 on
// 2024-11-03 occurs twice.
const std::vector<std::string> kZoned = {"2024-01-01 00:00:00 Europe/Paris", "2024-03-10 02:30:00 America/New_York",
                                         "2024-11-03T01:30[America/New_York]"};
const std::vector<std::string> kIntervals = {"1 day", "1 year 2 mons 3 days 04:05:06.5", "@ 3 hours ago",
                                             "P1Y2M3DT4H5M6.5S", "1.5 weeks"};

// Times `parse` over all texts in the benchmark loop; with_peer then adds a separate comparison
// with SQLite outside that loop, so the peer never counts towards the benchmark's own time.
template <class F>
void run_parse(benchmark::State& state, const std::vector<std::string>& texts, F parse, bool with_peer) {
  // Counts values, not iterations: 1000 iterations over 5 dates give 5000, which kIsRate divides
  // by the elapsed time.
  std::size_t n = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto r = parse(t);
      benchmark::DoNotOptimize(r);
      ++n;
    }
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  if (!with_peer) return;
  // Our side is timed again with the helper that times SQLite, so both figures in the ratio are
  // nanoseconds per text measured alike.
  const double ours = bench::ns_per_item(texts.size(), [&](std::size_t i) {
    auto r = parse(texts[i]);
    benchmark::DoNotOptimize(r);
  });
  bench::SqlitePeer peer("SELECT julianday(?1)");
  const double theirs = bench::ns_per_item(texts.size(), [&](std::size_t i) {
    benchmark::DoNotOptimize(peer.run(texts[i]));
  });
  bench::report_ratio(state, ours, theirs);
}

void BM_ParseDate(benchmark::State& s) { run_parse(s, kDates, sql::parse_date, true); }
void BM_ParseTime(benchmark::State& s) { run_parse(s, kTimes, sql::parse_time, false); }
void BM_ParseTimestamp(benchmark::State& s) { run_parse(s, kTimestamps, sql::parse_timestamp, true); }
// Same parser as BM_ParseTimestamp, without the peer because julianday reads no zone names.
void BM_ParseTimestampZoned(benchmark::State& s) { run_parse(s, kZoned, sql::parse_timestamp, false); }
void BM_ParseInterval(benchmark::State& s) { run_parse(s, kIntervals, sql::parse_interval, false); }

BENCHMARK(BM_ParseDate);
BENCHMARK(BM_ParseTime);
BENCHMARK(BM_ParseTimestamp);
BENCHMARK(BM_ParseTimestampZoned);
BENCHMARK(BM_ParseInterval);

}  // namespace
