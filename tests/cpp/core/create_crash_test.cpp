// Creating a database stopped dead at any moment (at each of its steps, or by
// SIGKILL at random moments): afterwards exactly one of open and create
// succeeds, the open when the stop came after the first commit and the create
// otherwise, with no file removed by hand. And what a create takes for the
// remains of an unfinished one, and what it never does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/fault_point.h"
#include "core/side_files.h"
#include "core/unfinished_create.h"
#include "create_test_support.h"
#include "io/file_header.h"
#include "io/page_io.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

constexpr std::string_view kNewPassphrase = "the passphrase of the new database";
constexpr int kStoppedHere = 42;

// A create of `db` stopped dead (no destructors, no clean-up) at its
// `index`-th fault point; true when it stopped there.
bool create_stopped_at(const std::string& db, std::size_t index, Naming naming = Naming::Link) {
  const pid_t pid = fork_create(
      db,
      [index](std::size_t seen, std::string_view) {
        if (seen == index) ::_exit(kStoppedHere);
      },
      naming);
  const int status = wait_for(pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == kStoppedHere;
}

class CreateCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    db_ = dir_.file("main.db");
    keys_ = db_ + ".orvanta-keys";
  }

  void empty_dir() {
    for (const auto& name : dir_.names()) std::filesystem::remove(dir_.file(name));
  }

  void stop_create_at(std::string_view point) {
    ASSERT_TRUE(create_stopped_at(db_, create_point_index(point))) << point;
  }

  // Exactly one of open and create succeeds; the result says which.
  enum class Accepted { Open, Create, Neither };
  Accepted open_xor_create() {
    if (auto opened = open_db(db_)) {
      opened->reset();
      auto again = fast_builder(db_, kNewPassphrase).create();
      EXPECT_FALSE(again.has_value()) << "both open and create succeeded";
      if (!again) {
        EXPECT_EQ(again.error().message(), "I/O error: database already exists at " + db_);
      }
      return Accepted::Open;
    }
    auto created = fast_builder(db_, kNewPassphrase).create();
    if (!created) {
      ADD_FAILURE() << "neither open nor create succeeded: " << describe(created.error());
      return Accepted::Neither;
    }
    created->reset();
    EXPECT_TRUE(open_db(db_, kNewPassphrase).has_value());
    EXPECT_EQ(dir_.names(), (std::set<std::string>{"main.db", "main.db.orvanta-audit",
                                                   "main.db.orvanta-keys"}));
    return Accepted::Create;
  }

  ScratchDir dir_;
  std::string db_;
  std::string keys_;
};

TEST_F(CreateCrash, StoppedAtEachStepLeavesWhatOpenOrCreateAccepts) {
  const auto& points = whole_create_points();
  const std::size_t committed_from = create_point_index("create.audit_log");
  ASSERT_LT(create_point_index("create.data_file"), committed_from);
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("stopped at step " + std::to_string(i) + ": " + points[i]);
    empty_dir();
    ASSERT_TRUE(create_stopped_at(db_, i));
    EXPECT_EQ(open_xor_create(), i >= committed_from ? Accepted::Open : Accepted::Create);
  }
}

// On file systems without hard links the roads differ (temporaries under
// names of their own; a final name created empty, then filled): stopped at
// each step, the next open or create still takes the path, and no temporary
// of the stopped create is left once it has.
TEST_F(CreateCrash, StoppedAtEachStepWithoutHardLinksLeavesWhatOpenOrCreateAccepts) {
  for (Naming naming : {Naming::Rename, Naming::ExclusiveCreate}) {
    const auto& points = whole_create_points(naming);
    const std::size_t committed_from = create_point_index("create.audit_log", naming);
    for (std::size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(std::string(naming_name(naming)) + ", stopped at step " + std::to_string(i) +
                   ": " + points[i]);
      empty_dir();
      ASSERT_TRUE(create_stopped_at(db_, i, naming));
      EXPECT_EQ(open_xor_create(), i >= committed_from ? Accepted::Open : Accepted::Create);
      EXPECT_EQ(dir_.names(), (std::set<std::string>{"main.db", "main.db.orvanta-audit",
                                                     "main.db.orvanta-keys"}));
    }
  }
}

