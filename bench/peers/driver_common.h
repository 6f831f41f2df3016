// Shared helpers of the storage drivers that bench/peers/compare.py runs side
// by side: the workload rows, a clock, peak memory and result lines.
//
// Every driver runs one workload per process (so that peak memory belongs to
// that workload alone) and prints `name value` lines on stdout.
#pragma once

#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace bench_driver {

// Loaded rows have ids 0, kSpacing, 2 * kSpacing, ...; single-row commits
// insert ids in between.
inline constexpr std::int64_t kSpacing = 1024;

// The row every peer stores: an integer key, the text 'key-N' and a 100-byte
// blob whose bytes depend on the key.
struct Row {
  std::int64_t id;
  std::string name;
  unsigned char blob[100];
};

inline Row make_row(std::int64_t id) {
  Row r{id, "key-" + std::to_string(id), {}};
  for (int i = 0; i < 100; ++i) r.blob[i] = static_cast<unsigned char>(id * 31 + i);
  return r;
}

// A deterministic key sequence (xorshift), the same in every driver.
class KeyStream {
 public:
  explicit KeyStream(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::int64_t next(std::int64_t bound) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<std::int64_t>(s_ % static_cast<std::uint64_t>(bound));
  }

 private:
  std::uint64_t s_;
};

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Peak resident set of this process in MiB.
inline double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Anonymous resident memory of this process in MiB (resident minus
// file-backed and shared pages): heap, without the mapped database file.
inline double anon_rss_mib() {
  long total = 0;
  long resident = 0;
  long shared = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld %ld", &total, &resident, &shared) != 3) resident = shared = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident - shared) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// The peak of anon_rss_mib while it lives, sampled every millisecond, above
// what the process held when it started.
class HeapPeak {
 public:
  HeapPeak() : base_(anon_rss_mib()), peak_(base_) {
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        peak_ = std::max(peak_, anon_rss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~HeapPeak() { stop(); }
  // Peak MiB above the start.
  double stop() {
    if (sampler_.joinable()) {
      done_.store(true);
      sampler_.join();
      peak_ = std::max(peak_, anon_rss_mib());
    }
    return peak_ - base_;
  }

 private:
  double base_;
  double peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// CPU time (user + system) this process has used, in seconds: steadier than
// wall time on a shared machine, and it leaves out the time spent waiting for
// the device.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

inline void report(const char* name, double value) { std::printf("%s %.6f\n", name, value); }

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "driver failed: %s\n", what.c_str());
  std::exit(1);
}

inline std::int64_t arg_int(int argc, char** argv, int i, std::int64_t fallback) {
  return i < argc ? std::atoll(argv[i]) : fallback;
}

// The upsert workloads: kUpsertStatements statements of kUpsertRows VALUES
// rows each over `keys` keys loaded beforehand (k = 0 .. keys-1, n 0, m = k),
// so nearly every row conflicts. Statement s proposes the keys
// (s * kUpsertRows + i * 7) mod keys; with `indexed` each row also carries m.
inline constexpr std::int64_t kUpsertStatements = 1000;
inline constexpr std::int64_t kUpsertRows = 1000;

inline std::string upsert_sql(std::int64_t s, std::int64_t keys, bool indexed) {
  std::string sql = "INSERT INTO u VALUES ";
  for (std::int64_t i = 0; i < kUpsertRows; ++i) {
    const std::string k = std::to_string((s * kUpsertRows + i * 7) % keys);
    sql += (i ? ", (" : "(") + k + ", 0" + (indexed ? ", " + k : "") + ")";
  }
  return sql + " ON CONFLICT (k) DO UPDATE SET n = n + 1";
}

}  // namespace bench_driver
