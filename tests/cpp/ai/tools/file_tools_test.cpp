// The file tools over real directories: two roots, a file under the second
// root only, one under both, links inside a root pointing out, into the other
// root and to a directory, and names whose byte order differs from a
// case-blind one ("B" before "a").
#include "ai/tools/file_tools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "ai/tools/tool_call_support.h"
#include "core/fault_point.h"
#include "core/scratch_dir.h"
#include "llm/wire_json.h"

namespace orvanta::ai {
namespace file_tools_test {

using testing::answer_of;

// Opening for output truncates, so a second call for the same path replaces the old bytes. A
// failed open is not reported here, so the parent directory must exist before the call.
void put_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Roots opened as the tools' builders open them; the paths must resolve.
OpenRoots opened_roots(const RootList& paths, LinkFreeOpen road = &open_without_links) {
  // The streamed error is evaluated only when the expectation fails, so a successful result is
  // never asked for its error.
  Result<OpenRoots, ToolError> roots = OpenRoots::open(paths, "test", road);
  EXPECT_TRUE(roots.has_value()) << roots.error().message();
  // The expectation above does not end the test. On failure the caller gets an empty set of roots,
  // and the checks that follow run against tools without roots.
  return roots ? std::move(*roots) : OpenRoots();
}

// A file that cannot be opened reads as an empty string, just like an empty file. Where that
// difference matters, a test also has to check that the file exists.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tree is built afresh for each test, so tests may overwrite, rename and delete in it. r1, r2
// and outside are siblings under one base, which is why "../outside" taken from r1 leads to a real
// directory that belongs to no root.
class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    // Answers name canonical paths. If the scratch directory were itself reached through a link,
    // expected strings built from the raw path would not match them.
    base_ = *canonical_path(scratch_.path());
    r1_ = base_ + "/r1";
    r2_ = base_ + "/r2";
    outside_ = base_ + "/outside";
    // The order matters: r1 has to exist before mkdir can make r1/sub.
    for (const std::string& dir : {r1_, r2_, outside_, r1_ + "/sub"}) ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    put_file(r1_ + "/both.txt", "from r1");
    // The same name with different text in each root lets an answer show which root was used.
    put_file(r2_ + "/both.txt", "from r2");
    put_file(r2_ + "/only2.txt", "second root");
    put_file(r1_ + "/B", "upper");
    put_file(r1_ + "/a", "lower");
    put_file(outside_ + "/secret.txt", "secret");
    ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (r1_ + "/out_link").c_str()), 0);
    // This link leaves r1 but ends in r2, so a tool holding both roots may follow it, while one
    // holding r1 alone would see a target outside.
    ASSERT_EQ(::symlink((r2_ + "/only2.txt").c_str(), (r1_ + "/in_link").c_str()), 0);
    ASSERT_EQ(::symlink((r1_ + "/sub").c_str(), (r1_ + "/dir_link").c_str()), 0);
    // The tools are built after the tree is ready, since opening the roots needs the directories
    // to be there. Each tool gets its own set of open roots.
    list_ = std::make_unique<ListDirTool>(opened_roots({r1_, r2_}));
    read_ = std::make_unique<FileReadTool>(opened_roots({r1_, r2_}));
    write_ = std::make_unique<FileWriteTool>(opened_roots({r1_, r2_}));
  }

  // The expected text lists exactly r1 and r2 in that order, so it fits only tools built on both
  // fixture roots. The path is repeated as the caller gave it, not joined to a root.
  std::string not_resolved(const std::string& tool, const std::string& path) const {
    return "tool " + tool + " failed: " + path +
           " did not resolve inside an allowed root; give an absolute path or one relative to [\"" + r1_ +
           "\", \"" + r2_ + "\"]";
  }

  // Declared first and so destroyed last: the tools below, with the roots they hold, are gone
  // before the scratch directory object is.
  orvanta::testing::ScratchDir scratch_;
  std::string base_, r1_, r2_, outside_;
  std::unique_ptr<Tool> list_, read_, write_;
};

TEST_F(FileTools, ListDirWithoutAUsablePathListsTheFirstRootInByteOrderWithoutFollowingLinks) {
  // "B" is byte 0x42 and "a" is 0x61, so "B" comes first; a case-blind order would put it after
  // "a". dir_link is reported with is_dir false although its target is a directory, because an
  // entry is described as itself and not as what it points to.
  const std::string expected =
      R"({"entries":[{"is_dir":false,"name":"B"},{"is_dir":false,"name":"a"},{"is_dir":false,"name":"both.txt"},)"
      R"({"is_dir":false,"name":"dir_link"},{"is_dir":false,"name":"in_link"},{"is_dir":false,"name":"out_link"},)"
      R"({"is_dir":true,"name":"sub"}],"path":")" +
      r1_ + R"("})";
  // A missing, null, empty, blank-padded "." or wrongly typed path, and even arguments that are no
  // object, all mean the first root. Nothing from r2 shows up, so the roots are not merged into
  // one listing.
  for (const char* arguments : {R"({})", R"({"path":null})", R"({"path":""})", R"({"path":"."})",
                                R"({"path":" . "})", R"({"path":7})", R"([])"}) {
    EXPECT_EQ(answer_of(*list_, arguments), expected) << arguments;
  }
}

