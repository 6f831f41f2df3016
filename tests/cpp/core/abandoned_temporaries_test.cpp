// Temporaries that creates killed on the road without unnamed files leave
// beside a database: the next create or open at the path removes those whose
// maker is gone, and leaves a live maker's, a locked one, and anything that
// is not ours by name or content: another database's files kept under such a
// name included.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/abandoned_temporaries.h"
#include "core/key_slot_format.h"
#include "create_test_support.h"
#include "file_bytes.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

constexpr int kMakerStopped = 42;
// A create's step at which the temporaries of its data file, key file and
// audit log are all written, none named yet.
constexpr std::string_view kAllMade = "segment.sync";

// The id of a process that was here and is gone (exited and reaped).
pid_t gone_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  EXPECT_TRUE(exited_with(wait_for(pid), 0));
  return pid;
}

std::set<std::string> temporaries_in(const ScratchDir& dir) {
  std::set<std::string> out;
  for (const auto& name : dir.names())
    if (name.find(".tmp.") != std::string::npos) out.insert(name);
  return out;
}

class AbandonedTemporaries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    db_ = dir_.file("main.db");
  }

  // A create on the road without hard links, stopped dead at `point` (its
  // process gone and reaped); its process id.
  pid_t stopped_create(std::string_view point) {
    const std::size_t index = create_point_index(point, Naming::Rename);
    const pid_t pid = fork_create(
        db_,
        [index](std::size_t seen, std::string_view) {
          if (seen == index) ::_exit(kMakerStopped);
        },
        Naming::Rename);
    EXPECT_TRUE(exited_with(wait_for(pid), kMakerStopped));
    return pid;
  }

  ScratchDir dir_;
  std::string db_;
};

