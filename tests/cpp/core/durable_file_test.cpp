// Durable side-file helpers: an atomic replacement either lands whole or
// leaves the old file and no temporary; nothing is created or opened through
// a symbolic link; new files are private (0600); failed operations remove
// what they created, newest first.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/storage_error.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "file_bytes.h"
#include "key_slot_fault_support.h"
#include "scratch_dir.h"

namespace orvanta {
namespace {

using testing::byte_vector;

// Streambuf iterators copy the raw bytes, so whitespace and zero bytes survive. A file that cannot
// be opened reads as an empty string, so callers that care about existence check it separately.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates, and follows links. The stream is a temporary that closes at the end of the
// statement, so the bytes are in the file before the next line runs.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lstat describes a link itself, not what it points to. The mask drops the file type bits: a
// regular file whose st_mode is 0100600 gives 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Directory order is unspecified, hence the sort. Dot files are listed too, so a leftover
// temporary shows up whatever its name.
std::vector<std::string> names_in(const testing::ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Makes the named fault point fail with an I/O error.
using testing::fail_at;

// Sets the creation mask for one test, so that 0600 is seen as the mode asked for.
class ScopedUmask {
 public:
  // umask can only be read by setting it, so the constructor's call both installs the new mask and
  // yields the old one to restore. The mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicReplace, FailureAtEachStepKeepsOldContentAndLeavesNoTemporary) {
  // Each of these steps comes no later than the rename, so a failure at any of them must still
  // find the old file under its name.
  for (const char* point : {"atomic_write.create_temporary", "atomic_write.inspect_target",
                            "atomic_write.write", "atomic_write.copy_mode", "atomic_write.sync",
                            "atomic_write.rename"}) {
    SCOPED_TRACE(point);
    testing::ScratchDir dir;
    write_text(dir.file("keys"), "old content");
    // Installed only after the old file exists, and removed at the end of each pass, so one fault
    // never reaches the next point.
    ScopedFaultHook hook(fail_at(point));
    auto result = atomic_write_file(dir.file("keys"), byte_vector("new content"));
    ASSERT_FALSE(result.has_value());
    // The injected text carries the point's name, which proves that this very step was reached and
    // failed, not an earlier one.
    EXPECT_EQ(result.error().display(), std::string("injected at ") + point);
    EXPECT_EQ(read_text(dir.file("keys")), "old content");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keys"});
  }
}

// The directory is flushed after the rename, when the new content already has the name and the old
// is gone. The call therefore succeeds and reports the missing guarantee through durable() instead
// of an error.
TEST(AtomicReplace, DirectoryFlushFailureStillReportsTheReplacement) {
  testing::ScratchDir dir;
  write_text(dir.file("keys"), "old");
  ScopedFaultHook hook(fail_at("atomic_write.sync_directory"));
  auto result = atomic_write_file(dir.file("keys"), byte_vector("new"));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->durable());
  EXPECT_EQ(read_text(dir.file("keys")), "new");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"keys"});
}

TEST(AtomicReplace, NewFileIsPrivateAndReplacedFileKeepsItsBits) {
  ScopedUmask mask(0);
  testing::ScratchDir dir;
  auto created = atomic_write_file(dir.file("fresh"), byte_vector("a"));
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->durable());
  EXPECT_EQ(mode_of(dir.file("fresh")), 0600u);

  write_text(dir.file("shared"), "a");
  // 0640 differs both from the 0600 given to new files and from the 0666 that write_text yields
  // under a zero mask, so finding it afterwards proves that the bits were copied from the replaced
  // file.
  ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0640), 0);
  ASSERT_TRUE(atomic_write_file(dir.file("shared"), byte_vector("b")).has_value());
  EXPECT_EQ(mode_of(dir.file("shared")), 0640u);
  EXPECT_EQ(read_text(dir.file("shared")), "b");
}