// A create that fails for lack of space, at any step that takes space other
// than naming a file (the key file's and the audit log's bytes, the data
// file's and its first mapping's), leaves the remains it found as they were,
// on every road of naming files.
TEST_F(CreateCrash, CreateFailingForLackOfSpaceRemovesNothing) {
  for (const Naming naming : {Naming::Link, Naming::Rename, Naming::ExclusiveCreate})
  for (const char* point : {"create_file.write", "create_file.sync", "create.data_file.write",
                            "create.data_file.reserve", "segment.write", "segment.sync"}) {
    SCOPED_TRACE(std::string(naming_name(naming)) + ": " + point);
    empty_dir();
    stop_create_at("create.first_commit");
    const auto before = snapshot(dir_);
    ASSERT_EQ(before.size(), 2u);
    std::optional<StorageError> failed;
    {
      ScopedFaultHook full([&](std::string_view p) -> std::optional<IoError> {
        if (p == point) return IoError::from_errno(ENOSPC);
        return refused_on(naming, p);
      });
      auto created = fast_builder(db_, kNewPassphrase).create();
      if (!created) failed = created.error();
    }
    ASSERT_TRUE(failed.has_value()) << "the create succeeded";
    EXPECT_NE(failed->message().find("No space left on device"), std::string::npos)
        << failed->message();
    EXPECT_EQ(snapshot(dir_), before);
  }
}

// Each kill lands after the child began making files (the first fault point of
// the data file), at a moment drawn over twice the time it takes from there to
// the first commit: about half land before it, the rest in the audit log's
// creation and after.
TEST_F(CreateCrash, RandomKillsLeaveWhatOpenOrCreateAccepts) {
  const std::size_t first_file_step = create_point_index("create.data_file");
  const std::size_t committed_step = create_point_index("create.audit_log");
  // The child writes a byte to `signal_fd` at both steps.
  auto start_child = [&](const std::string& db, int& signal_fd) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = fork_create(db, [&](std::size_t seen, std::string_view) {
      if (seen == first_file_step || seen == committed_step) (void)!::write(pipe_fds[1], "s", 1);
    });
    ::close(pipe_fds[1]);
    signal_fd = pipe_fds[0];
    char byte = 0;
    EXPECT_EQ(::read(signal_fd, &byte, 1), 1);
    return pid;
  };

  std::chrono::microseconds to_commit{0};
  for (int i = 0; i < 3; ++i) {
    ScratchDir dir;
    int signal_fd = -1;
    const pid_t pid = start_child(dir.file("main.db"), signal_fd);
    const auto from = std::chrono::steady_clock::now();
    char byte = 0;
    EXPECT_EQ(::read(signal_fd, &byte, 1), 1);
    to_commit = std::max(to_commit, std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - from));
    ::close(signal_fd);
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> delay(0, to_commit.count() * 2);
  std::map<std::string, int> left;  // what the kills left, for the record
  const int kills = process_rounds(200, 20);
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    empty_dir();
    int signal_fd = -1;
    const pid_t pid = start_child(db_, signal_fd);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    (void)wait_for(pid);  // reaped: its lock is free
    ::close(signal_fd);
    std::string state = std::to_string(dir_.names().size()) + " files";
    const Accepted accepted = open_xor_create();
    ASSERT_NE(accepted, Accepted::Neither);
    ++left[state + (accepted == Accepted::Open ? ", opened" : ", created again")];
  }
  for (const auto& [state, count] : left) std::printf("%4d kills left %s\n", count, state.c_str());
}

