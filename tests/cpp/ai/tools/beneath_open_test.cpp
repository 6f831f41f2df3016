// Opening beneath the allowed roots over real directories: two roots and an
// outside directory, with links inside a root (relative and absolute), into
// the other root, out of the roots (absolute, relative, a magic /proc link),
// a final link, a dangling link and a loop. Both roads give one answer table;
// the kernel's road, where it answers at all, agrees with the walk.
#include "ai/tools/beneath_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/scratch_dir.h"

namespace orvanta::ai {
namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of_fd(int fd) {
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return {info.st_dev, info.st_ino};
}

Identity identity_of_path(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_dev, info.st_ino};
}

// The file opened, or the errno value.
std::string outcome(const Result<FileDescriptor, int>& opened, const std::string& base) {
  if (!opened) return "errno " + std::to_string(opened.error());
  const Identity id = identity_of_fd(opened->get());
  for (const char* known : {"r1", "r1/file", "r1/sub/file2", "r2/dir/x"}) {
    if (identity_of_path(base + "/" + known) == id) return known;
  }
  return "another file";
}

class BeneathOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    base_ = *canonical_path(scratch_.path());
    for (const char* dir : {"r1", "r1/sub", "r2", "r2/dir", "outside"}) {
      ASSERT_EQ(::mkdir((base_ + "/" + dir).c_str(), 0755), 0);
    }
    for (const char* file : {"r1/file", "r1/sub/file2", "r2/dir/x", "outside/secret"}) {
      std::ofstream(base_ + "/" + file) << file;
    }
    const std::pair<std::string, std::string> links[] = {
        {"sub", "r1/rel_link"},
        {base_ + "/r1/sub", "r1/abs_link"},
        {base_ + "/r2/dir", "r1/other"},
        {base_ + "/outside", "r1/out"},
        {"../outside", "r1/up"},
        {"file", "r1/final_link"},
        {"nowhere", "r1/dangling"},
        {"loop", "r1/loop"},
        {"/proc/self/cwd", "r1/magic"},
    };
    for (const auto& [target, name] : links) {
      ASSERT_EQ(::symlink(target.c_str(), (base_ + "/" + name).c_str()), 0) << name;
    }
    Result<OpenRoots, ToolError> roots = OpenRoots::open({base_ + "/r1", base_ + "/r2"}, "test");
    ASSERT_TRUE(roots.has_value());
    roots_ = std::move(*roots);
  }

  orvanta::testing::ScratchDir scratch_;
  std::string base_;
  OpenRoots roots_;
};

TEST_F(BeneathOpen, BothRoadsStayInsideTheRootsAndAgree) {
  const std::string outside = "errno " + std::to_string(EXDEV);
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"r1", "r1"},
      {"r1/file", "r1/file"},
      {"r1/sub/file2", "r1/sub/file2"},
      {"r1/rel_link/file2", "r1/sub/file2"},
      {"r1/abs_link/file2", "r1/sub/file2"},  // absolute, but inside the root
      {"r1/other/x", "r2/dir/x"},             // into the other root
      {"r2/dir/x", "r2/dir/x"},
      {"r1/out/secret", outside},
      {"r1/up/secret", outside},
      {"r1/magic/secret", outside},
      {"outside/secret", outside},
      {"r1/sub/../../outside/secret", outside},
      {"r1/final_link", "errno " + std::to_string(ELOOP)},
      {"r1/loop/x", "errno " + std::to_string(ELOOP)},
      {"r1/dangling/x", "errno " + std::to_string(ENOENT)},
      {"r1/sub/missing", "errno " + std::to_string(ENOENT)},
      {"r1/file/x", "errno " + std::to_string(ENOTDIR)},
      {std::string("r1/sub\0/file2", 13), "errno " + std::to_string(EINVAL)},  // would name r1/sub
  };
  for (const Case& c : cases) {
    const std::string path = base_ + "/" + c.path;
    const Result<FileDescriptor, int> walked = open_beneath_by_walk(roots_, path, O_RDONLY);
    EXPECT_EQ(outcome(open_beneath(roots_, path, O_RDONLY), base_), c.expected) << c.path;
    EXPECT_EQ(outcome(walked, base_), c.expected) << c.path;
    // The kernel's road refuses more (every absolute link, every link into
    // another root) and hands those to the walk; what it does answer, the
    // walk answers the same way.
    const Result<FileDescriptor, int> in_kernel = open_beneath_in_kernel(roots_, path, O_RDONLY);
    if (!in_kernel && (in_kernel.error() == ENOSYS || in_kernel.error() == EXDEV || in_kernel.error() == ELOOP)) {
      continue;
    }
    EXPECT_EQ(outcome(in_kernel, base_), outcome(walked, base_)) << c.path;
  }
}

