// Databases on file systems that make no hard links and no unnamed files
// (FAT, exFAT): the calls answer as such a kernel does (EPERM for a link,
// EOPNOTSUPP for O_TMPFILE; EINVAL for RENAME_NOREPLACE where a FUSE driver
// lacks it), and every operation that makes a file still works, leaving no
// temporary behind.
#include <fcntl.h>
#include <sys/file.h>

#include "core/key_slot_paths.h"
#include "core/pending_file.h"
#include "core/side_files.h"
#include "core/unfinished_create.h"
#include "create_test_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

const std::set<std::string> kDatabaseFiles{"main.db", "main.db.orvanta-audit",
                                           "main.db.orvanta-keys"};

class NoHardLinks : public ::testing::TestWithParam<Naming> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    db_ = dir_.file("main.db");
  }

  ScratchDir dir_;
  std::string db_;
};

TEST_P(NoHardLinks, CreateWriteBackupCompactAndReopen) {
  const ScopedNaming naming(GetParam());
  auto core = create_db(db_);
  ASSERT_NE(core, nullptr);
  insert_rows(*core, 0, 50, true);
  auto backed_up = core->backup(dir_.file("backup.db"));
  ASSERT_TRUE(backed_up.has_value()) << describe(backed_up.error());
  auto compacted = core->compact(dir_.file("compact.db"));
  ASSERT_TRUE(compacted.has_value()) << describe(compacted.error());
  insert_rows(*core, 50, 10, false);
  core.reset();

  for (const auto& [name, rows] : {std::pair{"main.db", 60}, {"backup.db", 50}, {"compact.db", 50}}) {
    SCOPED_TRACE(name);
    auto opened = open_db(dir_.file(name));
    ASSERT_TRUE(opened.has_value()) << describe(opened.error());
    EXPECT_TRUE(holds_rows(**opened, rows));
  }
  // A database without its audit log is opened by creating one.
  ASSERT_TRUE(std::filesystem::remove(db_ + ".orvanta-audit"));
  auto reopened = open_db(db_);
  ASSERT_TRUE(reopened.has_value()) << describe(reopened.error());
  insert_rows(**reopened, 60, 1, false);
  EXPECT_TRUE(holds_rows(**reopened, 61));
  reopened->reset();
  EXPECT_EQ(logged_kinds(db_).front(), static_cast<std::uint16_t>(AuditEvent::DatabaseOpened));

  std::set<std::string> expected = kDatabaseFiles;
  for (const std::string copy : {"backup.db", "compact.db"})
    expected.insert({copy, copy + ".orvanta-audit", copy + ".orvanta-keys"});
  EXPECT_EQ(dir_.names(), expected);
}

// A create over a path that holds something refuses it, and replaces nothing.
TEST_P(NoHardLinks, CreateOverAnExistingDatabaseReplacesNothing) {
  const ScopedNaming naming(GetParam());
  ASSERT_NE(create_db(db_), nullptr);
  const auto before = snapshot(dir_);
  auto again = fast_builder(db_, "another").create();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "I/O error: database already exists at " + db_);
  EXPECT_EQ(snapshot(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Roads, NoHardLinks,
                         ::testing::Values(Naming::Rename, Naming::ExclusiveCreate,
                                           Naming::UnnamedExclusiveCreate),
                         [](const auto& info) {
                           switch (info.param) {
                             case Naming::Rename: return "Rename";
                             case Naming::ExclusiveCreate: return "ExclusiveCreate";
                             default: return "UnnamedExclusiveCreate";
                           }
                         });

// Where no road names the file (no link, no rename without replacing, and an
// exclusive create refused too), the error says which file and why.
TEST(NoWayToName, ErrorNamesTheFileAndTheCause) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir.file("main.db");
  ScopedFaultHook refuse([](std::string_view p) -> std::optional<IoError> {
    if (p.ends_with(".create_exclusive")) return IoError::from_errno(EACCES);
    return refused_on(Naming::ExclusiveCreate, p);
  });
  auto created = fast_builder(db).create();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "I/O error: cannot create " + db + ": Permission denied (os error 13)");
  EXPECT_TRUE(dir.names().empty());
}