TEST(AtomicReplace, RefusesSymbolicLinkAndDirectoryTargets) {
  testing::ScratchDir dir;
  write_text(dir.file("real"), "untouched");
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  // The link leads to a regular file, so a check that followed links would accept it. Both names
  // must be refused on what they are themselves.
  for (const char* name : {"link", "folder"}) {
    SCOPED_TRACE(name);
    auto result = atomic_write_file(dir.file(name), byte_vector("evil"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(result.error().display(), dir.file(name) + " is not a regular file");
  }
  EXPECT_EQ(read_text(dir.file("real")), "untouched");
  // The exact listing shows that the link and the folder are still there and that no temporary
  // stayed behind.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder", "link", "real"}));
}

TEST(OpenRegularFile, RefusesLinksDirectoriesAndFifosWithoutBlocking) {
  testing::ScratchDir dir;
  write_text(dir.file("real"), "x");
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  // Nobody ever opens the writing end. A plain blocking open for reading would wait for a writer
  // forever, so it is part of the test that the call below returns at all.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(open_regular_file(dir.file("real"), true).has_value());
  EXPECT_FALSE(open_regular_file(dir.file("link"), false).has_value());
  auto fifo = open_regular_file(dir.file("fifo"), false);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().display(), dir.file("fifo") + " is not a regular file");
  // An empty name gives the scratch directory itself, which covers the directory case.
  EXPECT_FALSE(open_regular_file(dir.file(""), false).has_value());
}

TEST(CreateFileSynced, CreatesPrivateFileAndNeverTouchesAnExistingOne) {
  ScopedUmask mask(0);
  testing::ScratchDir dir;
  std::array<std::uint8_t, 172> image{};
  image[0] = 'S';
  ASSERT_TRUE(create_file_synced(dir.file("k"), image).has_value());
  EXPECT_EQ(mode_of(dir.file("k")), 0600u);
  // Nearly all of the image is zero bytes, so the full length shows that none of them ended the
  // write early.
  EXPECT_EQ(read_text(dir.file("k")).size(), 172u);

  write_text(dir.file("existing"), "mine");
  auto again = create_file_synced(dir.file("existing"), image);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(dir.file("existing")), "mine");

  // Creating through a dangling link would make the file it points to. The call must fail, and the
  // target must still be absent afterwards.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("dangling").c_str()), 0);
  EXPECT_FALSE(create_file_synced(dir.file("dangling"), image).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
}

TEST(CreateFileSynced, FailedWriteSyncOrDirectoryFlushRemovesTheFile) {
  // Here a failed directory flush is a failure of the whole call, unlike in atomic_write_file: no
  // older content was replaced, so the new file can simply be removed again.
  for (const char* point : {"create_file.write", "create_file.sync", "create_file.sync_directory"}) {
    SCOPED_TRACE(point);
    testing::ScratchDir dir;
    std::array<std::uint8_t, 172> image{};
    ScopedFaultHook hook(fail_at(point));
    EXPECT_FALSE(create_file_synced(dir.file("k"), image).has_value());
    EXPECT_TRUE(names_in(dir).empty());
  }
}

// The road without unnamed files, taken when the system reports them
// unsupported: stands in for a file system without O_TMPFILE.
FaultHook without_unnamed_files() {
  // Matches the end of the point's name, so the hook works whatever prefix the calling operation
  // uses. EOPNOTSUPP is what Linux reports when a file system lacks O_TMPFILE; nullopt lets every
  // other step go on.
  return [](std::string_view point) -> std::optional<IoError> {
    if (point.ends_with(".open_unnamed")) return IoError::from_errno(EOPNOTSUPP);
    return std::nullopt;
  };
}

TEST(CreateWholeFile, RoadWithoutUnnamedFilesCreatesPrivateFileAndReplacesNothing) {
  ScopedUmask mask(0);
  testing::ScratchDir dir;
  ScopedFaultHook hook(without_unnamed_files());
  auto created = create_whole_file(dir.file("log"), byte_vector("header"), "test");
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(mode_of(dir.file("log")), 0600u);
  // The returned descriptor is still open for writing and stands behind the initial content, so a
  // caller can append at once without opening the path again.
  ASSERT_TRUE(write_all(created->get(), byte_vector("+entry")).has_value());
  created->reset();
  EXPECT_EQ(read_text(dir.file("log")), "header+entry");

  write_text(dir.file("existing"), "mine");
  auto again = create_whole_file(dir.file("existing"), byte_vector("x"), "test");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(dir.file("existing")), "mine");

  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("dangling").c_str()), 0);
  EXPECT_FALSE(create_whole_file(dir.file("dangling"), byte_vector("x"), "test").has_value());
  // Covers both refusals together: no temporary is left from either, and nothing was created at
  // the dangling link's target.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dangling", "existing", "log"}));
}