TEST_F(BeneathOpen, CreationFollowsOnlyLinksThatStayInside) {
  const int create = O_WRONLY | O_CREAT | O_TRUNC;
  ASSERT_TRUE(open_beneath(roots_, base_ + "/r1/abs_link/new", create, 0600).has_value());
  EXPECT_TRUE(std::filesystem::exists(base_ + "/r1/sub/new"));
  ASSERT_TRUE(open_beneath(roots_, base_ + "/r1/other/new", create, 0600).has_value());
  EXPECT_TRUE(std::filesystem::exists(base_ + "/r2/dir/new"));
  for (const char* path : {"r1/out/new", "r1/up/new"}) {
    const Result<FileDescriptor, int> refused = open_beneath(roots_, base_ + "/" + path, create, 0600);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error(), EXDEV) << path;
  }
  // A dangling final link is not created through.
  const Result<FileDescriptor, int> dangling = open_beneath(roots_, base_ + "/r1/dangling", create, 0600);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(base_ + "/outside/new"));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/r1/nowhere"));
}

TEST(BeneathOpenSwappedRoot, EveryRoadKeepsToTheRootsOwnDirectory) {
  // After the roots are taken, the root itself, or the directory above it,
  // is exchanged with a link to a look-alike outside (decoy/root holds f as
  // well). Every road must still open, list and create in the root's own
  // directory, which now sits where the link was.
  orvanta::testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string base = *canonical_path(scratch.path());
  struct Swap {
    const char* name;
    const char* swapped;     // exchanged with a link of its name + "_link"
    const char* target;      // the link's target
    const char* moved_root;  // where the root's own directory is afterwards
  };
  const Swap swaps[] = {{"root", "home/root", "decoy/root", "home/root_link"},
                        {"parent", "home", "decoy", "home_link/root"}};
  using Road = decltype(&open_beneath);
  const std::pair<const char*, Road> roads[] = {
      {"either", &open_beneath}, {"walk", &open_beneath_by_walk}, {"kernel", &open_beneath_in_kernel}};
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    const std::string here = base + "/" + swap.name;
    for (const char* dir : {"", "/home", "/home/root", "/decoy", "/decoy/root"}) {
      ASSERT_EQ(::mkdir((here + dir).c_str(), 0755), 0) << dir;
    }
    std::ofstream(here + "/home/root/f") << "inside";
    std::ofstream(here + "/decoy/root/f") << "outside";
    const std::string root = here + "/home/root";
    Result<OpenRoots, ToolError> opened = OpenRoots::open({root}, "test");
    ASSERT_TRUE(opened.has_value());
    const OpenRoots& roots = *opened;
    const Identity inside_root = identity_of_path(root);
    const Identity inside_file = identity_of_path(root + "/f");

    const std::string swapped = here + "/" + swap.swapped;
    ASSERT_EQ(::symlink((here + "/" + swap.target).c_str(), (swapped + "_link").c_str()), 0);
    ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, (swapped + "_link").c_str(), RENAME_EXCHANGE), 0);
    for (const auto& [road_name, road] : roads) {
      SCOPED_TRACE(road_name);
      const Result<FileDescriptor, int> file = road(roots, root + "/f", O_RDONLY, 0);
      if (!file && file.error() == ENOSYS) continue;  // no openat2 here
      ASSERT_TRUE(file.has_value()) << file.error();
      EXPECT_EQ(identity_of_fd(file->get()), inside_file);
      const Result<FileDescriptor, int> dir = road(roots, root, O_RDONLY | O_DIRECTORY, 0);
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(identity_of_fd(dir->get()), inside_root);
      const std::string created = std::string("new_") + road_name;
      ASSERT_TRUE(road(roots, root + "/" + created, O_WRONLY | O_CREAT, 0600).has_value());
      EXPECT_TRUE(std::filesystem::exists(here + "/" + swap.moved_root + "/" + created));
      EXPECT_FALSE(std::filesystem::exists(here + "/decoy/root/" + created));
    }
  }
}

}  // namespace
}  // namespace orvanta::ai