TEST_F(AbandonedTemporaries, NextCreateRemovesOnlyThoseOfGoneMakers) {
  // A killed create: its data file's, key file's and audit log's temporaries, all whole.
  const pid_t gone = stopped_create(kAllMade);
  const std::set<std::string> killed = temporaries_in(dir_);
  ASSERT_EQ(killed.size(), 3u);

  // A live maker, held after it made the same three.
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::size_t index = create_point_index(kAllMade, Naming::Rename);
  const pid_t live = fork_create(
      db_,
      [&](std::size_t seen, std::string_view) {
        if (seen != index) return;
        (void)!::write(held[1], "h", 1);
        char byte = 0;
        (void)!::read(release[0], &byte, 1);
      },
      Naming::Rename);
  char byte = 0;
  pollfd p{held[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  std::set<std::string> live_ones;
  for (const auto& name : temporaries_in(dir_))
    if (!killed.contains(name)) live_ones.insert(name);
  ASSERT_EQ(live_ones.size(), 3u);

  // Not ours: a name of another shape, and content of another kind; and one
  // of ours that a live process holds locked although its maker is gone.
  const std::string gone_id = std::to_string(gone);
  const std::string foreign_content = "main.db.tmp." + gone_id + ".900";
  const std::string foreign_name = "main.db.tmp." + gone_id + ".9x";
  const std::string locked = "main.db.tmp." + gone_id + ".901";
  write_file(dir_.file(foreign_content), bytes_of("notes of someone else"));
  write_file(dir_.file(foreign_name), {});
  const std::string killed_data = *std::find_if(killed.begin(), killed.end(), [](const auto& n) {
    return n.starts_with("main.db.tmp.");
  });
  write_file(dir_.file(locked), read_file(dir_.file(killed_data)));
  const int holder = ::open(dir_.file(locked).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  ASSERT_NE(create_db(db_), nullptr);
  std::set<std::string> expected = live_ones;
  expected.insert({foreign_content, foreign_name, locked});
  EXPECT_EQ(temporaries_in(dir_), expected);

  ::close(holder);
  (void)!::write(release[1], "r", 1);
  EXPECT_TRUE(exited_with(wait_for(live), 1));  // the path was taken meanwhile
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
  // The live maker removed its own on failing; the locked one goes now.
  remove_abandoned_temporaries(db_, db_ + ".orvanta-keys", std::nullopt);
  EXPECT_EQ(temporaries_in(dir_), (std::set<std::string>{foreign_content, foreign_name}));
}

// A temporary's name shape and a gone maker prove nothing: a database, key
// file, audit log or key store of another database kept under such a name
// stays through a create and an open at the path, as does a copy of the
// database's own data file. What this database's creates left goes: a killed
// create's temporaries beside its remains (whose file_id names its key file's
// temporary) and beside a data file's temporary, and at an open, copies of
// the database's own side files.
TEST_F(AbandonedTemporaries, OnlyThisDatabasesOwnGoAtCreateAndOpen) {
  const std::string other = dir_.file("other.db");
  std::uint64_t other_id = 0;
  {
    auto core = create_db(other);
    ASSERT_NE(core, nullptr);
    insert_rows(*core, 0, 5, true);
    other_id = core->file_id();
  }
  const std::string gone = std::to_string(gone_process());
  const auto named = [&](std::string_view side, int n) {
    return "main.db" + std::string(side) + ".tmp." + gone + "." + std::to_string(n);
  };
  const std::map<std::string, std::vector<std::uint8_t>> foreign = {
      {named("", 1), read_file(other)},
      {named(".orvanta-keys", 2), read_file(other + ".orvanta-keys")},
      {named(".orvanta-audit", 3), read_file(other + ".orvanta-audit")},
      {named(".orvanta-regions", 4), key_store_bytes(kRegionStoreMagic, other_id)},
      {named(".orvanta-atomkeys", 5), key_store_bytes(kAtomStoreMagic, other_id)},
  };
  // Remains with their key file's and audit log's temporaries; then a second
  // create, stopped with its three temporaries made beside those remains.
  stopped_create("create_file.rename");
  ASSERT_TRUE(dir_.names().contains("main.db"));
  stopped_create(kAllMade);
  ASSERT_EQ(temporaries_in(dir_).size(), 5u);
  for (const auto& [name, bytes] : foreign) write_file(dir_.file(name), bytes);
  std::set<std::string> kept;
  for (const auto& entry : foreign) kept.insert(entry.first);
  auto created = create_db(db_);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(temporaries_in(dir_), kept);
  const std::uint64_t own_id = created->file_id();
  created.reset();

  // Copies of this database's side files go; a copy of its data file (a
  // snapshot someone keeps) and a store of one kind under the other's name
  // stay.
  const std::map<std::string, std::vector<std::uint8_t>> own = {
      {named(".orvanta-keys", 7), read_file(db_ + ".orvanta-keys")},
      {named(".orvanta-audit", 8), read_file(db_ + ".orvanta-audit")},
      {named(".orvanta-regions", 9), key_store_bytes(kRegionStoreMagic, own_id)},
      {named(".orvanta-atomkeys", 10), key_store_bytes(kAtomStoreMagic, own_id)},
  };
  for (const auto& [name, bytes] : own) write_file(dir_.file(name), bytes);
  const std::string snapshot = named("", 6);
  write_file(dir_.file(snapshot), read_file(db_));
  const std::string wrong_kind = named(".orvanta-atomkeys", 11);
  write_file(dir_.file(wrong_kind), key_store_bytes(kRegionStoreMagic, own_id));
  kept.insert({snapshot, wrong_kind});
  auto opened = open_db(db_);
  ASSERT_TRUE(opened.has_value()) << describe(opened.error());
  EXPECT_EQ(temporaries_in(dir_), kept);
  for (const auto& [name, bytes] : foreign) EXPECT_EQ(read_file(dir_.file(name)), bytes) << name;
}

// Three processes sweep the same temporaries at once, each held between its
// judging and its lock and again between its lock and its unlink: every
// abandoned temporary goes, once, and nothing else does.
TEST_F(AbandonedTemporaries, SweepsAtTheSameMomentRemoveEachOnceAndNothingElse) {
  const pid_t gone = stopped_create(kAllMade);
  const std::set<std::string> killed = temporaries_in(dir_);
  ASSERT_EQ(killed.size(), 3u);
  const std::string foreign = "main.db.tmp." + std::to_string(gone) + ".900";
  write_file(dir_.file(foreign), bytes_of("notes of someone else"));

  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> sweepers;
  for (int i = 0; i < 3; ++i) {
    sweepers.push_back(fork_with_hook(
        [i](std::size_t, std::string_view point) {
          if (point.starts_with("abandoned_temporaries."))
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * i));
        },
        [&] {
          char byte = 0;
          if (::read(start[0], &byte, 1) != 1) return false;
          remove_abandoned_temporaries(db_, db_ + ".orvanta-keys", std::nullopt);
          return true;
        },
        Naming::Rename));
  }
  ASSERT_EQ(::write(start[1], "ggg", 3), 3);
  for (pid_t pid : sweepers) EXPECT_TRUE(exited_with(wait_for(pid), 0));
  ::close(start[0]);
  ::close(start[1]);
  EXPECT_EQ(temporaries_in(dir_), (std::set<std::string>{foreign}));
  const std::string kept_text = "notes of someone else";
  EXPECT_EQ(read_file(dir_.file(foreign)), std::vector<std::uint8_t>(kept_text.begin(), kept_text.end()));
  ASSERT_NE(create_db(db_), nullptr);
}

// A create stopped while it made the audit log leaves the log's temporary
// beside a committed database; the next open removes it.
TEST_F(AbandonedTemporaries, NextOpenRemovesTheAuditLogsTemporary) {
  stopped_create("segment.rename");
  ASSERT_EQ(temporaries_in(dir_).size(), 1u);
  ASSERT_TRUE(temporaries_in(dir_).begin()->starts_with("main.db.orvanta-audit.tmp."));
  auto opened = open_db(db_);
  ASSERT_TRUE(opened.has_value()) << describe(opened.error());
  EXPECT_TRUE(temporaries_in(dir_).empty());
}

// A copy refused by its own checks removes nothing: a backup onto the
// source's own path ("database already exists") leaves a snapshot of the
// source kept under a temporary's name, and copies of its side files.
TEST_F(AbandonedTemporaries, ARefusedCopyRemovesNothing) {
  auto source = create_db(db_);
  ASSERT_NE(source, nullptr);
  insert_rows(*source, 0, 5, true);
  const std::string gone = std::to_string(gone_process());
  const std::map<std::string, std::vector<std::uint8_t>> planted = {
      {"main.db.tmp." + gone + ".1", read_file(db_)},
      {"main.db.orvanta-keys.tmp." + gone + ".2", read_file(db_ + ".orvanta-keys")},
      {"main.db.orvanta-audit.tmp." + gone + ".3", read_file(db_ + ".orvanta-audit")},
  };
  for (const auto& [name, bytes] : planted) write_file(dir_.file(name), bytes);
  for (const bool compaction : {false, true}) {
    SCOPED_TRACE(compaction ? "compaction" : "backup");
    auto copied = compaction ? source->compact(db_) : source->backup(db_);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), "I/O error: database already exists at " + db_);
    for (const auto& [name, bytes] : planted) EXPECT_EQ(read_file(dir_.file(name)), bytes) << name;
  }
}

