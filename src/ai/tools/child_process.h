// Starting a program as a child process with its output on two pipes, and
// waiting for it with a deadline.
//
// Layer: ai (tools), POSIX. The child gets exactly three descriptors:
// standard input from the null device and standard output and error on the
// pipes; every other descriptor of the process is closed in it. It starts
// with default signal dispositions and an empty signal mask, whatever the
// parent ignores or blocks (an ignored signal would stay ignored across exec),
// and as the leader of a process group of its own, so that what it starts can
// be killed with it. The child stays unreaped until its group has been
// killed: while it is a zombie its pid, and so the group's id, cannot name
// another process. A child not yet reaped when the process exits is killed
// with its group at the exit. In a process whose children the kernel reaps
// as they end (SIGCHLD ignored), no wait can see the child's status: the wait
// fails with reaped_elsewhere set once the child has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvanta::ai {

struct ChildLaunch {
  std::string program;                // a bare name, found in the absolute folders of PATH
  std::vector<std::string> args;      // after the program name, passed as they are
  std::string workdir;                // where the child starts
  std::vector<std::string> environment;  // "NAME=value" entries; its PATH is searched
};

struct SpawnedChild {
  pid_t pid = -1;      // also the id of its process group
  int stdout_fd = -1;  // read ends, close-on-exec, owned by the caller
  int stderr_fd = -1;
};

// Why a child did not start: the step that failed and its errno value.
struct SpawnFailure {
  enum class Step : std::uint8_t {
    WorkingDirectory,  // it cannot be entered: removed, no directory, not searchable
    ProgramSearch,     // find_program's error: no program of that name in an absolute folder of PATH, ...
    Start,             // pipes, descriptors, the start itself
  };
  Step step;
  int error;
};

// The child started, or why not. The working directory is opened and checked
// first, and the child enters that very directory.
Result<SpawnedChild, SpawnFailure> spawn_child(const ChildLaunch& launch);

struct ChildEnd {
  int status = 0;          // the wait status; meaningful when neither flag is set
  bool timed_out = false;  // the deadline passed and the child was killed
  bool cancelled = false;  // the token lent to the thread's waits tripped and the child was killed
  bool wait_failed = false;
  // With wait_failed: the child was reaped by someone else (ECHILD), so its
  // pid is no longer ours to signal and its status is lost.
  bool reaped_elsewhere = false;
};

// Waits at most `timeout_ms` (any value; 0 kills a child that has not
// already exited) for the child to exit, without reaping it. At the timeout,
// when the token lent to the thread's waits trips (looked at every
// kWaitSliceMs) or on a failed wait the child and its process group are
// killed with SIGKILL and the wait goes on until the child has exited.
ChildEnd await_child_exit(pid_t pid, std::uint64_t timeout_ms);

// Kills what is left of the child's process group (processes it started that
// did not leave the group), then reaps the child; its wait status lands in
// the returned end unless the wait had already failed.
ChildEnd finish_child(pid_t pid, ChildEnd end);

// Why the kernel reaps this process's children as they end, their exit
// status discarded (SIGCHLD ignored, or SA_NOCLDWAIT), for a message; none
// when it keeps them for a wait.
std::optional<std::string_view> exit_statuses_discarded() noexcept;

// Kills the child and its group and reaps it, when its output is not wanted.
void kill_and_reap(pid_t pid);

}  // namespace orvanta::ai
