// A backup or compaction stopped dead (no destructors, no clean-up) at each of
// its steps, and inside its snapshot copy, in a child process: the
// destination then holds nothing, or a copy that opens with every row; the
// one state between is the key files named before the data file (and on the
// exclusive-create road the data file's name, made before its bytes), which
// a later copy or create refuses by name. Once those are moved aside, the
// next copy to the destination leaves no temporary of the stopped one.
// Every road of making a file before it is named: unnamed, a temporary
// linked, renamed, or copied into a file created exclusively, and an unnamed
// file copied into a file created exclusively. A copy stopped after the
// exclusive create named its data file, before that file's header, is
// replaced by the next copy of the same database there.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fault_point.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "core/snapshot_copy.h"
#include "io/page_io.h"
#include "create_test_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

constexpr int kCopyStoppedHere = 42;
constexpr int kRows = 200;

// The roads of making a file before it is named: unnamed and linked; a
// temporary linked (a file system with hard links but no unnamed files),
// renamed, or copied into a file created exclusively, or an unnamed file so
// copied (create_test_support.h).
enum class CopyRoad {
  Unnamed,
  LinkedTemporary,
  RenamedTemporary,
  ExclusiveCreate,
  UnnamedExclusiveCreate
};

std::optional<IoError> refused_on(CopyRoad road, std::string_view point) {
  switch (road) {
    case CopyRoad::Unnamed: return std::nullopt;
    case CopyRoad::LinkedTemporary:
      if (point.ends_with(".open_unnamed")) return IoError::from_errno(EOPNOTSUPP);
      return std::nullopt;
    case CopyRoad::RenamedTemporary: return refused_on(Naming::Rename, point);
    case CopyRoad::ExclusiveCreate: return refused_on(Naming::ExclusiveCreate, point);
    case CopyRoad::UnnamedExclusiveCreate:
      return refused_on(Naming::UnnamedExclusiveCreate, point);
  }
  return std::nullopt;
}

const char* road_name(CopyRoad road) {
  switch (road) {
    case CopyRoad::Unnamed: return "Unnamed";
    case CopyRoad::LinkedTemporary: return "LinkedTemporary";
    case CopyRoad::RenamedTemporary: return "RenamedTemporary";
    case CopyRoad::ExclusiveCreate: return "ExclusiveCreate";
    case CopyRoad::UnnamedExclusiveCreate: return "UnnamedExclusiveCreate";
  }
  return "?";
}

struct CopyKillCase {
  SnapshotCopyKind kind;
  CopyRoad road;
};

// A snapshot copy stopped after it sized the destination and wrote a page,
// before its header.
Result<void, StorageError> stop_inside_copy(TxnManager&, PageIo& destination, const CancelTokenRef&) {
  (void)destination.set_len(PageIo::page_offset(4));
  PageIo::PageSlot slot{};
  slot.fill(0xA5);
  (void)destination.write_page(PageIo::page_offset(1), slot);
  ::_exit(kCopyStoppedHere);
}

