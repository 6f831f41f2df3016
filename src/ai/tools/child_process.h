// Starting a program as a child process with its output on two pipes, and
// waiting for it with a deadline.
//
// Layer: ai (tools), POSIX. The child gets exactly three descriptors:
// standard input from the null device and standard output and error on the
// pipes; every other descriptor of the process is closed in it. It starts
// with default signal dispositions and an empty signal mask, whatever the
// parent ignores or blocks (an ignored signal would stay ignored across exec).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvanta::ai {

struct ChildLaunch {
  std::string program;                // found through PATH
  std::vector<std::string> args;      // after the program name, passed as they are
  std::string workdir;                // where the child starts
  std::vector<std::string> environment;  // "NAME=value" entries
};

struct SpawnedChild {
  pid_t pid = -1;
  int stdout_fd = -1;  // read ends, close-on-exec, owned by the caller
  int stderr_fd = -1;
};

// The child started, or the errno value of the failure (no program of that
// name on PATH, a working directory that vanished, no descriptors left).
Result<SpawnedChild, int> spawn_child(const ChildLaunch& launch);

struct ChildEnd {
  int status = 0;          // the wait status; meaningful when neither flag is set
  bool timed_out = false;  // the deadline passed and the child was killed
  bool wait_failed = false;
};

// Waits for the child at most `timeout_ms` (any value; 0 kills a child that
// has not already exited). On timeout or a failed wait the child is killed
// with SIGKILL; every path that can reaps it. Only the child is signalled,
// not the processes it started.
ChildEnd wait_child(pid_t pid, std::uint64_t timeout_ms);

// Kills and reaps a child whose output is not wanted.
void kill_and_reap(pid_t pid);

}  // namespace orvanta::ai
