// Shared steps of the tests that stop, hold up or race creates in child
// processes: the fault points one whole create passes, and children forked
// with a fault hook of their own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault_point.h"
#include "engine_test_support.h"

namespace orvanta::testing {

// The fault points that one whole create passes, in order, recorded once in
// a directory of their own.
inline const std::vector<std::string>& whole_create_points() {
  static const std::vector<std::string> recorded = [] {
    ScratchDir dir;
    std::vector<std::string> points;
    auto record = [&](std::string_view p) -> std::optional<IoError> {
      points.emplace_back(p);
      return std::nullopt;
    };
    auto hook = std::make_unique<ScopedFaultHook>(record);
    auto core = fast_builder(dir.file("main.db")).create();
    EXPECT_TRUE(core.has_value()) << describe(core.error());
    hook.reset();  // the close is no step of the create
    return points;
  }();
  return recorded;
}

inline std::size_t create_point_index(std::string_view point) {
  const auto& points = whole_create_points();
  const auto it = std::find(points.begin(), points.end(), point);
  EXPECT_NE(it, points.end()) << point;
  return static_cast<std::size_t>(it - points.begin());
}

// Forks a child that runs `body` with `at_point` called at each fault point
// it passes (with the point's index); the child exits 0 when `body` returns
// true and 1 otherwise, without running any destructor of the parent's.
inline pid_t fork_with_hook(std::function<void(std::size_t, std::string_view)> at_point,
                            const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::size_t seen = 0;
  ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
    at_point(seen++, p);
    return std::nullopt;
  });
  ::_exit(body() ? 0 : 1);
}

// A child that creates `db` with the default passphrase.
inline pid_t fork_create(const std::string& db,
                         std::function<void(std::size_t, std::string_view)> at_point) {
  return fork_with_hook(std::move(at_point),
                        [&db] { return fast_builder(db).create().has_value(); });
}

inline int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

inline bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace orvanta::testing