// The remains of each stage before the first commit, made under one
// passphrase, give way to a create under another; so does the empty file that
// creates of earlier versions began with, and what a power cut leaves where
// files are named before they are filled: a name and size whose bytes were
// lost, or a prefix of them.
TEST_F(CreateCrash, RemainsOfEachStageAreReplaced) {
  stop_create_at("create_file.link");
  const std::vector<std::uint8_t> header = read_file(db_);
  ASSERT_EQ(header.size(), FileHeader::kSize);
  const std::vector<std::uint8_t> zero_keys(172, 0);
  auto header_then_keys = [&](std::vector<std::uint8_t> data, std::vector<std::uint8_t> keys) {
    write_file(db_, data);
    write_file(keys_, keys);
  };
  struct Stage {
    const char* name;
    std::function<void()> make;
    std::size_t data_size;  // of the remains
    bool key_file;
  };
  const Stage stages[] = {
      {"a header whose bytes were lost", [&] { write_file(db_, std::vector<std::uint8_t>(512)); },
       512, false},
      {"a header cut short", [&] { write_file(db_, std::span(header).first(511)); }, 511, false},
      {"a header cut inside its fixed fields",
       [&] { write_file(db_, std::span(header).first(10)); }, 10, false},
      {"zeros as long as the first mapping",
       [&] { write_file(db_, std::vector<std::uint8_t>(1048576)); }, 1048576, false},
      {"a header beside a key file whose bytes were lost",
       [&] { header_then_keys(header, zero_keys); }, 512, true},
      {"zeros beside a key file whose bytes were lost",
       [&] { header_then_keys(std::vector<std::uint8_t>(512), zero_keys); }, 512, true},
      {"an empty file beside an empty key file", [&] { header_then_keys({}, {}); }, 0, true},
      {"stopped before the key file", [&] { stop_create_at("create_file.link"); }, 512,
       false},
      {"stopped before the first commit", [&] { stop_create_at("create.first_commit"); },
       1048576, true},
      {"stopped inside the first commit, page 0 written but not its slot",
       [&] {
         stop_create_at("create.first_commit");
         auto bytes = read_file(db_);
         for (std::size_t i = PageIo::page_offset(0); i < PageIo::page_offset(1); ++i)
           bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
         write_file(db_, bytes);
       },
       1048576, true},
      {"an empty file alone", [&] { write_file(db_, {}); }, 0, false},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    empty_dir();
    stage.make();
    EXPECT_EQ(std::filesystem::file_size(db_), stage.data_size);
    EXPECT_EQ(std::filesystem::exists(keys_), stage.key_file);
    EXPECT_TRUE(holds_unfinished_create(db_));
    EXPECT_TRUE(path_awaits_create(db_));
    auto opened = open_db(db_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(),
              "I/O error: " + db_ +
                  " holds a database creation that did not finish; create the database again "
                  "to replace it");
    EXPECT_EQ(open_xor_create(), Accepted::Create);
  }
}

