// Side-by-side timing of a peer (SQLite) inside a Google Benchmark run.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::bench {

// A console reporter that also keeps each run's adjusted real time, in the
// benchmark's own time unit, by benchmark name; the ratio lines printed after
// the run read it.
class TimeRecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of benchmark `name`, or 0 when it did not run.
  double time_of(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// Nanoseconds per call of fn(i) over the inputs, measured for about 100 ms.
template <class F>
double ns_per_item(std::size_t items, F&& fn) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::size_t done = 0;
  while (clock::now() - start < std::chrono::milliseconds(100)) {
    for (std::size_t i = 0; i < items; ++i) fn(i);
    done += items;
  }
  return std::chrono::duration<double, std::nano>(clock::now() - start).count() / static_cast<double>(done);
}

// One prepared SQLite statement over an in-memory database, run with one
// text parameter; the first column of the first row is read as text.
class SqlitePeer {
 public:
  explicit SqlitePeer(const char* sql) {
    sqlite3_open(":memory:", &db_);
    sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr);
  }
  ~SqlitePeer() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  SqlitePeer(const SqlitePeer&) = delete;
  SqlitePeer& operator=(const SqlitePeer&) = delete;

  std::size_t run(std::string_view text) {
    sqlite3_reset(stmt_);
    sqlite3_bind_text(stmt_, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    std::size_t n = 0;
    if (sqlite3_step(stmt_) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, 0));
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reports ours against the peer: both in ns per item, and peer / ours.
inline void report_ratio(benchmark::State& state, double ours_ns, double peer_ns) {
  state.counters["ours_ns"] = ours_ns;
  state.counters["sqlite_ns"] = peer_ns;
  state.counters["sqlite/ours"] = peer_ns / ours_ns;
}

// Runs create_sql, then insert_sql once per i in [first, end) with its
// parameters bound by bind(statement, i), all in one transaction.
template <class Bind>
void sqlite_fill(sqlite3* db, const char* create_sql, const char* insert_sql, std::int64_t first,
                 std::int64_t end, Bind&& bind) {
  sqlite3_exec(db, create_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, insert_sql, -1, &insert, nullptr);
  for (std::int64_t i = first; i < end; ++i) {
    bind(insert, i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Prints "{what}: orvanta/sqlite time {ratio}x (target within {target}x)"
// for two recorded runs; nothing when either did not run.
inline void print_sqlite_ratio(const TimeRecordingReporter& times, const char* what,
                               const std::string& ours, const std::string& peer, double target) {
  const double a = times.time_of(ours);
  const double b = times.time_of(peer);
  if (a <= 0 || b <= 0) return;
  std::printf("%s: orvanta/sqlite time %.2fx (target within %.1fx)\n", what, a / b, target);
}

// The numbers the peer script bench/{script} prints on its one line of
// output (run after our benchmarks), or zeros without a peer.
inline std::vector<double> peer_numbers(const char* script, std::size_t count) {
  const char* source = std::getenv("ORVANTA_SOURCE_DIR");
  const std::string command = std::string("/usr/bin/python3 ") + (source != nullptr ? source : ".") +
                              "/bench/" + script;
  std::vector<double> numbers(count, 0.0);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return numbers;
  for (double& number : numbers) {
    if (std::fscanf(pipe, "%lf", &number) != 1) {
      numbers.assign(count, 0.0);
      break;
    }
  }
  pclose(pipe);
  return numbers;
}

// Prints "{label}{ours / peer}x (target at most {target}x)", the label
// carrying its own padding; nothing when either side did not run (0).
inline void print_peer_ratio(const char* label, double ours, double peer, const char* target) {
  if (ours <= 0 || peer <= 0) return;
  std::printf("%s%.2fx (target at most %sx)\n", label, ours / peer, target);
}

}  // namespace orvanta::bench