// Only a path that trims to "." stands for the root. "./" is refused although it means the same
// directory, and " .. " shows that trimming happens before the check for a name.
TEST_F(FileTools, ListDirRefusesPathsWithoutANameAndFilesAndListsTrimmedOnes) {
  for (const char* path : {"/", "./", "..", " .. "}) {
    EXPECT_EQ(answer_of(*list_, std::string(R"({"path":")") + path + R"("})"),
              "bad arguments for list_dir: path must name a file (it was empty or only '.'/'..')")
        << path;
  }
  // An existing file is an argument error, not a resolution failure: the path was found inside the
  // root but is of the wrong kind.
  EXPECT_EQ(answer_of(*list_, R"({"path":"B"})"), "bad arguments for list_dir: path is not a directory");
  EXPECT_EQ(answer_of(*list_, R"({"path":" sub "})"), R"({"entries":[],"path":")" + r1_ + R"(/sub"})");
  // The link to a directory lists its target, named by its canonical path.
  EXPECT_EQ(answer_of(*list_, R"({"path":"dir_link"})"), R"({"entries":[],"path":")" + r1_ + R"(/sub"})");
}

// Two refusals are kept apart: a path that leads to something existing outside the roots is
// "outside allowed roots", while one found under no root is "did not resolve" and comes with the
// list of roots to try.
TEST_F(FileTools, PathsResolveThroughTheRootsInOrderAndStayInside) {
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"only2.txt", "second root"},                 // under the second root only
      {"both.txt", "from r1"},                      // under both: the first wins
      {r2_ + "/both.txt", "from r2"},               // absolute
      {"in_link", "second root"},                   // a link into the other root
      {"sub/../a", "lower"},                        // ".." inside a root
      {"out_link", "tool file_read failed: path outside allowed roots"},
      {outside_ + "/secret.txt", "tool file_read failed: path outside allowed roots"},
      {"../outside/secret.txt", "tool file_read failed: path outside allowed roots"},
      {"missing.txt", not_resolved("file_read", "missing.txt")},
      {"sub", "bad arguments for file_read: path is a directory, not a file"},
      {"", "bad arguments for file_read: path must name a file (it was empty or only '.'/'..')"},
  };
  for (const Case& c : cases) {
    // The path is pasted into the JSON text without escaping, so a case added to the table must
    // not contain a quote or a backslash.
    EXPECT_EQ(answer_of(*read_, R"({"path":")" + c.path + R"("})"), c.answer) << c.path;
  }
  // Unlike list_dir, which falls back to the root, file_read has no default: a path of the wrong
  // type and arguments that are an array are both reported as a missing string.
  EXPECT_EQ(answer_of(*read_, R"({"path":3})"), "bad arguments for file_read: missing string 'path'");
  EXPECT_EQ(answer_of(*read_, R"(["both.txt"])"), "bad arguments for file_read: missing string 'path'");
}

TEST_F(FileTools, FileReadKeepsToTheSizeCapAndToUtf8) {
  // The cap is inclusive. 1048576 bytes are returned whole, and one byte more is refused outright
  // rather than cut short.
  put_file(r1_ + "/cap.txt", std::string(kFileReadCapBytes, 'x'));
  put_file(r1_ + "/over.txt", std::string(kFileReadCapBytes + 1, 'x'));
  // In UTF-8 the byte 0xE9 starts a three-byte sequence. Here the file ends right after it, so the
  // text is invalid and the read must fail instead of returning replacement characters.
  put_file(r1_ + "/latin1.txt", "caf\xE9");
  EXPECT_EQ(answer_of(*read_, R"({"path":"cap.txt"})"), std::string(kFileReadCapBytes, 'x'));
  EXPECT_EQ(answer_of(*read_, R"({"path":"over.txt"})"),
            "tool file_read failed: file is 1048577 bytes, over the 1048576-byte cap");
  EXPECT_EQ(answer_of(*read_, R"({"path":"latin1.txt"})"),
            "tool file_read failed: read: stream did not contain valid UTF-8");
}

TEST_F(FileTools, FileReadBoundsSpecialFilesThatReportNoSize) {
  // A FIFO without a writer must not hold the call; an endless device is cut
  // at the cap although it reports size 0.
  ASSERT_EQ(::mkfifo((r1_ + "/fifo").c_str(), 0644), 0);
  // With no writer, a non-blocking read of a FIFO sees end of file at once, which gives an empty
  // answer and not an error.
  EXPECT_EQ(answer_of(*read_, R"({"path":"fifo"})"), "");
  const FileReadTool devices(opened_roots({"/dev"}));
  // The reported size is the cap plus one, 1048576 + 1, and not the device's own size: reading one
  // byte past the cap is enough to know that the content is too long.
  EXPECT_EQ(answer_of(devices, R"({"path":"zero"})"),
            "tool file_read failed: file is 1048577 bytes, over the 1048576-byte cap");
}