// Where files are named before they are filled, a power cut can keep the
// audit log's name and size but not its bytes, or a prefix of them. Beside a
// database that never committed past its first commit that is the unfinished
// tail of its create: the open makes the log afresh. Anywhere else, or with
// anything in it, the log is refused and left as it is.
TEST_F(CreateCrash, AnAuditLogWhoseBytesWereLostIsMadeAgainOnlyAfterAFirstCommit) {
  const std::string log = db_ + ".orvanta-audit";
  auto zeros = [&] { write_file(log, std::vector<std::uint8_t>(read_file(log).size())); };
  auto prefix = [&](std::size_t n) {
    auto bytes = read_file(log);
    bytes.resize(n);
    write_file(log, bytes);
  };
  struct Case {
    const char* name;
    bool later_commit;
    std::function<void()> damage;
    bool made_again;
  };
  const Case cases[] = {
      {"zeros", false, zeros, true},
      {"a prefix of its header", false, [&] { prefix(10); }, true},
      {"its header but one byte", false, [&] { prefix(63); }, true},
      {"zeros after a later commit", true, zeros, false},
      {"a prefix after a later commit", true, [&] { prefix(10); }, false},
      {"other bytes", false, [&] { write_file(log, std::vector<std::uint8_t>(100, 0x55)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_dir();
    {
      auto core = create_db(db_);
      ASSERT_NE(core, nullptr);
      if (c.later_commit) insert_rows(*core, 0, 1, true);
    }
    c.damage();
    const auto before = snapshot(dir_);
    if (c.made_again) {
      EXPECT_EQ(open_xor_create(), Accepted::Open);
      EXPECT_EQ(logged_kinds(db_).front(), static_cast<std::uint16_t>(AuditEvent::DatabaseOpened));
    } else {
      EXPECT_FALSE(open_db(db_).has_value());
      EXPECT_EQ(snapshot(dir_), before);
    }
  }
}

// A create that stops while removing remains leaves remains still (with or
// without their key file), which the next create removes.
TEST_F(CreateCrash, RemovalOfRemainsStoppedHalfWayIsFinishedByTheNextCreate) {
  for (const char* point :
       {"unfinished_create.remove_key_file", "unfinished_create.remove_data_file"}) {
    SCOPED_TRACE(point);
    empty_dir();
    stop_create_at("create.first_commit");
    const pid_t pid = fork_create(db_, [point](std::size_t, std::string_view p) {
      if (p == point) ::_exit(kStoppedHere);
    });
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kStoppedHere);
    EXPECT_TRUE(std::filesystem::exists(db_));
    EXPECT_EQ(open_xor_create(), Accepted::Create);
  }
}

// Files at the path that are not remains: each is left exactly as it was, the
// create is refused, and callers that create a missing file do not take the
// path for missing. A committed database whose header was replaced by one that
// reads as never committed (as a disk that dropped the header's later writes
// leaves it, or anyone who can write its first 512 bytes) is damaged, not
// remains, even when its key file names the header's file_id.
TEST_F(CreateCrash, WhatIsNotRemainsIsNeverRemoved) {
  ScratchDir source;
  stop_create_at("create_file.link");
  const std::vector<std::uint8_t> uncommitted = read_file(db_);
  ASSERT_EQ(uncommitted.size(), 512u);
  std::filesystem::remove(db_);

  const std::string damaged = "I/O error: " + db_ +
                              " is damaged: its file header says that no commit was ever made, "
                              "but the rest of the file or its audit log shows that the database "
                              "was committed";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> open_error;  // what an open says, when asserted
    std::optional<std::string> create_error = std::nullopt;  // else "already exists"
  };
  auto damaged_slot = [&](std::size_t offset) {
    auto bytes = uncommitted;
    bytes[offset] ^= 0x01;
    write_file(db_, bytes);
  };
  // A committed database holding rows, its header then replaced by the
  // never-committed one (naming its own file_id when `own_file_id`).
  auto committed_with_uncommitted_header = [&](bool own_file_id, bool audit_log) {
    auto core = create_db(db_);
    insert_rows(*core, 0, 20, true);
    core.reset();
    auto bytes = read_file(db_);
    auto header = uncommitted;
    if (own_file_id) std::copy_n(bytes.begin() + 24, 8, header.begin() + 24);
    std::copy(header.begin(), header.end(), bytes.begin());
    write_file(db_, bytes);
    if (!audit_log) std::filesystem::remove(db_ + ".orvanta-audit");
  };
  auto uncommitted_over_zeros = [&](std::size_t size) {
    auto bytes = uncommitted;
    bytes.resize(size, 0);
    write_file(db_, bytes);
  };
  const Case cases[] = {
      {"a committed database", [&] { create_db(db_).reset(); }, std::nullopt},
      {"a committed database without its key file",
       [&] {
         create_db(db_).reset();
         std::filesystem::remove(keys_);
       },
       std::nullopt},
      {"a committed database under a never-committed header, with its audit log",
       [&] { committed_with_uncommitted_header(false, true); }, damaged},
      {"a committed database under a never-committed header, without its audit log",
       [&] { committed_with_uncommitted_header(false, false); }, damaged},
      {"a committed database under a never-committed header naming its file_id",
       [&] { committed_with_uncommitted_header(true, false); }, damaged},
      {"a never-committed header over zeros past the size a create gives the file",
       [&] { uncommitted_over_zeros(1048576 + 4096); }, damaged},
      {"a never-committed header over zeros, beside an audit log",
       [&] {
         uncommitted_over_zeros(1048576);
         write_file(db_ + ".orvanta-audit", std::vector<std::uint8_t>{1});
       },
       damaged},
      {"an empty file beside an audit log",
       [&] {
         write_file(db_, {});
         write_file(db_ + ".orvanta-audit", std::vector<std::uint8_t>{1});
       },
       std::nullopt},
      {"zeros past the size a create gives the file",
       [&] { write_file(db_, std::vector<std::uint8_t>(1048576 + 4096, 0)); }, std::nullopt},
      {"zeros with one byte set past the header",
       [&] {
         std::vector<std::uint8_t> bytes(1048576, 0);
         bytes[4096] = 1;
         write_file(db_, bytes);
       },
       std::nullopt},
      {"a short file that does not begin as a header",
       [&] { write_file(db_, std::vector<std::uint8_t>{'n', 'o', 't', 'e', 's'}); },
       std::nullopt},
      {"a header cut short, a fixed field changed",
       [&] {
         auto bytes = uncommitted;
         bytes.resize(FileHeader::kSize - 1);
         bytes[8] ^= 0x01;
         write_file(db_, bytes);
       },
       std::nullopt},
      {"zeros beside a key file with something in it",
       [&] {
         write_file(db_, std::vector<std::uint8_t>(512, 0));
         write_file(keys_, std::vector<std::uint8_t>(172, 7));
       },
       std::nullopt, std::string(leftover_side_file("key file", keys_).message)},
      // txn_id 1 with the slot's checksum no longer matching: damaged, not unused.
      {"a slot whose txn_id is not 0", [&] { damaged_slot(FileHeader::slot_offset(1)); },
       std::nullopt},
      {"a slot naming a page", [&] { damaged_slot(FileHeader::slot_offset(0) + 32); },
       std::nullopt},
      {"a symbolic link to remains",
       [&] {
         write_file(source.file("empty"), {});
         std::filesystem::create_symlink(source.file("empty"), db_);
       },
       std::nullopt,
       db_ + " is a symbolic link; database files are not created through links: name the file "
             "it points to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_dir();
    c.make();
    EXPECT_FALSE(holds_unfinished_create(db_));
    EXPECT_FALSE(path_awaits_create(db_));
    const auto before = snapshot(dir_);
    if (c.open_error) {
      auto opened = open_db(db_);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), *c.open_error);
    }
    auto result = fast_builder(db_, kNewPassphrase).create();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "I/O error: " + c.create_error.value_or("database already exists at " + db_));
    EXPECT_EQ(snapshot(dir_), before);
  }
  EXPECT_TRUE(std::filesystem::exists(source.file("empty")));
}

