#include "ai/tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ai/tools/program_search.h"
#include "common/process_id.h"
#include "common/wait_cancel.h"
#include "io/posix_file.h"
#include "io/standard_descriptors.h"

namespace orvanta::ai {
namespace {

// Both ends close-on-exec and above the standard descriptors, so that setting
// up the child's 0, 1 and 2 cannot overwrite one when the parent runs with
// one of them closed.
Result<std::pair<FileDescriptor, FileDescriptor>, int> open_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read_end = off_standard_descriptors(FileDescriptor(ends[0]));
  auto write_end = off_standard_descriptors(FileDescriptor(ends[1]));
  if (!read_end) return std::unexpected(read_end.error().os_code);
  if (!write_end) return std::unexpected(write_end.error().os_code);
  return std::pair{std::move(*read_end), std::move(*write_end)};
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Whether the directory open at `fd` may be entered (searched); errno says
// why not.
bool may_enter(int fd) { return ::faccessat(fd, ".", X_OK, AT_EACCESS) == 0; }

// Pointers into `texts`, ended by a null pointer, as exec wants them.
std::vector<char*> c_string_array(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child itself (it may have left its group) and its process group. Only
// while the child is unreaped: then its pid names no other process and no
// other group.
void signal_kill(int pidfd, pid_t pid) {
  // Through the pidfd the signal cannot reach another process that reused the pid.
  if (pidfd >= 0) {
    ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
  } else {
    ::kill(pid, SIGKILL);
  }
  ::kill(-pid, SIGKILL);
}

// The children started and not yet reaped, by the process that started
// them. Should the process exit while a thread still waits for one (a
// thread of the program inside run_command as it ends), their groups are
// killed with it rather than left running under init. Never destroyed:
// threads may still use it while the process exits.
struct LiveChildren {
  std::mutex mutex;
  std::vector<std::pair<pid_t, std::int64_t>> children;  // pid, starting process
};

void kill_live_children();

LiveChildren& live_children() {
  static LiveChildren* const live = [] {
    auto* made = new LiveChildren();
    std::atexit(kill_live_children);
    return made;
  }();
  return *live;
}

void kill_live_children() {
  LiveChildren& live = live_children();
  // A lock held by a thread at this instant (or inherited held by a forked
  // child) is not waited for: the exit goes on.
  std::unique_lock lock(live.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const std::int64_t self = current_process_id();
  for (const auto& [pid, owner] : live.children) {
    // A forked child's list holds its parent's children: not its own to kill.
    if (owner == self) ::kill(-pid, SIGKILL);
  }
}

void remember_child(pid_t pid) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  live.children.emplace_back(pid, current_process_id());
}

// Before the child is reaped: from then on its pid may name another process.
void forget_child(pid_t pid) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.children, [&](const auto& child) { return child.first == pid; });
}

// The wait status; false when the child is not ours to wait for.
bool reap(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

// Blocks until the child has exited and leaves it unreaped; false (errno set)
// when it is not ours to wait for.
bool await_exit_unreaped(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether the child has exited, without reaping it, or the errno value of a
// failed wait.
Result<bool, int> exited_unreaped(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

ChildEnd kill_after(int pidfd, pid_t pid, ChildEnd end) {
  signal_kill(pidfd, pid);
  if (!await_exit_unreaped(pid)) {
    end.wait_failed = true;
    end.reaped_elsewhere = errno == ECHILD;
  }
  return end;
}

// A failed wait: a child already reaped elsewhere (ECHILD) must not be
// signalled, its pid may belong to another process by now.
ChildEnd wait_failure(int pidfd, pid_t pid) {
  ChildEnd failed;
  failed.wait_failed = true;
  if (errno == ECHILD) {
    failed.reaped_elsewhere = true;
    return failed;
  }
  return kill_after(pidfd, pid, failed);
}

}  // namespace

Result<SpawnedChild, SpawnFailure> spawn_child(const ChildLaunch& launch) {
  using Step = SpawnFailure::Step;
  const auto failure = [](Step step, int error) { return std::unexpected(SpawnFailure{step, error}); };
  // A directory that is gone, a file in its place or one that may not be
  // searched would otherwise fail the start with the very errors a missing
  // or unrunnable program gives.
  const FileDescriptor workdir(::open(launch.workdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!workdir.valid()) return failure(Step::WorkingDirectory, errno);
  if (!may_enter(workdir.get())) return failure(Step::WorkingDirectory, errno);
  // Found here, not by the child after its change of directory, and spawned
  // by its absolute path.
  Result<std::string, int> found = find_program(
      launch.program, environment_value(launch.environment, "PATH").value_or(kDefaultProgramSearchPath));
  if (!found) return failure(Step::ProgramSearch, found.error());
  const std::string& executable = *found;
  Result<std::pair<FileDescriptor, FileDescriptor>, int> out_pipe = open_pipe();
  if (!out_pipe) return failure(Step::Start, out_pipe.error());
  Result<std::pair<FileDescriptor, FileDescriptor>, int> err_pipe = open_pipe();
  if (!err_pipe) return failure(Step::Start, err_pipe.error());
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;

  SpawnActions actions;
  // First: with a standard descriptor closed in this process the directory
  // may sit on 0, 1 or 2, which the next actions replace.
  ::posix_spawn_file_actions_addfchdir_np(actions.get(), workdir.get());
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  // Whatever else the process holds open (database files and their locks,
  // sockets, other calls' pipes, descriptors opened without close-on-exec)
  // stays out of the child.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttributes attributes;
  sigset_t all_signals;
  sigset_t no_signals;
  ::sigfillset(&all_signals);
  ::sigemptyset(&no_signals);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  // Group id 0: the child leads a new group whose id is its pid.
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setflags(attributes.get(),
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(launch.args.size() + 1);
  argv_texts.push_back(launch.program);
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_texts = launch.environment;
  std::vector<char*> argv = c_string_array(argv_texts);
  std::vector<char*> envp = c_string_array(env_texts);

  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (failed != 0) {
    // Entering the directory is the start's first step: one that may no
    // longer be entered is the cause.
    if (!may_enter(workdir.get())) return failure(Step::WorkingDirectory, errno);
    return failure(Step::Start, failed);
  }
  remember_child(pid);
  // The write ends close here, so the readers see end of stream once the
  // child and whatever inherited its pipes are done.
  return SpawnedChild{pid, out_read.release(), err_read.release()};
}

ChildEnd await_child_exit(pid_t pid, std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Without pidfds (old kernels, no descriptor left) the wait polls.
  const FileDescriptor pidfd(::pidfd_open(pid, 0));
  for (;;) {
    const auto elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    const std::uint64_t remaining = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
    if (wait_cancelled()) {
      ChildEnd cancelled;
      cancelled.cancelled = true;
      return kill_after(pidfd.get(), pid, cancelled);
    }
    // With a lent token the wait looks at it every slice.
    const std::uint64_t slice = lent_wait_token() != nullptr ? std::min<std::uint64_t>(remaining, kWaitSliceMs) : remaining;
    if (pidfd.valid()) {
      // Readable once the child has exited; reading it reaps nothing.
      pollfd exit_event{pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&exit_event, 1, static_cast<int>(std::min<std::uint64_t>(slice, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return wait_failure(pidfd.get(), pid);
      if (ready > 0) return ChildEnd{};
    } else {
      const Result<bool, int> exited = exited_unreaped(pid);
      if (!exited) {
        errno = exited.error();
        return wait_failure(-1, pid);
      }
      if (*exited) return ChildEnd{};
      if (slice > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(slice, 2)));
    }
    if (remaining == 0) {
      ChildEnd timed_out;
      timed_out.timed_out = true;
      return kill_after(pidfd.get(), pid, timed_out);
    }
  }
}

ChildEnd finish_child(pid_t pid, ChildEnd end) {
  forget_child(pid);
  if (end.reaped_elsewhere) return end;
  ::kill(-pid, SIGKILL);
  int status = 0;
  if (!reap(pid, status)) {
    end.wait_failed = true;
    end.reaped_elsewhere = errno == ECHILD;
  } else if (!end.timed_out && !end.cancelled && !end.wait_failed) {
    end.status = status;
  }
  return end;
}

std::optional<std::string_view> exit_statuses_discarded() noexcept {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return std::nullopt;
  if (current.sa_handler == SIG_IGN) return "SIGCHLD is ignored in this process";
  if ((current.sa_flags & SA_NOCLDWAIT) != 0)
    return "SIGCHLD is set not to keep ended children (SA_NOCLDWAIT) in this process";
  return std::nullopt;
}

void kill_and_reap(pid_t pid) {
  signal_kill(-1, pid);
  forget_child(pid);
  int ignored = 0;
  reap(pid, ignored);
}

}  // namespace orvanta::ai
