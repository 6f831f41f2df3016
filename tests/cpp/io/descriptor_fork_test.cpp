// A descriptor opened before a fork is the parent's: in the child, its end
// forgets the number without closing it, since a daemon's child closes what it
// inherited and opens files of its own under the same numbers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "io/posix_file.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

TEST(DescriptorFork, AChildsEndOfAnInheritedDescriptorLeavesTheChildsOwnFileOpen) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto inherited = create_data_file(dir.file("parent"));
  ASSERT_TRUE(inherited.has_value());
  std::optional<FileDescriptor> held(std::move(*inherited));
  const int number = held->get();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The daemon's start: the inherited number closed, a file of its own opened under it.
    ::close(number);
    const int own = ::open(dir.file("own").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    held.reset();
    const bool kept = own == number && ::write(own, "x", 1) == 1;
    ::_exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's own file was closed";
  // In the process that opened it, the end closes the descriptor.
  held.reset();
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);
}

}  // namespace
}  // namespace orvanta
