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
#include <filesystem>
#include <string>
#include <thread>

#include "ai/tools/file_tools.h"
#include "ai/tools/tool_call_support.h"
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
    const int fd = roots->directory(0);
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

TEST(OpenRoots, NoRootIsBoundToADirectoryOtherThanTheOneItReportsWhileAnAncestorIsExchanged) {
  // The root a/b/c/root, and each directory above it in turn, exchanged with
  // a link to its look-alike under evil/ while the roots are built, on each
  // road of the link-free open. A root may be refused, or reported under
  // evil/ (the link was in place when its path was made canonical), but its
  // descriptor must hold the directory its reported path named, and a tool
  // built on it writes nowhere else.
  orvanta::testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string base = *canonical_path(scratch.path());
  const std::string below = "/a/b/c/root";
  for (const char* tree : {"", "/evil"}) {
    std::string dir = base + tree;
    for (const char* name : {"/a", "/b", "/c", "/root"}) {
      dir += name;
      ASSERT_TRUE(std::filesystem::create_directories(dir)) << dir;
    }
  }
  const std::string real_root = base + below;
  const std::string evil_root = base + "/evil" + below;
  const FileDescriptor real_dir(::open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const FileDescriptor evil_dir(::open(evil_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real_dir.valid() && evil_dir.valid());

  const std::pair<const char*, LinkFreeOpen> roads[] = {{"kernel", &open_without_links_in_kernel},
                                                        {"walk", &open_without_links_by_walk}};
  int built = 0;
  for (const auto& [road_name, road] : roads) {
    if (road == &open_without_links_in_kernel && !open_without_links_in_kernel("/")) continue;  // no openat2
    for (const char* swapped_part : {"/a", "/a/b", "/a/b/c", "/a/b/c/root"}) {
      SCOPED_TRACE(std::string(road_name) + " exchanging " + swapped_part);
      const std::string swapped = base + swapped_part;
      const std::string link = swapped + "_link";
      ASSERT_EQ(::symlink((base + "/evil" + swapped_part).c_str(), link.c_str()), 0);
      std::atomic<bool> stop{false};
      std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        }
      });
      int bound_elsewhere = 0;
      int written_elsewhere = 0;
      for (int i = 0; i < 1000; ++i) {
        Result<OpenRoots, ToolError> roots = OpenRoots::open({real_root}, "file_write", road);
        if (!roots) continue;  // refused: the exchange kept a link on its path each time
        ++built;
        const std::string reported = roots->paths().front();
        const bool real = reported == real_root;
        EXPECT_TRUE(real || reported == evil_root) << reported;
        const int held = real ? real_dir.get() : evil_dir.get();
        const int other = real ? evil_dir.get() : real_dir.get();
        bound_elsewhere += identity_of(roots->directory(0)) != identity_of(held);
        const FileWriteTool write(std::move(*roots));
        const std::string name = "w" + std::to_string(i);
        const std::string answer =
            ::orvanta::ai::testing::answer_of(write, R"({"path":")" + name + R"(","contents":"x"})");
        struct stat info {};
        written_elsewhere += ::fstatat(other, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (answer.find("\"status\":\"written\"") != std::string::npos) {
          EXPECT_EQ(answer, R"({"bytes":1,"path":")" + reported + "/" + name + R"(","status":"written"})");
          EXPECT_EQ(::fstatat(held, name.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0) << answer;
        }
        ::unlinkat(held, name.c_str(), 0);
        ::unlinkat(other, name.c_str(), 0);
      }
      stop = true;
      swapper.join();
      EXPECT_EQ(bound_elsewhere, 0);
      EXPECT_EQ(written_elsewhere, 0);
      // Put the directory back at its name, the link at the other.
      struct stat info {};
      ASSERT_EQ(::lstat(swapped.c_str(), &info), 0);
      if (S_ISLNK(info.st_mode)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
      }
      ASSERT_EQ(::unlink(link.c_str()), 0);
    }
  }
  EXPECT_GT(built, 0);
}

}  // namespace
}  // namespace orvanta::ai