// A create that will be refused removes nothing, remains included: every file
// at the paths is judged before any is removed.
TEST_F(CreateCrash, RefusedCreateRemovesNothing) {
  ScratchDir other;
  create_db(other.file("other.db")).reset();
  const auto foreign_keys = read_file(other.file("other.db.orvanta-keys"));
  const std::string audit_log = db_ + ".orvanta-audit";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string refusal;
  };
  const Case cases[] = {
      {"remains with an audit log beside them",
       [&] {
         stop_create_at("create.first_commit");
         write_file(audit_log, std::vector<std::uint8_t>{1});
       },
       "I/O error: database already exists at " + db_},
      {"remains beside another database's key file",
       [&] {
         stop_create_at("create_file.link");
         write_file(keys_, foreign_keys);
       },
       "I/O error: " + std::string(leftover_side_file("key file", keys_).message)},
      {"remains and their key file beside a region key store",
       [&] {
         stop_create_at("create.first_commit");
         write_file(db_ + ".orvanta-regions", std::vector<std::uint8_t>{1});
       },
       "I/O error: " +
           std::string(leftover_side_file("region key store", db_ + ".orvanta-regions").message)},
      {"a committed database cut to 0 bytes, its key file and audit log beside it",
       [&] {
         create_db(db_).reset();
         std::filesystem::resize_file(db_, 0);
       },
       "I/O error: database already exists at " + db_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_dir();
    c.make();
    const auto before = snapshot(dir_);
    auto result = fast_builder(db_, kNewPassphrase).create();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.refusal);
    EXPECT_EQ(snapshot(dir_), before);
  }
}

