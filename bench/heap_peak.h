// The peak anonymous resident memory of this process while a piece of work
// runs, for the C++ benches: a database file's mapped pages are page cache,
// not the work's heap, so only RssAnon counts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace orvanta::bench {

// Anonymous resident memory, KiB.
inline long anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return 0;
}

// Samples the anonymous resident size every millisecond while alive.
class PeakSampler {
 public:
  PeakSampler()
      : base_(anon_kib()), peak_(base_), thread_([this] {
          while (!done_) {
            peak_ = std::max(peak_.load(), anon_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  ~PeakSampler() {
    if (thread_.joinable()) stop();
  }
  // KiB above the level at the start, so far.
  long so_far() const { return std::max(peak_.load(), anon_kib()) - base_; }
  // The same, at the end.
  long stop() {
    done_ = true;
    thread_.join();
    return std::max(peak_.load(), anon_kib()) - base_;
  }

 private:
  long base_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace orvanta::bench