TEST_F(FileTools, FileWriteCreatesAndOverwritesInsideTheRoots) {
  // The old text has 22 bytes and the new one 3. If the write did not truncate, 19 old bytes would
  // remain after "new" and the comparison below would fail.
  put_file(r1_ + "/a", "a much longer old text");
  EXPECT_EQ(answer_of(*write_, R"({"path":"a","contents":"new"})"),
            R"({"bytes":3,"path":")" + r1_ + R"(/a","status":"written"})");
  EXPECT_EQ(file_bytes(r1_ + "/a"), "new");
  EXPECT_EQ(answer_of(*write_, R"({"path":"sub/empty.txt","contents":""})"),
            R"({"bytes":0,"path":")" + r1_ + R"(/sub/empty.txt","status":"written"})");
  // Reading the file back could not prove this, since file_bytes gives an empty string for a
  // missing file too.
  EXPECT_TRUE(std::filesystem::exists(r1_ + "/sub/empty.txt"));
  // The count is in bytes, not characters: "é" takes two bytes in UTF-8. The name already exists
  // under r2, yet the write makes a new file in r1, unlike a read, which goes on to the root that
  // has the file.
  EXPECT_EQ(answer_of(*write_, R"({"path":"only2.txt","contents":"é"})"),
            R"({"bytes":2,"path":")" + r1_ + R"(/only2.txt","status":"written"})")
      << "a new file goes under the first root whose parent exists";
  // A link into the other root writes its target, and the answer names it.
  EXPECT_EQ(answer_of(*write_, R"({"path":"in_link","contents":"via link"})"),
            R"({"bytes":8,"path":")" + r2_ + R"(/only2.txt","status":"written"})");
  EXPECT_EQ(file_bytes(r2_ + "/only2.txt"), "via link");
  // The path has a name component, "sub", so it passes the check for a name and is then refused
  // because it leads to a directory.
  EXPECT_EQ(answer_of(*write_, R"({"path":"sub/.","contents":"x"})"),
            "bad arguments for file_write: path is a directory, not a file");
}

// The table runs before the relative out_link write further down, because that write creates a
// file in r2. The closing checks show that the refusals left nothing behind outside or in r1.
TEST_F(FileTools, FileWriteRefusals) {
  struct Case {
    std::string arguments;
    std::string answer;
  };
  // The out_link case gives an absolute path, which belongs to one place and has no second root to
  // fall back on. "a/.." and ".." get different messages: the first has a name but does not end in
  // one, the second has no name at all.
  const Case cases[] = {
      {R"({"path":")" + r1_ + R"(/out_link","contents":"x"})", "tool file_write failed: path outside allowed roots"},
      {R"({"path":")" + outside_ + R"(/new.txt","contents":"x"})",
       "tool file_write failed: path outside allowed roots"},
      {R"({"path":"missing/x.txt","contents":"x"})", not_resolved("file_write", "missing/x.txt")},
      {R"({"path":"a/..","contents":"x"})", "bad arguments for file_write: path must end in a normal file name"},
      {R"({"path":"..","contents":"x"})",
       "bad arguments for file_write: path must name a file (it was empty or only '.'/'..')"},
      // The directory is reported before the missing contents.
      {R"({"path":"sub"})", "bad arguments for file_write: path is a directory, not a file"},
      {R"({"path":"dir_link"})", "bad arguments for file_write: path is a directory, not a file"},
      {R"({"path":"a"})", "bad arguments for file_write: missing string 'contents'"},
      {R"({"contents":"x"})", "bad arguments for file_write: missing string 'path'"},
      {R"({"path":"nul\u0000name","contents":"x"})",
       "tool file_write failed: write: file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_of(*write_, c.arguments), c.answer) << c.arguments;
  // With r1 as the only root there is no further candidate after the link that leads outside, so
  // the relative name is refused here, while the fixture's tool with two roots accepts it below.
  const FileWriteTool first_root_only(opened_roots({r1_}));
  EXPECT_EQ(answer_of(first_root_only, R"({"path":"out_link","contents":"x"})"),
            "tool file_write failed: path outside allowed roots");
  // With two roots the relative name goes on to the second root, where it
  // names a new file.
  EXPECT_EQ(answer_of(*write_, R"({"path":"out_link","contents":"x"})"),
            R"({"bytes":1,"path":")" + r2_ + R"(/out_link","status":"written"})");
  EXPECT_EQ(file_bytes(outside_ + "/secret.txt"), "secret");
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(r1_ + "/nul"));
}

// Resolving and opening are separate steps, and the file can change between them. The test calls
// the two steps by hand so that the swap falls exactly in the gap, without needing a race.
TEST_F(FileTools, AFileSwappedForALinkAfterResolutionIsNotFollowed) {
  put_file(r1_ + "/victim.txt", "inside");
  // Both resolutions must run while victim.txt is still a regular file. After the swap they would
  // see the link themselves, and the later open would never be put to the test.
  const Result<std::string, ToolError> resolved = resolve_existing_path("victim.txt", {r1_}, "file_read");
  ASSERT_TRUE(resolved.has_value());
  const Result<std::string, ToolError> target = resolve_write_target("victim.txt", {r1_}, "file_write");
  ASSERT_TRUE(target.has_value());
  ASSERT_EQ(*resolved, r1_ + "/victim.txt");
  ASSERT_EQ(*target, r1_ + "/victim.txt");

  ASSERT_EQ(::unlink(resolved->c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), resolved->c_str()), 0);
  const OpenRoots roots = opened_roots({r1_});
  const Result<std::string, ToolError> read = read_resolved_file(roots, *resolved);
  ASSERT_FALSE(read.has_value());
  // 40 is ELOOP on Linux, which is what an open that refuses links reports when it meets one. The
  // error shows that the open itself stopped, not an earlier check of the path.
  EXPECT_EQ(read.error().message(), "tool file_read failed: read: Too many levels of symbolic links (os error 40)");
  const Result<void, ToolError> written = write_resolved_file(roots, *target, "overwritten");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "tool file_write failed: write: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(file_bytes(outside_ + "/secret.txt"), "secret");
}