// A process that stops dead at any step of creating a key file, on either
// road, leaves the file whole or absent: never empty or holding part of it.
TEST(CreateWholeFile, StoppedAtAnyStepLeavesTheFileWholeOrAbsent) {
  std::array<std::uint8_t, 172> image{};
  // A non-zero fill tells real content from a stretch of the file that was sized but never
  // written.
  image.fill('k');
  for (bool unnamed : {true, false}) {
    // The list joins the steps of both roads. Where a road does not pass a step, the hook never
    // matches, the child runs to its end and the file must be whole.
    for (const char* step : {"open_unnamed", "create_temporary", "write", "sync", "link",
                             "sync_directory"}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed: " : "named: ") + step);
      testing::ScratchDir dir;
      // The child gets its own copy of the hook state, so stopping it leaves the test process
      // untouched. This models a process dying, not a power loss: what was written stays visible
      // to the parent.
      const pid_t pid = ::fork();
      if (pid == 0) {
        ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
          // _exit runs no destructors, so neither the helper's clean-up nor the scratch
          // directory's can hide what was left. The test comes before the unsupported answer, so
          // the named road can also be stopped at open_unnamed.
          if (point == std::string("create_file.") + step) ::_exit(42);
          return unnamed ? std::nullopt : without_unnamed_files()(point);
        });
        (void)create_file_synced(dir.file("keys"), image);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Rules out a child killed by a signal. The exit code is not compared, since 42 (stopped)
      // and 0 (step not met) are both valid.
      ASSERT_TRUE(WIFEXITED(status));
      if (std::filesystem::exists(dir.file("keys"))) {
        EXPECT_EQ(read_text(dir.file("keys")), std::string(172, 'k'));
      }
    }
  }
}

TEST(SideFileWrites, InPlaceHelpersRefuseLinksAndCreateOnlyPrivateFiles) {
  ScopedUmask mask(0);
  testing::ScratchDir dir;
  ASSERT_TRUE(write_file_synced(dir.file("store"), byte_vector("header")).has_value());
  EXPECT_EQ(mode_of(dir.file("store")), 0600u);
  ASSERT_TRUE(append_file_synced(dir.file("store"), byte_vector("+slot")).has_value());
  EXPECT_EQ(read_text(dir.file("store")), "header+slot");
  std::array<std::uint8_t, 512> block{};
  block.fill('z');
  // Writing 512 bytes at offset 2 overwrites the tail of the 11-byte text and extends the file to
  // 2 + 512 = 514. The first two bytes stay, so cutting to 3 leaves "he" and one "z".
  ASSERT_TRUE(write_file_at(dir.file("store"), 2, block).has_value());
  EXPECT_EQ(read_text(dir.file("store")).size(), 514u);
  ASSERT_TRUE(set_file_len(dir.file("store"), 3).has_value());
  EXPECT_EQ(read_text(dir.file("store")), "hez");
  ASSERT_TRUE(write_file_synced(dir.file("store"), byte_vector("new")).has_value());
  EXPECT_EQ(read_text(dir.file("store")), "new");

  write_text(dir.file("victim"), "keep");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(write_file_synced(dir.file("link"), byte_vector("x")).has_value());
  EXPECT_FALSE(append_file_synced(dir.file("link"), byte_vector("x")).has_value());
  // Length 0 would empty the victim if the link were followed, which the final comparison would
  // show.
  EXPECT_FALSE(set_file_len(dir.file("link"), 0).has_value());
  EXPECT_FALSE(write_file_at(dir.file("link"), 0, block).has_value());
  EXPECT_EQ(read_text(dir.file("victim")), "keep");
}

TEST(CopyFileWithMode, CopiesBytesAndBitsAndRefusesAnExistingDestination) {
  testing::ScratchDir dir;
  std::string big(20000, 'q');
  // Marks the last byte of the first 8 KiB. With 20000 bytes, a copy made in 8 KiB pieces needs
  // two full ones and a rest of 3616, so a piece lost or misplaced changes the result.
  big[8191] = 'e';
  write_text(dir.file("src"), big);
  ASSERT_EQ(::chmod(dir.file("src").c_str(), 0640), 0);
  ASSERT_TRUE(copy_file_with_mode(dir.file("src"), dir.file("dst")).has_value());
  EXPECT_EQ(read_text(dir.file("dst")), big);
  EXPECT_EQ(mode_of(dir.file("dst")), 0640u);

  write_text(dir.file("taken"), "mine");
  EXPECT_FALSE(copy_file_with_mode(dir.file("src"), dir.file("taken")).has_value());
  EXPECT_EQ(read_text(dir.file("taken")), "mine");
}

