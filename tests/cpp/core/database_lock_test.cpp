// The exclusive lock on the data file: a second open of an open database is
// refused as locked, from another process and from this one, and the holder
// is left undisturbed. Closing the engine releases it. A forked child cannot
// write through the engine it inherited.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace orvanta