// When the create cannot look at what is at the path, it says why, and leaves
// it: remains or a database, it is not called an existing database.
TEST_F(CreateCrash, AFailedLookAtThePathIsReportedAsItself) {
  const std::pair<const char*, std::function<void()>> contents[] = {
      {"remains", [&] { stop_create_at("create.first_commit"); }},
      {"a database without its audit log",
       [&] {
         create_db(db_).reset();
         std::filesystem::remove(db_ + ".orvanta-audit");
       }},
  };
  for (const auto& [name, make] : contents) {
    SCOPED_TRACE(name);
    empty_dir();
    make();
    const auto before = snapshot(dir_);
    ScopedFaultHook refuse([](std::string_view p) -> std::optional<IoError> {
      if (p == "unfinished_create.open") return IoError::from_errno(EMFILE);
      return std::nullopt;
    });
    auto result = fast_builder(db_, kNewPassphrase).create();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "I/O error: cannot examine " + db_ + ": Too many open files (os error 24)");
    EXPECT_EQ(snapshot(dir_), before);
  }
}

// A database cut to nothing keeps its side files: callers that create a
// missing file do not take it for remains (create itself still clears it).
TEST_F(CreateCrash, AnEmptyFileBesideSideFilesIsNotTakenForMissing) {
  for (const std::string& side : {keys_, db_ + ".orvanta-audit"}) {
    SCOPED_TRACE(side);
    empty_dir();
    write_file(db_, {});
    EXPECT_TRUE(holds_unfinished_create(db_));
    write_file(side, std::vector<std::uint8_t>{1});
    EXPECT_FALSE(holds_unfinished_create(db_));
  }
}

// A key file that the remains cannot claim stays with the remains, and the
// create refuses it as a stale key file: beside an empty data file (which names
// no file_id) and beside a header that names another file_id.
TEST_F(CreateCrash, KeyFileOfAnotherDatabaseStaysBesideRemains) {
  ScratchDir other;
  create_db(other.file("other.db")).reset();
  const auto foreign_keys = read_file(other.file("other.db.orvanta-keys"));
  const std::pair<const char*, std::function<void()>> remains[] = {
      {"an empty file", [&] { write_file(db_, {}); }},
      {"a never-committed header", [&] { stop_create_at("create_file.link"); }},
  };
  for (const auto& [name, make] : remains) {
    SCOPED_TRACE(name);
    empty_dir();
    make();
    write_file(keys_, foreign_keys);
    EXPECT_FALSE(holds_unfinished_create(db_));
    const auto before = snapshot(dir_);
    auto result = fast_builder(db_, kNewPassphrase).create();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "I/O error: " + std::string(leftover_side_file("key file", keys_).message));
    EXPECT_EQ(snapshot(dir_), before);
  }
}