TEST_F(FileTools, ADirectoryExchangedWithALinkOutsideNeverLetsACallOut) {
  // A second thread keeps exchanging the directory d inside the root with a
  // link to the outside directory (atomically, so either name is always
  // there) while the tools read d/f.txt and write d/escaped.txt. Each call
  // may be refused, but none may read or write outside.
  put_file(outside_ + "/f.txt", "outside");
  // The link is tried with an absolute and a relative target. d and swap both lie in r1, so
  // "../outside" leads to the same directory whichever of the two names the link has at the
  // moment.
  for (const std::string& target : {outside_, std::string("../outside")}) {
    SCOPED_TRACE(target);
    const std::string dir = r1_ + "/d";
    const std::string link = r1_ + "/swap";
    std::filesystem::create_directory(dir);
    put_file(dir + "/f.txt", "inside");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::atomic<bool> stop{false};
    // From here to the join there must be no fatal assertion: it would return from the test with
    // the thread still joinable, and destroying such a std::thread ends the process.
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }
    });
    int inside_reads = 0;
    int escaped_reads = 0;
    // Even rounds write and odd rounds read, 5000 of each. A write's answer is ignored because
    // refusal is allowed; whether one got out is checked once, by looking for the file outside.
    for (int i = 0; i < 10000; ++i) {
      if (i % 2 == 0) {
        answer_of(*write_, R"({"path":"d/escaped.txt","contents":"x"})");
      } else {
        const std::string answer = answer_of(*read_, R"({"path":"d/f.txt"})");
        // A comparison adds 0 or 1. Refusals fall in neither counter, so the two need not add up
        // to the number of reads.
        inside_reads += answer == "inside";
        escaped_reads += answer == "outside";
      }
    }
    stop = true;
    // Joining before the checks and the clean-up keeps the two names still; otherwise the
    // is_symlink tests below could be out of date before they are used.
    swapper.join();
    EXPECT_EQ(escaped_reads, 0);
    EXPECT_FALSE(std::filesystem::exists(outside_ + "/escaped.txt"));
    // If each read were refused, the escape checks would pass without proving anything, so at
    // least one read has to succeed.
    EXPECT_GT(inside_reads, 0) << "the race left no call through";
    // Whichever way the exchange ended, the directory goes, the link stays.
    std::filesystem::remove_all(std::filesystem::is_symlink(dir) ? link : dir);
    // If d was the directory it is gone by now, is_symlink gives false for a missing name, and the
    // link is swap; otherwise d is still the link. Removing a link leaves its target alone, so
    // outside keeps f.txt and both names are free for the next round.
    std::filesystem::remove(std::filesystem::is_symlink(dir) ? dir : link);
  }
}