// A backup or compaction stopped while the exclusive-create road fills its
// data file (named after its key files) leaves a data file without a header.
// Filled from a named temporary, the open says it did not finish and keeps
// the key files, which that whole copy beside it needs; filled from an
// unnamed file, nothing beside it tells it from a database whose header was
// lost, and the open says both. A create there is refused and removes
// nothing; the next copy of the same database there replaces it.
TEST(ExclusiveCreateRoad, CopyStoppedWhileFillingIsToldAndReplacedByTheNextCopy) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir.file("main.db");
  const std::string dest = dir.file("copy.db");
  const std::string keys = dest + ".orvanta-keys";
  {
    auto core = create_db(db);
    ASSERT_NE(core, nullptr);
    insert_rows(*core, 0, 200, true);
  }
  constexpr int kStopped = 42;
  for (const Naming naming : {Naming::ExclusiveCreate, Naming::UnnamedExclusiveCreate}) {
    for (const bool compaction : {false, true}) {
      for (const char* point :
           {"database_copy.data_file.lock_created", "database_copy.data_file.fill_head"}) {
        SCOPED_TRACE(std::string(naming_name(naming)) + ": " +
                     (compaction ? "compaction" : "backup") + " stopped at " + point);
        auto copy = [&] {
          auto core = open_db(db);
          if (!core) return false;
          auto copied = compaction ? (*core)->compact(dest) : (*core)->backup(dest);
          return copied.has_value();
        };
        const pid_t pid = fork_with_hook(
            [point](std::size_t, std::string_view p) {
              if (p == point) ::_exit(kStopped);
            },
            copy, naming);
        ASSERT_TRUE(exited_with(wait_for(pid), kStopped));
        ASSERT_TRUE(std::filesystem::exists(dest));
        const auto before = snapshot(dir);
        std::vector<std::string> temporaries;
        for (const std::string& name : dir.names())
          if (name.starts_with("copy.db.tmp.")) temporaries.push_back(dir.file(name));
        EXPECT_FALSE(path_awaits_create(dest));
        auto opened = open_db(dest);
        ASSERT_FALSE(opened.has_value());
        const std::string message = opened.error().message();
        if (naming == Naming::ExclusiveCreate) {
          ASSERT_EQ(temporaries.size(), 1u);
          EXPECT_EQ(message,
                    "I/O error: " + dest +
                        " is a backup or compaction that did not finish (its file header was "
                        "never written): copy again to this path from the database it was copied "
                        "from, which replaces it. Keep its key file " + keys +
                        " and any key stores beside it: " + temporaries.front() +
                        " beside it is a whole copy of that database, which needs them");
        } else if (std::string_view(point).ends_with("fill_head")) {
          EXPECT_EQ(temporaries, std::vector<std::string>{});
          EXPECT_EQ(message,
                    "I/O error: " + dest +
                        " is a backup or compaction that did not finish, or a database whose "
                        "header was lost: its file header (its first 512 bytes) is all zeros "
                        "and no audit log is beside it. Keep its key file " + keys +
                        " and any key stores beside it: they hold the keys to the rest of the "
                        "file. If it is a copy, copy again to this path from the database it "
                        "was copied from, which replaces it");
        }
        EXPECT_FALSE(fast_builder(dest).create().has_value());
        EXPECT_EQ(snapshot(dir), before);

        ASSERT_TRUE(copy());
        auto copied = open_db(dest);
        ASSERT_TRUE(copied.has_value()) << describe(copied.error());
        EXPECT_TRUE(holds_rows(**copied, 200));
        copied->reset();
        for (const std::string& name : dir.names()) {
          EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
          if (name.starts_with("copy.db")) std::filesystem::remove(dir.file(name));
        }
      }
    }
  }
}