// A copy takes a committed data file under a temporary's name at its
// destination only when it is its own source's: a committed copy of another
// database stays, even beside that database's own unfinished copy there,
// whichever order the directory lists them in.
TEST_F(AbandonedTemporaries, ACopyJudgesCommittedDataFilesByItsOwnSourceAlone) {
  const std::string other = dir_.file("other.db");
  const std::string dest = dir_.file("copy.db");
  ASSERT_NE(create_db(db_), nullptr);
  {
    auto core = create_db(other);
    ASSERT_NE(core, nullptr);
    insert_rows(*core, 0, 5, true);
  }
  const std::string gone = std::to_string(gone_process());
  // Listed before the unfinished copy's temporary: planted first, and given
  // its bytes afterwards (a copy of the other database takes its own source's).
  const std::string before = "copy.db.tmp." + gone + ".1";
  write_file(dir_.file(before), bytes_of("placeholder"));
  // The other database's copy to the destination, stopped with its data
  // file's temporary holding a header that never held a commit.
  const pid_t stopped = fork_with_hook(
      [](std::size_t, std::string_view p) {
        if (p == "database_copy.snapshot") ::_exit(kMakerStopped);
      },
      [&] {
        auto core = open_db(other);
        return core && (*core)->backup(dest).has_value();
      },
      Naming::Rename);
  ASSERT_TRUE(exited_with(wait_for(stopped), kMakerStopped));
  const std::set<std::string> unfinished = temporaries_in(dir_);
  ASSERT_EQ(unfinished.size(), 2u);
  write_file(dir_.file(before), read_file(other));
  const std::string after = "copy.db.tmp." + gone + ".2";
  write_file(dir_.file(after), read_file(other));

  auto source = open_db(db_);
  ASSERT_TRUE(source.has_value()) << describe(source.error());
  ASSERT_TRUE((*source)->backup(dest).has_value());
  EXPECT_EQ(temporaries_in(dir_), (std::set<std::string>{before, after}));
  for (const std::string& name : {before, after}) EXPECT_EQ(read_file(dir_.file(name)), read_file(other));
}

