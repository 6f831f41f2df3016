// A backup or compaction stopped dead (no destructors, no clean-up) at each of
// its steps, in a child process: the destination then holds nothing, or a
// copy that opens with every row; the one state between is the key files
// named before the data file, and a later copy or create refuses them by name.
// Both roads of making a file before it is named: unnamed, and a temporary.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fault_point.h"
#include "core/key_slot_paths.h"
#include "core/snapshot_copy.h"
#include "create_test_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

constexpr int kCopyStoppedHere = 42;
constexpr int kRows = 200;

struct CopyKillCase {
  SnapshotCopyKind kind;
  bool unnamed_files;  // false: the road without unnamed files
};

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
    write_file(region_store_path(keys), bytes_of("region store bytes"));
    write_file(atom_store_path(keys), bytes_of("atom store bytes"));
  }

  // The hook of a copy: takes the road of the case and reports each of the
  // copy's own fault points (with its index among them) to `at_point`.
  FaultHook copy_hook(std::function<void(std::size_t, std::string_view)> at_point) {
    auto seen = std::make_shared<std::size_t>(0);
    const bool unnamed = GetParam().unnamed_files;
    return [seen, unnamed, at_point](std::string_view p) -> std::optional<IoError> {
      if (!p.starts_with("database_copy.")) return std::nullopt;
      at_point((*seen)++, p);
      if (!unnamed && p.ends_with(".open_unnamed"))
        return IoError::custom(IoErrorKind::Unsupported, "no unnamed files here");
      return std::nullopt;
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

  // A copy stopped dead at its `index`-th fault point; true when it stopped.
  bool copy_stopped_at(std::size_t index) {
    const pid_t pid = ::fork();
    if (pid == 0) {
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
  std::size_t nothing = 0, copies = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("stopped at step " + std::to_string(i) + ": " + points[i]);
    ASSERT_TRUE(copy_stopped_at(i));
    const std::vector<std::string> left = destination_files();
    if (left.empty()) {
      ++nothing;
    } else if (left == whole_copy) {
      ++copies;
      auto copy = open_db(dest_);
      ASSERT_TRUE(copy.has_value()) << describe(copy.error());
      EXPECT_TRUE(holds_rows(**copy, kRows));
    } else {
      // Key files named, the data file not yet: refused by name.
      EXPECT_GT(i, first_naming) << "key files left before any file was named";
      EXPECT_EQ(std::count(left.begin(), left.end(), "copy.db"), 0);
      auto again = copy_with(copy_hook([](std::size_t, std::string_view) {}));
      ASSERT_FALSE(again.has_value());
      const std::string message = again.error().message();
      EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& name) {
        return message.find("already exists at " + dir_.file(name) + ",") != std::string::npos;
      })) << message;
    }
    clear_destination();
  }
  EXPECT_GT(nothing, 0u);
  EXPECT_GT(copies, 0u);
  auto source = open_db(db_);
  ASSERT_TRUE(source.has_value()) << describe(source.error());
  EXPECT_TRUE(holds_rows(**source, kRows));
}

INSTANTIATE_TEST_SUITE_P(
    BackupAndCompaction, DatabaseCopyKill,
    ::testing::Values(CopyKillCase{SnapshotCopyKind::Backup, true},
                      CopyKillCase{SnapshotCopyKind::Backup, false},
                      CopyKillCase{SnapshotCopyKind::Compaction, true},
                      CopyKillCase{SnapshotCopyKind::Compaction, false}),
    [](const auto& info) {
      return std::string(info.param.kind == SnapshotCopyKind::Backup ? "Backup" : "Compaction") +
             (info.param.unnamed_files ? "Unnamed" : "NamedTemporary");
    });

}  // namespace
}  // namespace orvanta