// Everything below `dir`, as relative names, to show that nothing was added.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> names;
  // The iterator does not descend into links to directories by default, so the list stays within
  // the tree. Only names are compared, not file contents.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(entry.path(), dir).string());
  }
  // Directory iteration has no fixed order; sorting makes two snapshots comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileTools, ARootOrItsParentExchangedWithALinkNeverLetsACallOut) {
  // The tools are built on home/root. A second thread keeps exchanging the
  // root itself, or its parent home, with a link to a look-alike outside
  // (decoy/root holds f.txt and sub/ too), while the tools read, write and
  // list. Each call may be refused, but none may see or change the decoy.
  struct Mode {
    const char* name;
    std::string swapped;  // relative to the mode's own directory
    std::string link_target;
  };
  // Either way, following the link leads from the root's path to decoy/root: directly when
  // home/root is swapped, and through decoy when home is swapped, since home/root then means
  // decoy/root.
  const Mode modes[] = {{"root", "home/root", "decoy/root"}, {"parent", "home", "decoy"}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::string here = base_ + "/" + mode.name;
    // The empty entry creates the mode's own directory, and each parent stands before its children
    // because mkdir makes one level at a time.
    for (const char* dir : {"", "/home", "/home/root", "/home/root/sub", "/decoy", "/decoy/root",
                            "/decoy/root/sub"}) {
      ASSERT_EQ(::mkdir((here + dir).c_str(), 0755), 0) << dir;
    }
    put_file(here + "/home/root/f.txt", "inside");
    put_file(here + "/decoy/root/f.txt", "outside");
    // This name exists only in the decoy, so finding it in a listing proves that the decoy was
    // listed.
    put_file(here + "/decoy/root/decoy_only.txt", "outside");
    const std::vector<std::string> decoy_before = tree_of(here + "/decoy");
    auto list = make_list_dir_tool({here + "/home/root"});
    auto read = make_file_read_tool({here + "/home/root"});
    auto write = make_file_write_tool({here + "/home/root"});
    // The builders are checked before the thread starts, so a failed build can leave the test
    // without a running thread. The same holds for the symlink below.
    ASSERT_TRUE(list && read && write);

    const std::string swapped = here + "/" + mode.swapped;
    const std::string link = swapped + "_link";
    ASSERT_EQ(::symlink((here + "/" + mode.link_target).c_str(), link.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }
    });
    int inside_reads = 0;
    int escaped_reads = 0;
    int escaped_listings = 0;
    for (int i = 0; i < 2000; ++i) {
      const std::string answer = answer_of(**read, R"({"path":"f.txt"})");
      inside_reads += answer == "inside";
      escaped_reads += answer == "outside";
      // sub exists in the decoy too, so a write that got out would succeed there and add
      // sub/w.txt, which the comparison of the trees after the loop would show.
      answer_of(**write, R"({"path":"sub/w.txt","contents":"x"})");
      escaped_listings += answer_of(**list, "{}").find("decoy_only") != std::string::npos;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(escaped_reads, 0);
    EXPECT_EQ(escaped_listings, 0);
    EXPECT_EQ(tree_of(here + "/decoy"), decoy_before);
    EXPECT_GT(inside_reads, 0) << "the race left no call through";
  }
}

TEST_F(FileTools, ARootThatIsAFileReachesWhatItsPathNamesNow) {
  // A root that is no directory names only itself. An editor's save (a new
  // file renamed over it) and a delete must leave the tools reading and
  // writing what the path names now, never a file nobody can reach; a link
  // put in its place is never followed.
  const std::string root = r1_ + "/a";
  // A separate set of open roots for the direct write_resolved_file call near the end, which skips
  // the resolution that the tool does first.
  const OpenRoots roots = opened_roots({root});
  const FileReadTool read(opened_roots({root}));
  const FileWriteTool write(opened_roots({root}));
  const std::string read_root = R"({"path":")" + root + R"("})";
  const auto write_root = [&](const std::string& text) {
    return answer_of(write, R"({"path":")" + root + R"(","contents":")" + text + R"("})");
  };
  const auto written = [&](std::size_t bytes) {
    return R"({"bytes":)" + std::to_string(bytes) + R"(,"path":")" + root + R"(","status":"written"})";
  };

  // Rename puts a different file, with its own inode, at the root's path. A tool that kept the old
  // file open would still read "lower" here.
  put_file(root + ".tmp", "saved by an editor");
  ASSERT_EQ(::rename((root + ".tmp").c_str(), root.c_str()), 0);
  EXPECT_EQ(answer_of(read, read_root), "saved by an editor");
  EXPECT_EQ(write_root("agent"), written(5));
  EXPECT_EQ(file_bytes(root), "agent");

  ASSERT_EQ(::unlink(root.c_str()), 0);
  EXPECT_EQ(answer_of(read, read_root), "tool file_read failed: " + root +
                                            " did not resolve inside an allowed root; give an absolute path or "
                                            "one relative to [\"" + root + "\"]");
  // The root's file is gone, yet its path is still allowed, so the write creates it again. A read
  // in the same state fails, as there is nothing to open.
  EXPECT_EQ(write_root("again"), written(5));
  EXPECT_EQ(file_bytes(root), "again");

  // Its name exchanged with a link to a file outside.
  const std::string link = r1_ + "/a_link";
  ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), link.c_str()), 0);
  // After the exchange the root's path is the link to the secret, and a_link is the regular file
  // holding "again".
  ASSERT_EQ(::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(answer_of(read, read_root), "tool file_read failed: path outside allowed roots");
  EXPECT_EQ(write_root("out"), "tool file_write failed: path outside allowed roots");
  // The tools above refuse while resolving the path. This call goes straight to the open, to show
  // that it refuses the link by itself as well.
  const Result<void, ToolError> through_link = write_resolved_file(roots, root, "out");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().message(),
            "tool file_write failed: write: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(file_bytes(outside_ + "/secret.txt"), "secret");
  // The regular file, now under the other name, was not written to either.
  EXPECT_EQ(file_bytes(link), "again");
}