// A key file kept in another directory: the temporaries of each directory's
// files are found and judged there.
TEST_F(AbandonedTemporaries, KeyFileElsewhereIsSweptInItsOwnDirectory) {
  std::uint64_t file_id = 0;
  {
    auto core = create_db(db_);
    ASSERT_NE(core, nullptr);
    file_id = core->file_id();
  }
  ScratchDir elsewhere;
  ASSERT_TRUE(elsewhere.ok());
  const std::string keys = elsewhere.file("keys");
  const std::string gone = std::to_string(gone_process());
  write_file(elsewhere.file("keys.tmp." + gone + ".1"), read_file(db_ + ".orvanta-keys"));
  write_file(elsewhere.file("keys.orvanta-regions.tmp." + gone + ".2"),
             key_store_bytes(kRegionStoreMagic, file_id));
  write_file(elsewhere.file("main.db.tmp." + gone + ".3"), {});  // not the data file's directory
  write_file(dir_.file("main.db.orvanta-audit.tmp." + gone + ".4"), read_file(db_ + ".orvanta-audit"));
  write_file(dir_.file("keys.tmp." + gone + ".5"), {});  // not the key file's directory
  remove_abandoned_temporaries(db_, keys, file_id);
  EXPECT_EQ(elsewhere.names(), (std::set<std::string>{"main.db.tmp." + gone + ".3"}));
  EXPECT_EQ(temporaries_in(dir_), (std::set<std::string>{"keys.tmp." + gone + ".5"}));
}

// Only regular files are opened to be judged: a FIFO under a temporary's
// name whose writer waits for a reader keeps waiting (opening it would
// release the writer into a pipe closed under it: SIGPIPE), and a directory
// and a device node stay.
TEST_F(AbandonedTemporaries, NothingButRegularFilesIsOpened) {
  ASSERT_NE(create_db(db_), nullptr);
  const std::string gone = std::to_string(gone_process());
  const std::string fifo = dir_.file("main.db.tmp." + gone + ".1");
  const std::string directory = dir_.file("main.db.orvanta-keys.tmp." + gone + ".2");
  const std::string device = dir_.file("main.db.orvanta-audit.tmp." + gone + ".3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::write(fd, "w", 1) == 1 ? 0 : 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer waits in its open
  for (int round = 0; round < 2; ++round) {
    auto opened = open_db(db_);
    ASSERT_TRUE(opened.has_value()) << describe(opened.error());
    opened->reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writer was released, status " << status;
  // Released by a reader of our own, it writes and ends.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  if (::waitpid(writer, &status, WNOHANG) == 0) status = wait_for(writer);
  ::close(reader);
  EXPECT_TRUE(exited_with(status, 0));
  std::set<std::string> expected = {std::filesystem::path(fifo).filename(),
                                    std::filesystem::path(directory).filename()};
  if (have_device) expected.insert(std::filesystem::path(device).filename());
  EXPECT_EQ(temporaries_in(dir_), expected);
}

}  // namespace
}  // namespace orvanta
