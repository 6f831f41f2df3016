// Opening a canonical path without following any link, over a small tree: a
// directory, a file, links in the middle and at the end, and paths that are
// not canonical. Both roads give one answer table.
#include "ai/tools/link_free_open.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ai/tools/path_resolution.h"
#include "core/scratch_dir.h"

namespace orvanta::ai {
namespace {

// "dir", "dir/file" or "another file" for what was opened, else the errno value.
std::string link_free_outcome(const Result<FileDescriptor, int>& opened, const std::string& base) {
  if (!opened) return "errno " + std::to_string(opened.error());
  struct stat by_fd {};
  EXPECT_EQ(::fstat(opened->get(), &by_fd), 0);
  for (const char* known : {"dir", "dir/file"}) {
    struct stat by_path {};
    if (::lstat((base + "/" + known).c_str(), &by_path) == 0 && by_path.st_dev == by_fd.st_dev &&
        by_path.st_ino == by_fd.st_ino) {
      return known;
    }
  }
  return "another file";
}

TEST(LinkFreeOpen, BothRoadsRefuseEveryLinkOnThePath) {
  orvanta::testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string base = *canonical_path(scratch.path());
  ASSERT_EQ(::mkdir((base + "/dir").c_str(), 0755), 0);
  std::ofstream(base + "/dir/file") << "x";
  ASSERT_EQ(::symlink("dir", (base + "/dir_link").c_str()), 0);
  ASSERT_EQ(::symlink("file", (base + "/dir/file_link").c_str()), 0);
  const std::string loop = "errno " + std::to_string(ELOOP);
  const std::string invalid = "errno " + std::to_string(EINVAL);
  const std::pair<std::string, std::string> cases[] = {
      {base + "/dir", "dir"},
      {base + "/dir/file", "dir/file"},
      {base + "/dir_link", loop},        // the final component
      {base + "/dir_link/file", loop},   // one on the way
      {base + "/dir/file_link", loop},
      {base + "/dir/missing", "errno " + std::to_string(ENOENT)},
      {base + "/dir/file/x", "errno " + std::to_string(ENOTDIR)},
      {base + "/dir/../dir", invalid},  // not canonical
      {"dir", invalid},                 // relative
      {std::string("/tmp\0/x", 7), invalid},
  };
  const std::pair<const char*, LinkFreeOpen> roads[] = {{"either", &open_without_links},
                                                        {"kernel", &open_without_links_in_kernel},
                                                        {"walk", &open_without_links_by_walk}};
  for (const auto& [road_name, road] : roads) {
    if (road == &open_without_links_in_kernel && !open_without_links_in_kernel("/")) continue;  // no openat2
    for (const auto& [path, expected] : cases) {
      EXPECT_EQ(link_free_outcome(road(path), base), expected) << road_name << ": " << path;
    }
  }
}

}  // namespace
}  // namespace orvanta::ai
