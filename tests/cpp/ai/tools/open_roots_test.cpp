// Taking the allowed roots while a second thread keeps exchanging the root
// with a link to another directory: whatever path a root is given, its
// descriptor must hold the directory that path names, since links between
// roots are matched by path and the calls open beneath the descriptor.
#include "ai/tools/open_roots.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/scratch_dir.h"

namespace orvanta::ai {
namespace {

std::pair<dev_t, ino_t> identity_of(int fd) {
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return {info.st_dev, info.st_ino};
}

TEST(OpenRoots, EachPathKeepsTheDescriptorOfWhatItNamesWhileTheRootIsExchanged) {
  orvanta::testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string base = *canonical_path(scratch.path());
  const std::string root = base + "/root";
  const std::string decoy = base + "/decoy";
  const std::string link = base + "/root_link";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(decoy.c_str(), link.c_str()), 0);
  const FileDescriptor root_dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const FileDescriptor decoy_dir(::open(decoy.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_dir.valid() && decoy_dir.valid());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      ::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  int taken = 0;
  for (int i = 0; i < 2000; ++i) {
    const Result<OpenRoots, ToolError> roots = OpenRoots::open({root}, "list_dir");
    if (!roots) continue;  // refused while the exchange kept the pair apart
    ++taken;
    const std::string& path = roots->paths().front();
    const int fd = roots->descriptor(0);
    if (path == root) {
      EXPECT_EQ(identity_of(fd), identity_of(root_dir.get())) << i;
    } else {
      EXPECT_EQ(path, decoy) << i;
      EXPECT_EQ(identity_of(fd), identity_of(decoy_dir.get())) << i;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace orvanta::ai
