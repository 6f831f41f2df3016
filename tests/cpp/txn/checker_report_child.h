// For tests that expect a sanitizer's report from a child (a death test):
// the child reports on its stderr, which the death test reads, rather than
// in the run's report files, and exits 66 at its first report.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace orvanta::test {

// Sets the checker's options (`variable`, say TSAN_OPTIONS) for the death
// tests run while it lives; `stop` makes the checker stop at the report
// with the exit code. Restores them when destroyed.
class CheckerReportsOnStderr {
 public:
  CheckerReportsOnStderr(const char* variable, const char* stop) : variable_(variable) {
    if (const char* options = std::getenv(variable)) saved_ = options;
    const std::string child = saved_.value_or("") + ":log_path=stderr:exitcode=66:" + stop;
    EXPECT_EQ(setenv(variable_, child.c_str(), 1), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~CheckerReportsOnStderr() {
    if (saved_) {
      setenv(variable_, saved_->c_str(), 1);
    } else {
      unsetenv(variable_);
    }
  }
  CheckerReportsOnStderr(const CheckerReportsOnStderr&) = delete;
  CheckerReportsOnStderr& operator=(const CheckerReportsOnStderr&) = delete;

 private:
  const char* variable_;
  std::optional<std::string> saved_;
};

// Spins until `flag` is set, learning nothing else: a relaxed load orders
// nothing for the thread checker.
inline void wait_relaxed(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_relaxed)) std::this_thread::yield();
}

}  // namespace orvanta::test