// What is not a copy's remains stays, and the copy there is refused: the
// remains of a copy of one database, for a copy of another; and the remains
// of a copy beside a key store whose bytes someone else wrote, for the next
// copy of the same database.
TEST(ExclusiveCreateRoad, WhatIsNotACopysRemainsStaysAndTheCopyIsRefused) {
  for (const bool foreign_store : {false, true}) {
    SCOPED_TRACE(foreign_store ? "a foreign key store beside them" : "another database's copy");
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string db = dir.file("main.db");
    const std::string other = dir.file("other.db");
    const std::string dest = dir.file("copy.db");
    {
      auto core = create_db(db);
      ASSERT_NE(core, nullptr);
      insert_rows(*core, 0, 200, true);
      ASSERT_NE(create_db(other), nullptr);
    }
    const pid_t pid = fork_with_hook(
        [](std::size_t, std::string_view p) {
          if (p == "database_copy.data_file.fill_head") ::_exit(42);
        },
        [&] {
          auto core = open_db(db);
          return core && (*core)->backup(dest).has_value();
        },
        Naming::UnnamedExclusiveCreate);
    ASSERT_TRUE(exited_with(wait_for(pid), 42));
    if (foreign_store) {
      const int fd = ::open(region_store_path(default_key_file_path(dest)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      const std::string bytes(4096, '\xab');
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    auto copy_files = [&] {
      auto files = snapshot(dir);
      std::erase_if(files, [](const auto& file) { return !file.first.starts_with("copy.db"); });
      return files;
    };
    const auto before = copy_files();
    ASSERT_EQ(before.size(), foreign_store ? 3u : 2u);
    auto core = open_db(foreign_store ? db : other);
    ASSERT_TRUE(core.has_value()) << describe(core.error());
    auto copied = (*core)->backup(dest);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), "I/O error: database already exists at " + dest);
    core->reset();
    EXPECT_EQ(copy_files(), before);
  }
}

// On the exclusive-create road a copy's data file is empty and unlocked for
// a moment after its key files were named, when another copy of the same
// database there takes them for its remains. A copy whose key file went
// meanwhile fails, leaving nothing of its own.
TEST(ExclusiveCreateRoad, ACopyWhoseKeyFileWentWhileItWasNamedFails) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir.file("main.db");
  const std::string dest = dir.file("copy.db");
  auto core = create_db(db);
  ASSERT_NE(core, nullptr);
  insert_rows(*core, 0, 20, true);
  ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
    if (p == "database_copy.data_file.lock_created")
      std::filesystem::remove(default_key_file_path(dest));
    return refused_on(Naming::UnnamedExclusiveCreate, p);
  });
  auto copied = core->backup(dest);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(),
            "I/O error: " + default_key_file_path(dest) +
                " was removed while the database was being copied there; nothing was copied");
  for (const std::string& name : dir.names()) EXPECT_FALSE(name.starts_with("copy.db")) << name;
}

// On the exclusive-create road the final name is empty and unlocked for a
// moment. A create that judges the path then takes it for remains: either it
// replaces it with its own database (and the first create reports the path
// taken), or it fails and leaves it (and the first create goes on).
TEST(ExclusiveCreateRoad, EmptyFileJudgedMeanwhile) {
  for (bool judge_creates : {true, false}) {
    SCOPED_TRACE(judge_creates ? "the judge creates" : "the judge's create fails");
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string db = dir.file("main.db");
    bool judged = false;
    std::optional<bool> judge_succeeded;
    ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
      if (p == "create.data_file.lock_created" && !judged) {
        judged = true;
        EXPECT_EQ(std::filesystem::file_size(db), 0u);
        // The judge runs on its own road, with a fault of its own when asked.
        ScopedFaultHook judge([&](std::string_view q) -> std::optional<IoError> {
          if (!judge_creates && q == "create.data_file.reserve") return IoError::from_errno(ENOSPC);
          return std::nullopt;
        });
        judge_succeeded = fast_builder(db, "the judge").create().has_value();
        return std::nullopt;
      }
      return refused_on(Naming::ExclusiveCreate, p);
    });
    auto created = fast_builder(db).create();
    ASSERT_TRUE(judged);
    EXPECT_EQ(judge_succeeded, judge_creates);
    if (judge_creates) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message(), "I/O error: database already exists at " + db);
      EXPECT_TRUE(open_db(db, "the judge").has_value());
    } else {
      ASSERT_TRUE(created.has_value()) << describe(created.error());
      created->reset();
      EXPECT_TRUE(open_db(db).has_value());
    }
    EXPECT_EQ(dir.names(), kDatabaseFiles);
  }
}

}  // namespace
}  // namespace orvanta