class DatabaseCopyKill : public ::testing::TestWithParam<CopyKillCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    db_ = dir_.file("main.db");
    dest_ = dir_.file("copy.db");
    auto core = create_db(db_);
    ASSERT_NE(core, nullptr);
    insert_rows(*core, 0, kRows, true);
    const std::string keys = default_key_file_path(db_);
    write_file(region_store_path(keys), key_store_bytes(kRegionStoreMagic, core->file_id()));
    write_file(atom_store_path(keys), key_store_bytes(kAtomStoreMagic, core->file_id()));
  }

  // The hook of a copy: takes the road of the case and reports each of the
  // copy's own fault points (with its index among them) to `at_point`.
  FaultHook copy_hook(std::function<void(std::size_t, std::string_view)> at_point) {
    auto seen = std::make_shared<std::size_t>(0);
    const CopyRoad road = GetParam().road;
    return [seen, road, at_point](std::string_view p) -> std::optional<IoError> {
      if (p.starts_with("database_copy.")) at_point((*seen)++, p);
      return refused_on(road, p);
    };
  }

  Result<void, StorageError> copy_with(FaultHook hook) {
    auto core = open_db(db_);
    if (!core) return std::unexpected(core.error());
    ScopedFaultHook scoped(std::move(hook));
    return GetParam().kind == SnapshotCopyKind::Backup ? (*core)->backup(dest_)
                                                       : (*core)->compact(dest_);
  }

  // The copy's fault points, in order, from one whole copy (removed again).
  std::vector<std::string> whole_copy_points() {
    std::vector<std::string> points;
    auto copied = copy_with(copy_hook([&](std::size_t, std::string_view p) {
      points.emplace_back(p);
    }));
    EXPECT_TRUE(copied.has_value()) << describe(copied.error());
    clear_destination();
    return points;
  }

  // A copy stopped dead at its `index`-th fault point, or inside its
  // snapshot copy when there is none; true when it stopped.
  bool copy_stopped_at(std::optional<std::size_t> index) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::optional<ScopedSnapshotCopier> inside;
      if (!index) inside.emplace(GetParam().kind, &stop_inside_copy);
      auto copied = copy_with(copy_hook([index](std::size_t seen, std::string_view) {
        if (seen == index) ::_exit(kCopyStoppedHere);
      }));
      ::_exit(copied ? 0 : 1);
    }
    return exited_with(wait_for(pid), kCopyStoppedHere);
  }

  // The destination's files present (temporaries aside).
  std::vector<std::string> destination_files() const {
    std::vector<std::string> out;
    for (const std::string& name : dir_.names()) {
      if (name.starts_with("copy.db") && name.find(".tmp.") == std::string::npos)
        out.push_back(name);
    }
    return out;
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const std::string& name : dir_.names())
      if (name.find(".tmp.") != std::string::npos) out.push_back(name);
    return out;
  }

  void clear_destination() {
    for (const std::string& name : dir_.names())
      if (name.starts_with("copy.db")) std::filesystem::remove(dir_.file(name));
  }

  ScratchDir dir_;
  std::string db_;
  std::string dest_;
};

TEST_P(DatabaseCopyKill, StoppedAtEachStepLeavesNothingOrACopyThatOpens) {
  const std::vector<std::string> points = whole_copy_points();
  const auto naming = std::find_if(points.begin(), points.end(),
                                   [](const std::string& p) { return p.ends_with(".link"); });
  ASSERT_NE(naming, points.end());
  const std::size_t first_naming = static_cast<std::size_t>(naming - points.begin());
  const std::vector<std::string> whole_copy = {"copy.db", "copy.db.orvanta-atomkeys",
                                               "copy.db.orvanta-keys", "copy.db.orvanta-regions"};
  std::size_t nothing = 0, copies = 0, replaced = 0;
  for (std::size_t i = 0; i <= points.size(); ++i) {
    const bool inside_copy = i == points.size();
    SCOPED_TRACE(inside_copy ? std::string("stopped inside the snapshot copy")
                             : "stopped at step " + std::to_string(i) + ": " + points[i]);
    ASSERT_TRUE(copy_stopped_at(inside_copy ? std::nullopt : std::optional(i)));
    // On the exclusive-create road the data file's name is made, and locked,
    // before its bytes are copied in, and its header is written last.
    const bool data_file_unfilled =
        !inside_copy && (points[i] == "database_copy.data_file.lock_created" ||
                         points[i] == "database_copy.data_file.fill_head");
    const std::vector<std::string> left = destination_files();
    if (left.empty()) {
      ++nothing;
    } else if (left == whole_copy && !data_file_unfilled) {
      ++copies;
      auto copy = open_db(dest_);
      ASSERT_TRUE(copy.has_value()) << describe(copy.error());
      EXPECT_TRUE(holds_rows(**copy, kRows));
    } else if (data_file_unfilled) {
      // Its data file named before its bytes: the next copy replaces it.
      ++replaced;
      EXPECT_EQ(left, whole_copy);
      auto again = copy_with(copy_hook([](std::size_t, std::string_view) {}));
      ASSERT_TRUE(again.has_value()) << describe(again.error());
      EXPECT_EQ(destination_files(), whole_copy);
      EXPECT_EQ(temporaries(), std::vector<std::string>{});
      auto copy = open_db(dest_);
      ASSERT_TRUE(copy.has_value()) << describe(copy.error());
      EXPECT_TRUE(holds_rows(**copy, kRows));
    } else {
      // Key files named, the data file not yet: refused, every one named
      // at once, so that one move clears the way.
      EXPECT_GT(i, first_naming) << "key files left before any file was named";
      EXPECT_EQ(std::count(left.begin(), left.end(), "copy.db"), 0);
      auto again = copy_with(copy_hook([](std::size_t, std::string_view) {}));
      ASSERT_FALSE(again.has_value());
      const std::string message = again.error().message();
      for (const std::string& name : left) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(message.find(path + ",") != std::string::npos ||
                    message.find(path + " ") != std::string::npos)
            << name << " unnamed in: " << message;
      }
    }
    // What was named moved aside, the same copy again: it removes what the
    // stopped one left unnamed.
    for (const std::string& name : destination_files()) std::filesystem::remove(dir_.file(name));
    auto next = copy_with(copy_hook([](std::size_t, std::string_view) {}));
    ASSERT_TRUE(next.has_value()) << describe(next.error());
    EXPECT_EQ(destination_files(), whole_copy);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    clear_destination();
  }
  EXPECT_GT(nothing, 0u);
  EXPECT_GT(copies, 0u);
  const bool exclusive = GetParam().road == CopyRoad::ExclusiveCreate ||
                         GetParam().road == CopyRoad::UnnamedExclusiveCreate;
  EXPECT_EQ(replaced, exclusive ? 2u : 0u);
  auto source = open_db(db_);
  ASSERT_TRUE(source.has_value()) << describe(source.error());
  EXPECT_TRUE(holds_rows(**source, kRows));
}