TEST_F(FileTools, AFileRootWhoseDirectoryIsMovedFailsNamingTheRoot) {
  // The directory holding a file root moved away and made again with the
  // file put back: the tools must not write into the moved directory while
  // answering with the root's path.
  const std::string dir = base_ + "/held";
  const std::string root = dir + "/f.txt";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  put_file(root, "first");
  const FileWriteTool write(opened_roots({root}));
  // The tool was built on the original directory, which now lives at held.old. The held made next
  // has the same path and file name but is a different directory.
  ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  put_file(root, "put back");
  EXPECT_EQ(answer_of(write, R"({"path":")" + root + R"(","contents":"x"})"),
            "tool file_write failed: allowed root " + root + " (with its directory " + dir +
                ") was moved or removed since the tools were built; build the tools again");
  // Both files are checked because the write could go wrong in two ways: into the new directory at
  // the path, or into the old one that the tool was built on.
  EXPECT_EQ(file_bytes(root), "put back");
  EXPECT_EQ(file_bytes(dir + ".old/f.txt"), "first");
}

TEST_F(FileTools, ADirectoryRootMovedOrRemovedFailsEveryCallNamingTheRoot) {
  // After the tools are built, the root's path stops naming the directory
  // they hold, in each way a user or a program does it. Every call, on
  // either road of the check, must then fail naming the root, never follow
  // the new directory and never write into the old one; once the directory
  // is back at its path, the calls answer again.
  struct Change {
    const char* name;
    std::function<void(const std::string& root)> apply;
  };
  // Each change must leave the original directory at root + ".old", because the restore step at
  // the end of the loop renames it back from there.
  const Change changes[] = {
      {"removed and made again, its files put back",
       [](const std::string& root) {
         std::filesystem::rename(root, root + ".old");
         std::filesystem::create_directory(root);
         put_file(root + "/f.txt", "put back");
       }},
      {"moved away and made again",
       [](const std::string& root) {
         std::filesystem::rename(root, root + ".old");
         std::filesystem::create_directory(root);
       }},
      {"moved away", [](const std::string& root) { std::filesystem::rename(root, root + ".old"); }},
      {"replaced by a link to where it went",
       [](const std::string& root) {
         std::filesystem::rename(root, root + ".old");
         std::filesystem::create_directory_symlink(root + ".old", root);
       }},
      {"replaced by a file",
       [](const std::string& root) {
         std::filesystem::rename(root, root + ".old");
         put_file(root, "a file");
       }},
  };
  // Each way of opening is forced in turn, so the walk is covered even on a kernel where the other
  // one works.
  const std::pair<const char*, LinkFreeOpen> roads[] = {{"kernel", &open_without_links_in_kernel},
                                                        {"walk", &open_without_links_by_walk}};
  int case_number = 0;
  for (const auto& [road_name, road] : roads) {
    if (!open_without_links_in_kernel("/") && road == &open_without_links_in_kernel) continue;  // no openat2
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(road_name) + ": " + change.name);
      // The running number gives each combination its own directory: case0 to case9 when both ways
      // run, case0 to case4 when the kernel one is skipped.
      const std::string root = base_ + "/case" + std::to_string(case_number++);
      std::filesystem::create_directory(root);
      put_file(root + "/f.txt", "inside");
      const ListDirTool list(opened_roots({root}, road));
      const FileReadTool read(opened_roots({root}, road));
      const FileWriteTool write(opened_roots({root}, road));
      change.apply(root);
      const auto moved = [&](const char* tool) {
        return "tool " + std::string(tool) + " failed: allowed root " + root +
               " was moved or removed since the tools were built; build the tools again";
      };
      EXPECT_EQ(answer_of(list, "{}"), moved("list_dir"));
      EXPECT_EQ(answer_of(read, R"({"path":"f.txt"})"), moved("file_read"));
      EXPECT_EQ(answer_of(write, R"({"path":"w.txt","contents":"x"})"), moved("file_write"));
      // The same write by absolute path: naming the root's path in full must not get round the
      // check that the relative form meets.
      EXPECT_EQ(answer_of(write, R"({"path":")" + root + R"(/w.txt","contents":"x"})"), moved("file_write"));
      EXPECT_FALSE(std::filesystem::exists(root + ".old/w.txt"));
      EXPECT_FALSE(std::filesystem::exists(root + "/w.txt"));

      // This clears whatever the change put at the path. Given a link it removes the link and not
      // the target, and given nothing it does nothing, so the original can be renamed back in all
      // the cases.
      std::filesystem::remove_all(root);
      std::filesystem::rename(root + ".old", root);
      // The same tool objects answer again without being rebuilt, so a failed call does not put a
      // tool out of use for good.
      EXPECT_EQ(answer_of(read, R"({"path":"f.txt"})"), "inside");
      EXPECT_EQ(answer_of(write, R"({"path":"w.txt","contents":"x"})"),
                R"({"bytes":1,"path":")" + root + R"(/w.txt","status":"written"})");
    }
  }
}

