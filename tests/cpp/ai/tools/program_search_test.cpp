// Finding a program in PATH's absolute folders: links followed as exec
// follows them, what is not a runnable file passed over, the errno execvp
// would give, and PATH read from the child's environment entries.
#include "ai/tools/program_search.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/scratch_dir.h"

namespace orvanta::ai {
namespace {

// Builds small directory trees in a scratch folder and checks which path or errno find_program
// gives for them, then checks search_folders and environment_value on plain strings. This helper
// makes the regular files; chmod sets the exact mode, whatever the umask. Its assertion returns
// only from the helper, so after a failed chmod the calling test still runs on.
void write_file(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(FindProgram, SearchesAbsoluteFoldersInOrder) {
  orvanta::testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string dir = scratch.path();
  // /folder must come before /folder/tool, a directory bearing the program's name that the search
  // has to pass over.
  for (const char* folder : {"/plain", "/linked", "/unrunnable", "/folder", "/folder/tool"})
    ASSERT_EQ(::mkdir((dir + folder).c_str(), 0700), 0);
  write_file(dir + "/plain/tool", 0755);
  write_file(dir + "/unrunnable/tool", 0644);
  ASSERT_EQ(::symlink((dir + "/plain/tool").c_str(), (dir + "/linked/tool").c_str()), 0);

  struct Case {
    std::string search_path;
    Result<std::string, int> found;
  };
  // A hit keeps the folder's spelling, so a link is returned as itself, not as its target. An
  // unusable candidate doesn't stop the search, but with no later hit it turns ENOENT into EACCES.
  const Case cases[] = {
      {dir + "/plain", dir + "/plain/tool"},
      {dir + "/plain/", dir + "/plain/tool"},
      {dir + "/linked:" + dir + "/plain", dir + "/linked/tool"},
      {dir + "/folder:" + dir + "/unrunnable:" + dir + "/plain", dir + "/plain/tool"},
      {dir + "/missing::.:plain", std::unexpected(ENOENT)},
      {"", std::unexpected(ENOENT)},
      {dir + "/folder:" + dir + "/unrunnable", std::unexpected(EACCES)},
  };
  for (const Case& c : cases) EXPECT_EQ(find_program("tool", c.search_path), c.found) << c.search_path;
  EXPECT_EQ(find_program("sh", kDefaultProgramSearchPath), std::string("/bin/sh"));
}

TEST(FindProgram, ALookUpThatFailsOtherwiseKeepsItsOwnError) {
  orvanta::testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string dir = scratch.path();
  for (const char* folder : {"/looped", "/plain"}) ASSERT_EQ(::mkdir((dir + folder).c_str(), 0700), 0);
  write_file(dir + "/plain/tool", 0755);
  ASSERT_EQ(::symlink((dir + "/looped/tool").c_str(), (dir + "/looped/tool").c_str()), 0);
  // As execvp: a link loop ends the search, though a later folder holds the program.
  EXPECT_EQ(find_program("tool", dir + "/looped:" + dir + "/plain"), std::unexpected(ELOOP));
  // Linux limits a name to 255 bytes: 256 fails as too long, while 255 is merely absent.
  EXPECT_EQ(find_program(std::string(256, 'a'), dir + "/plain"), std::unexpected(ENAMETOOLONG));
  EXPECT_EQ(find_program(std::string(255, 'a'), dir + "/plain"), std::unexpected(ENOENT));
  // The overlong folder comes first and ends the search, although /plain holds the tool.
  EXPECT_EQ(find_program("tool", "/" + std::string(5000, 'd') + ":" + dir + "/plain"),
            std::unexpected(ENAMETOOLONG));
}

TEST(SearchFolders, SplitsAbsoluteFromRelativeEntries) {
  const SearchFolders folders = search_folders("/a::b:./c:/d/:.");
  EXPECT_EQ(folders.searched, (std::vector<std::string_view>{"/a", "/d/"}));
  EXPECT_EQ(folders.skipped, (std::vector<std::string_view>{"", "b", "./c", "."}));
  // An empty string still counts as one empty, relative entry.
  EXPECT_EQ(search_folders("").skipped, (std::vector<std::string_view>{""}));
}

TEST(EnvironmentValue, MatchesTheWholeName) {
  const std::vector<std::string> environment = {"PATHS=x", "PAT=y", "PATH=/a:b", "PATH=/later"};
  // PATHS and PAT don't match, and the first of two PATH entries wins.
  EXPECT_EQ(environment_value(environment, "PATH"), "/a:b");
  // Set but empty gives an empty value; an entry without '=' counts as unset.
  EXPECT_EQ(environment_value({"PATH="}, "PATH"), "");
  EXPECT_EQ(environment_value({"PATH", "XPATH=/x"}, "PATH"), std::nullopt);
}

}  // namespace
}  // namespace orvanta::ai