// Two copies of one database to one destination at once, in two processes
// (the source and an earlier backup of it, which has its file_id): the
// second's sweep leaves the first's temporaries, whose maker lives and holds
// them; the second takes the destination, and the first, refused, removes
// its own.
TEST_P(DatabaseCopyKill, ALiveCopysTemporariesStayThroughAnotherCopysSweep) {
  const std::string twin = dir_.file("twin.db");
  {
    auto source = open_db(db_);
    ASSERT_TRUE(source.has_value()) << describe(source.error());
    ASSERT_TRUE((*source)->backup(twin).has_value());
  }
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    auto copied = copy_with(copy_hook([&](std::size_t, std::string_view p) {
      if (p != "database_copy.name") return;
      (void)!::write(held[1], "h", 1);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);
    }));
    ::_exit(copied ? 0 : 1);
  }
  char byte = 0;
  pollfd ready{held[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  const std::vector<std::string> live = temporaries();
  EXPECT_EQ(live.empty(), GetParam().road == CopyRoad::Unnamed ||
                              GetParam().road == CopyRoad::UnnamedExclusiveCreate);

  {
    auto second = open_db(twin);
    ASSERT_TRUE(second.has_value()) << describe(second.error());
    ScopedFaultHook road(copy_hook([](std::size_t, std::string_view) {}));
    auto copied = GetParam().kind == SnapshotCopyKind::Backup ? (*second)->backup(dest_)
                                                              : (*second)->compact(dest_);
    ASSERT_TRUE(copied.has_value()) << describe(copied.error());
  }
  for (const std::string& name : live) EXPECT_TRUE(dir_.names().contains(name)) << name;

  ASSERT_EQ(::write(release[1], "r", 1), 1);
  EXPECT_TRUE(exited_with(wait_for(first), 1));
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  auto copy = open_db(dest_);
  ASSERT_TRUE(copy.has_value()) << describe(copy.error());
  EXPECT_TRUE(holds_rows(**copy, kRows));
}

std::vector<CopyKillCase> every_kind_and_road() {
  std::vector<CopyKillCase> cases;
  for (SnapshotCopyKind kind : {SnapshotCopyKind::Backup, SnapshotCopyKind::Compaction})
    for (CopyRoad road : {CopyRoad::Unnamed, CopyRoad::LinkedTemporary, CopyRoad::RenamedTemporary,
                          CopyRoad::ExclusiveCreate, CopyRoad::UnnamedExclusiveCreate})
      cases.push_back({kind, road});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    BackupAndCompaction, DatabaseCopyKill, ::testing::ValuesIn(every_kind_and_road()),
    [](const auto& info) {
      return std::string(info.param.kind == SnapshotCopyKind::Backup ? "Backup" : "Compaction") +
             road_name(info.param.road);
    });

}  // namespace
}  // namespace orvanta
