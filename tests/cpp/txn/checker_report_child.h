// For tests that expect a sanitizer's report from a child (a death test): the
// child reports on its stderr, which the death test reads, or in files of a
// folder the test reads, rather than in the run's report files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace orvanta::test {

// Appends `extra` to the checker's options (`variable`, say TSAN_OPTIONS) for
// the death tests run while it lives, each a fresh process that reads them
// at its start. Restores them when destroyed.
class ChildCheckerOptions {
 public:
  ChildCheckerOptions(const char* variable, const std::string& extra) : variable_(variable) {
    if (const char* options = std::getenv(variable)) saved_ = options;
    const std::string child = saved_.value_or("") + ":" + extra;
    EXPECT_EQ(setenv(variable_, child.c_str(), 1), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~ChildCheckerOptions() {
    if (saved_) {
      setenv(variable_, saved_->c_str(), 1);
    } else {
      unsetenv(variable_);
    }
  }
  ChildCheckerOptions(const ChildCheckerOptions&) = delete;
  ChildCheckerOptions& operator=(const ChildCheckerOptions&) = delete;

 private:
  const char* variable_;
  std::optional<std::string> saved_;
};

// The child reports on its stderr, which the death test reads; `stop` makes
// the checker stop at the report with exit code 66.
class CheckerReportsOnStderr : public ChildCheckerOptions {
 public:
  CheckerReportsOnStderr(const char* variable, const char* stop)
      : ChildCheckerOptions(variable, std::string("log_path=stderr:exitcode=66:") + stop) {}
};

// The child writes its reports to files `prefix`.<pid>, as the sanitizer
// run's processes do.
class CheckerReportsInFolder : public ChildCheckerOptions {
 public:
  CheckerReportsInFolder(const char* variable, const std::string& prefix, const char* stop)
      : ChildCheckerOptions(variable, "log_path=" + prefix + ":" + stop) {}
};

// Spins until `flag` is set, learning nothing else: a relaxed load orders
// nothing for the thread checker.
inline void wait_relaxed(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_relaxed)) std::this_thread::yield();
}

}  // namespace orvanta::test