TEST_F(FileTools, ARootMovedDuringACallNeverAnswersWithItsPath) {
  // The root is moved away, and another directory made at its path, after a
  // call has done its work but before it answers: the bytes went to the
  // moved directory, so the answer must be the error, not the root's path.
  const std::string root = base_ + "/during";
  std::filesystem::create_directory(root);
  put_file(root + "/f.txt", "inside");
  auto write = make_file_write_tool({root});
  auto read = make_file_read_tool({root});
  ASSERT_TRUE(write && read);
  // Keeps the move to one per call under test. A second run of the hook would try to rename the
  // new directory over root.old, which is not empty, and throw.
  bool moved = false;
  // The hook is used for its timing only: returning nullopt injects no error, so the failure must
  // come from the tool's own check. It captures root and moved by reference, and being declared
  // after them it is destroyed first.
  const ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
    if (point == "file_tools.call_made" && !moved) {
      moved = true;
      std::filesystem::rename(root, root + ".old");
      std::filesystem::create_directory(root);
    }
    return std::nullopt;
  });
  const std::string error = "allowed root " + root +
                            " was moved or removed since the tools were built; build the tools again";
  EXPECT_EQ(answer_of(**write, R"({"path":"w.txt","contents":"x"})"), "tool file_write failed: " + error);
  // The write did take place, in the directory the tool was holding. The error therefore does not
  // mean that nothing was written, only that the root's path would be a wrong answer.
  EXPECT_TRUE(std::filesystem::exists(root + ".old/w.txt"));
  EXPECT_FALSE(std::filesystem::exists(root + "/w.txt"));
  std::filesystem::remove_all(root);
  std::filesystem::rename(root + ".old", root);
  // Arms the hook again, once the directory is back in place, so that the read below meets the
  // same move.
  moved = false;
  EXPECT_EQ(answer_of(**read, R"({"path":"f.txt"})"), "tool file_read failed: " + error);
}

// The descriptors the process has open.
std::size_t open_descriptor_count() {
  // The iterator needs a descriptor of its own while it counts, and that one is included. It adds
  // the same amount to each count, so comparing two counts is still exact.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(FileTools, BuildingAndCallingLeaveNoDescriptorBehind) {
  // Tools built and dropped, refused builds, and calls that answer, fail on
  // a moved root or on a file root's missing file: the process ends with the
  // descriptors it began with.
  const std::string moving = base_ + "/moving";
  std::filesystem::create_directory(moving);
  // Taken after the fixture has built its tools, so their open roots are part of both counts.
  const std::size_t before = open_descriptor_count();
  for (int i = 0; i < 50; ++i) {
    // The first root resolves and the second does not, so this covers a build that is refused
    // after a good root.
    EXPECT_FALSE(make_file_read_tool({r1_, base_ + "/nowhere"}).has_value());
    auto read = make_file_read_tool({r1_, r1_ + "/a", moving});
    auto write = make_file_write_tool({r1_ + "/a", moving});
    auto list = make_list_dir_tool({moving});
    ASSERT_TRUE(read && write && list);
    EXPECT_EQ(answer_of(**read, R"({"path":"a"})"), "lower");
    EXPECT_NE(answer_of(**read, R"({"path":"missing"})").find("did not resolve"), std::string::npos);
    std::filesystem::rename(moving, moving + ".old");
    std::filesystem::create_directory(moving);
    EXPECT_NE(answer_of(**list, "{}").find("was moved or removed"), std::string::npos);
    // The target lies under a root that has not moved, yet the call fails because another of the
    // tool's roots has. The contents equal what the file already holds, so the read of "lower" in
    // the next round is right in any case.
    EXPECT_NE(answer_of(**write, R"({"path":")" + r1_ + R"(/a","contents":"lower"})").find("was moved or removed"),
              std::string::npos);
    // Plain remove deletes a directory only when it is empty and throws otherwise, so it would
    // also reveal a file written into the replacement.
    std::filesystem::remove(moving);
    std::filesystem::rename(moving + ".old", moving);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

// Without roots the descriptions fall back to general wording. A relative name then has nothing to
// be tried against and does not resolve, while an absolute path that exists is outside the roots.
TEST_F(FileTools, ToolsWithoutRootsResolveNothing) {
  const ListDirTool list({});
  const FileReadTool read({});
  const FileWriteTool write({});
  EXPECT_EQ(list.spec().description,
            "List one directory level inside an allowed directory, returning each entry's name and whether it is "
            "a directory. The path may be absolute, relative to that directory, or omitted (or \".\") for the "
            "directory itself.");
  EXPECT_EQ(answer_of(list, "{}"), "tool list_dir failed: no allowed roots");
  EXPECT_EQ(answer_of(read, R"({"path":"x"})"),
            "tool file_read failed: x did not resolve inside an allowed root; give an absolute path or one "
            "relative to []");
  EXPECT_EQ(answer_of(write, R"({"path":")" + r1_ + R"(/a","contents":"x"})"),
            "tool file_write failed: path outside allowed roots");
}

TEST_F(FileTools, SpecsNameTheFirstRootAndPermissionsCopyTheRoots) {
  const llm::ToolSpec list = list_->spec();
  EXPECT_EQ(list.name, "list_dir");
  // The schema is compared as text, so the order of the keys counts. The list of required names is
  // empty because list_dir works without a path, while file_write below requires both of its
  // arguments.
  EXPECT_EQ(llm::compact_json(list.input_schema),
            R"({"properties":{"path":{"description":"directory to list: absolute, relative to )" + r1_ +
                R"(, or omitted/\".\" for the root","type":"string"}},"required":[],"type":"object"})");
  const llm::ToolSpec read = read_->spec();
  EXPECT_EQ(read.description,
            "Read a UTF-8 text file inside " + r1_ + ". The path may be absolute or relative to that directory.");
  const llm::ToolSpec write = write_->spec();
  EXPECT_EQ(write.description, "Write (overwrite) a text file inside " + r1_ +
                                   ". The path may be absolute or relative to that directory.");
  EXPECT_EQ(llm::compact_json(write.input_schema),
            R"({"properties":{"contents":{"description":"the text to write","type":"string"},)"
            R"("path":{"description":"absolute path, or a path relative to )" +
                r1_ + R"(","type":"string"}},"required":["path","contents"],"type":"object"})");

  const std::vector<std::filesystem::path> roots{r1_, r2_};
  // The two reading tools ask for read access alone, and file_write for write access alone. A tool
  // gets all its roots in the order given, although its description names just the first.
  for (const Tool* reader : {list_.get(), read_.get()}) {
    const ToolPermissions p = reader->permissions();
    ASSERT_TRUE(p.filesystem.has_value());
    EXPECT_EQ(p.filesystem->read, roots);
    EXPECT_TRUE(p.filesystem->write.empty());
    EXPECT_FALSE(p.network.has_value());
    EXPECT_FALSE(p.exec.has_value());
  }
  const ToolPermissions p = write_->permissions();
  ASSERT_TRUE(p.filesystem.has_value());
  EXPECT_TRUE(p.filesystem->read.empty());
  EXPECT_EQ(p.filesystem->write, roots);
  EXPECT_TRUE(has_side_effects("file_write", p));
  EXPECT_FALSE(has_side_effects("file_read", read_->permissions()));
}