// A create still running in another process holds its data file locked: its
// files are no remains, whatever stage it is at.
TEST_F(CreateCrash, CreateInProgressElsewhereIsLeftAlone) {
  for (const char* hold_at : {"create_file.link", "create.first_commit"}) {
    SCOPED_TRACE(hold_at);
    empty_dir();
    const std::size_t index = create_point_index(hold_at);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = fork_create(db_, [&](std::size_t seen, std::string_view) {
      if (seen != index) return;
      (void)!::write(pipe_fds[1], "h", 1);
      for (;;) ::pause();
    });
    ::close(pipe_fds[1]);
    char byte = 0;
    ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
    ::close(pipe_fds[0]);

    const auto before = snapshot(dir_);
    auto result = fast_builder(db_, kNewPassphrase).create();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "I/O error: database already exists at " + db_);
    EXPECT_EQ(snapshot(dir_), before);

    ::kill(pid, SIGKILL);
    (void)wait_for(pid);
    EXPECT_EQ(open_xor_create(), Accepted::Create);
  }
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

using namespace orvanta::testing;

// A failed create removes only what is still its own: when someone else's
// file has taken the data file's or the key file's path meanwhile, that file
// stays, and a create whose data file lost its path never reports success.
TEST(CreateCleanUp, RemovesOnlyFilesThatAreStillItsOwn) {
  const std::vector<std::uint8_t> foreign = byte_vector("someone else's file");
  struct Case {
    const char* name;
    const char* at;  // the step at which the paths are swapped
    bool fail_there;
    std::vector<std::string> swapped;  // the names given to someone else's file
  };
  const Case cases[] = {
      {"data file swapped, then a failure", "create.first_commit", true, {"main.db"}},
      {"both files swapped, then a failure",
       "create.first_commit",
       true,
       {"main.db", "main.db.orvanta-keys"}},
      {"data file swapped before the audit log", "create.audit_log", false, {"main.db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
      if (point != c.at) return std::nullopt;
      for (const std::string& name : c.swapped) {
        std::filesystem::rename(dir.file(name), dir.file(name + ".moved"));
        write_file(dir.file(name), foreign);
      }
      if (c.fail_there) return IoError::custom(IoErrorKind::Other, "injected failure");
      return std::nullopt;
    });
    auto created = fast_builder(dir.file("main.db")).create();
    ASSERT_FALSE(created.has_value());
    if (!c.fail_there) {
      EXPECT_EQ(created.error().message(),
                "I/O error: " + dir.file("main.db") +
                    " was replaced while the database was being created");
    }
    for (const std::string& name : c.swapped) EXPECT_EQ(read_file(dir.file(name)), foreign);
    EXPECT_FALSE(std::filesystem::exists(dir.file("main.db.orvanta-audit")));
    if (c.swapped.size() == 1) {
      EXPECT_FALSE(std::filesystem::exists(dir.file("main.db.orvanta-keys")));
    }
  }
}

// Without unnamed files the data file is written under a temporary name that
// no judge of remains looks at: a create leaves only its three files, and one
// stopped just before naming its data file leaves the path free.
TEST(CreateCleanUp, WithoutUnnamedFilesTheDataFileIsNamedOnlyWhenLocked) {
  const auto without_unnamed = [](std::string_view point) -> std::optional<IoError> {
    if (point.ends_with(".open_unnamed")) return IoError::from_errno(EOPNOTSUPP);
    return std::nullopt;
  };
  {
    ScratchDir dir;
    ScopedFaultHook hook(without_unnamed);
    auto created = fast_builder(dir.file("main.db")).create();
    ASSERT_TRUE(created.has_value()) << describe(created.error());
    EXPECT_EQ(dir.names(), (std::set<std::string>{"main.db", "main.db.orvanta-audit",
                                                  "main.db.orvanta-keys"}));
  }
  ScratchDir dir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
      if (point == "create.data_file.link") ::_exit(kStoppedHere);
      return without_unnamed(point);
    });
    ::_exit(fast_builder(dir.file("main.db")).create() ? 0 : 1);
  }
  ASSERT_TRUE(exited_with(wait_for(pid), kStoppedHere));
  EXPECT_FALSE(std::filesystem::exists(dir.file("main.db")));
  auto created = fast_builder(dir.file("main.db")).create();
  ASSERT_TRUE(created.has_value()) << describe(created.error());
}

}  // namespace
}  // namespace orvanta