TEST(PathExists, DistinguishesMissingFromUnreadable) {
  testing::ScratchDir dir;
  write_text(dir.file("here"), "");
  EXPECT_EQ(path_exists(dir.file("here")).value(), true);
  EXPECT_EQ(path_exists(dir.file("absent")).value(), false);
  // Root passes permission checks, so the closed directory below would not hide anything from it.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
  ASSERT_EQ(::mkdir(dir.file("closed").c_str(), 0700), 0);
  write_text(dir.file("closed/inside"), "");
  // Without search permission on the directory, the system cannot say whether the file inside
  // exists. That must come back as an error, never as "false".
  ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0), 0);
  auto hidden = path_exists(dir.file("closed/inside"));
  ::chmod(dir.file("closed").c_str(), 0700);
  // The mode is put back before any assertion can leave the test, so the scratch directory can
  // still be removed.
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().kind, IoErrorKind::PermissionDenied);
}

TEST(LockDatabaseFile, SecondLockIsRefusedUntilTheFirstIsClosed) {
  testing::ScratchDir dir;
  write_text(dir.file("db"), "");
  auto data = open_regular_file(dir.file("db"), true);
  ASSERT_TRUE(data.has_value());
  auto first = lock_database_file(dir.file("db"), data->get());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Classic POSIX record locks belong to the process and would grant this second request. Being
  // refused within one process shows that the lock is tied to an open file description.
  auto refused = lock_database_file(dir.file("db"), data->get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<StorageError::DatabaseLocked>());
  // The lock is its own description: closing the data descriptor keeps it.
  data->reset();
  auto other = open_regular_file(dir.file("db"), true);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(lock_database_file(dir.file("db"), other->get()).error().is<StorageError::DatabaseLocked>());
  first->reset();
  EXPECT_TRUE(lock_database_file(dir.file("db"), other->get()).has_value());
}

// The path must still name the file the data descriptor is open on.
TEST(LockDatabaseFile, FileReplacedAtThePathIsRefused) {
  testing::ScratchDir dir;
  write_text(dir.file("db"), "");
  auto data = open_regular_file(dir.file("db"), true);
  ASSERT_TRUE(data.has_value());
  // The open descriptor keeps the old file alive, so its inode number cannot be reused for the new
  // one. Both are empty and share the name; only the file's identity tells them apart.
  ASSERT_EQ(::unlink(dir.file("db").c_str()), 0);
  write_text(dir.file("db"), "");
  auto refused = lock_database_file(dir.file("db"), data->get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "I/O error: " + dir.file("db") + " was replaced while it was being opened");
}

TEST(CreatedFiles, FailedOperationRemovesNewestFirst) {
  testing::ScratchDir dir;
  {
    CreatedFiles created;
    // A directory and then the files inside it: only newest-first removal can
    // take the directory too.
    ASSERT_EQ(::mkdir(dir.file("work").c_str(), 0700), 0);
    created.add(dir.file("work"));
    write_text(dir.file("work/a"), "1");
    created.add(dir.file("work/a"));
    write_text(dir.file("work/b"), "2");
    created.add(dir.file("work/b"));
    EXPECT_TRUE(created.remove_all().has_value());
  }
  EXPECT_TRUE(names_in(dir).empty());

  {
    CreatedFiles created;
    write_text(dir.file("kept"), "1");
    created.add(dir.file("kept"));
    // After keep() the end of the scope leaves the recorded file alone, as an operation that
    // succeeded needs.
    created.keep();
  }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"kept"});

  {
    // A removal that fails does not stop the older ones from being tried; the
    // first error is reported.
    ASSERT_EQ(::mkdir(dir.file("w2").c_str(), 0700), 0);
    CreatedFiles created;
    created.add(dir.file("w2"));
    write_text(dir.file("w2/a"), "1");
    created.add(dir.file("w2/a"));
    write_text(dir.file("w2/b"), "2");
    created.add(dir.file("w2/b"));
    int calls = 0;
    ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
      // The counter moves only at removal points, because && skips it for others. Only the first
      // removal, that of the newest file b, fails.
      if (point == "created_files.remove" && calls++ == 0)
        return IoError::custom(IoErrorKind::Other, "first removal fails");
      return std::nullopt;
    });
    auto removed = created.remove_all();
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().display(), "first removal fails");
    // Three attempts: b fails by injection, a is removed, and w2 fails because b is still in it.
    // The error returned is b's, not the later one.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(std::filesystem::exists(dir.file("w2/b")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("w2/a")));
  }
}

}  // namespace
}  // namespace orvanta