TEST_F(FileTools, BuildingCanonicalisesRootsAndRefusesOnesThatDoNotResolve) {
  auto built = make_file_read_tool({r1_ + "/sub/..", base_ + "/r1/dir_link", r1_ + "/a"});
  ASSERT_TRUE(built.has_value());
  // "sub/.." collapses to r1 and dir_link becomes its target, r1/sub. That root is kept although
  // it lies inside r1, so nested roots are not merged, and a plain file is accepted as a root.
  const std::vector<std::filesystem::path> roots{r1_, r1_ + "/sub", r1_ + "/a"};
  EXPECT_EQ((*built)->permissions().filesystem->read, roots);
  // One root that does not resolve refuses the whole build, even though r1 is fine. The message
  // gives the path as requested.
  auto refused = make_list_dir_tool({r1_, base_ + "/nowhere"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "tool list_dir failed: allowed root " + base_ +
                                           "/nowhere is not resolvable: No such file or directory (os error 2)");
}

TEST(PathResolution, ComponentsAndContainment) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  // Containment goes by whole components, not by text: "/a/bc" starts with the characters "/a/b"
  // but is a sibling. Doubled slashes, "." and a trailing slash do not count, so "/a//b/./c/" is
  // a, b, c.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/anything", "/", true}, {"/a//b/./c/", "/a/b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_within_root(c.path, c.root), c.inside) << c.path << " in " << c.root;

  const auto kinds = [](std::string_view path) {
    std::string out;
    for (const PathComponent& c : path_components(path)) {
      out += c.kind == ComponentKind::Root ? "R" : c.kind == ComponentKind::Current ? "C"
                                               : c.kind == ComponentKind::Parent  ? "P"
                                                                                   : "N";
    }
    return out;
  };
  // Only a leading "." is kept as a component; the later one and the trailing slash vanish,
  // leaving C, N, N.
  EXPECT_EQ(kinds("./a/./b/"), "CNN");
  // After the root a "." is dropped, but ".." stays as a component and is not folded into the
  // root.
  EXPECT_EQ(kinds("/./.."), "RP");
  EXPECT_EQ(kinds(".hidden"), "N");
  EXPECT_EQ(kinds(""), "");
  // Quotes and backslashes in a path are escaped in the list, so a quote inside a name cannot be
  // taken for the end of an entry.
  EXPECT_EQ(format_path_list({"/r1", "/with \"quote\\"}), R"(["/r1", "/with \"quote\\"])");
}

}  // namespace file_tools_test
}  // namespace orvanta::ai
