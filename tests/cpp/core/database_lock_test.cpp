// The exclusive lock on the data file: a second open of an open database is
// refused as locked, from another process and from this one, and the holder
// is left undisturbed. Closing the engine releases it. A forked child cannot
// write through the engine it inherited. A killed holder's lock is free as
// soon as it is reaped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "engine_test_support.h"
#include "txn/read_txn.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Exit status of a child that tries to open `db`: 0 locked, 1 opened, 2 other.
int open_from_child(const std::string& db) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto result = open_db(db);
    int code = result ? 1 : (result.error().is<StorageError::DatabaseLocked>() ? 0 : 2);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(DatabaseLock, SecondOpenIsLockedFromThisAndAnotherProcess) {
  ScratchDir dir;
  const std::string db = dir.file("main.db");
  auto holder = create_db(db);
  ASSERT_NE(holder, nullptr);

  auto same_process = open_db(db);
  ASSERT_FALSE(same_process.has_value());
  EXPECT_TRUE(same_process.error().is<StorageError::DatabaseLocked>());
  EXPECT_EQ(same_process.error().message(), "database file is locked by another process");
  EXPECT_EQ(open_from_child(db), 0);

  // The holder still works after both refusals.
  EXPECT_NE(holder->begin_read(), nullptr);
  holder.reset();
  EXPECT_TRUE(open_db(db).has_value());
  EXPECT_EQ(open_from_child(db), 1);
}

// A fork copies the engine but not the file: the child's writer is refused,
// and its dropping the copy leaves the parent's lock and files alone.
TEST(DatabaseLock, ForkedChildCannotWriteThroughTheInheritedEngine) {
  ScratchDir dir;
  const std::string db = dir.file("main.db");
  auto holder = create_db(db);
  ASSERT_NE(holder, nullptr);
  insert_rows(*holder, 0, 10, true);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto writer = holder->begin_write();
    int code = writer ? 1 : (writer.error().is<StorageError::ForkedProcess>() ? 0 : 2);
    holder.reset();
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(open_from_child(db), 0);
  insert_rows(*holder, 10, 10, false);
  EXPECT_TRUE(holds_rows(*holder, 20));
  holder.reset();
  auto reopened = open_db(db);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(holds_rows(**reopened, 20));
}

// Runs in a process that shares the holder's address space (and so its
// mapping of the data file) but closes every descriptor it was given, save the
// pipe it reports its pid on: like a reader of /proc/<pid> or a vfork'd child,
// it keeps the address space, and every file mapped in it, alive after the
// holder's exit. Plain system calls only: the holder's memory is shared, and
// so is its thread's state (no thread-local storage of its own), which the
// thread checker's instrumentation would write to.
__attribute__((no_sanitize_thread)) int share_address_space(void* report) {
  const int fd = *static_cast<const int*>(report);
  if (fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0u, 0u);
  const auto self = static_cast<pid_t>(::syscall(SYS_getpid));
  ::syscall(SYS_write, fd, &self, sizeof self);
  ::syscall(SYS_close, fd);
  for (;;) ::syscall(SYS_pause);
}

alignas(64) std::array<char, 64 * 1024> g_sharer_stack;

// The C library's own clone: the thread checker's interceptor of clone runs
// the child through code of its own, which a child sharing its parent's
// thread state cannot run.
using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);
CloneCall libc_clone() {
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  void* found = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
  return found != nullptr ? reinterpret_cast<CloneCall>(found) : &::clone;
}

// A holder killed while it has the database open and mapped, its address
// space kept by another process: the open right after the holder is reaped
// succeeds, as the lock ends with the holder's descriptors, not its mapping.
TEST(DatabaseLock, KilledHolderIsUnlockedOnceReapedWhateverKeepsItsMapping) {
  ScratchDir dir;
  const std::string db = dir.file("main.db");
  {
    auto created = create_db(db);
    ASSERT_NE(created, nullptr);
    insert_rows(*created, 0, 50, true);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    auto opened = open_db(db);
    if (!opened || !holds_rows(**opened, 50)) ::_exit(2);
    // CLONE_PARENT: the sharer is this test's child, which reaps it.
    if (libc_clone()(&share_address_space, g_sharer_stack.data() + g_sharer_stack.size(),
                     CLONE_VM | CLONE_PARENT | SIGCHLD, &ready[1]) < 0) {
      ::_exit(3);
    }
    // The sharer holds its own copy of the write end: once it is gone
    // without reporting, the read below ends instead of waiting for good.
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t sharer = 0;
  const bool reported = ::read(ready[0], &sharer, sizeof sharer) == sizeof sharer;
  ::close(ready[0]);
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status)) << "holder exited with " << WEXITSTATUS(status);

  auto reopened = open_db(db);
  if (reported) {
    ::kill(sharer, SIGKILL);
    ::waitpid(sharer, &status, 0);
  }
  ASSERT_TRUE(reported);
  ASSERT_TRUE(reopened.has_value()) << describe(reopened.error());
  EXPECT_TRUE(holds_rows(**reopened, 50));
}

}  // namespace
}  // namespace orvanta
