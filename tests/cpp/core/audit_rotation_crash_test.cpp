// Rotation interrupted at each of its steps, by an injected failure or by the
// process stopping there, then reopened: the log settles to one consistent
// chain with no entry lost or doubled, and appends continue.
#include <sys/wait.h>
#include <unistd.h>

#include "audit_test_support.h"

#include "core/fault_point.h"

namespace orvanta::testing {
namespace {

// Two short entries fill a segment; keeping 2 generations means that the
// rotation under test both shifts kept generations and drops one.
AuditSettings rotating() {
  AuditSettings settings;
  settings.size_limit = 200;
  settings.max_rotated_files = 2;
  return settings;
}

constexpr int kFilled = 6;  // live + generations 1 and 2 full; the next append rotates

class AuditRotationCrash : public AuditFixture {
 protected:
  void prepare() {
    fresh_dir();
    AuditLog log = open_and_fill(kFilled, rotating());
  }

  // The fault points that one rotating append passes, in order.
  std::vector<std::string> rotation_points() {
    prepare();
    std::vector<std::string> points;
    AuditLog log = open_log(rotating());
    ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
      points.emplace_back(p);
      return std::nullopt;
    });
    append_one(log);
    return points;
  }

  // The fault points that opening the log passes (settlement included).
  std::vector<std::string> open_points() {
    std::vector<std::string> points;
    ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
      points.emplace_back(p);
      return std::nullopt;
    });
    AuditLog log = open_log(rotating());
    return points;
  }

  // Runs `body` in a child process that stops dead (no destructors, no
  // clean-up) at the `stop_at`-th fault point; true when it stopped there.
  template <class Body>
  bool stop_child_at(std::size_t stop_at, Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::size_t seen = 0;
      ScopedFaultHook hook([&](std::string_view) -> std::optional<IoError> {
        if (seen++ == stop_at) ::_exit(42);
        return std::nullopt;
      });
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
  }

  // The log reopens, its history verifies, its sequence numbers run without
  // gap or repeat up to `last_min` or `last_min` + 1 (the interrupted entry
  // may or may not have landed), and one more append continues them.
  void expect_consistent_after_reopen(std::uint64_t last_min) {
    auto reopened = AuditLog::open(rotating(), db(), key(), kFileId, {true, true});
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_FALSE(std::filesystem::exists(work()));
    const std::uint64_t last = reopened->last_sequence();
    EXPECT_TRUE(last == last_min || last == last_min + 1) << last;
    auto appended = reopened->append(AuditEvent::DatabaseOpened, {});
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    reopened->close();
    auto sequences = all_sequences();
    ASSERT_FALSE(sequences.empty());
    EXPECT_EQ(sequences.back(), last + 1);
    for (std::size_t i = 1; i < sequences.size(); ++i)
      EXPECT_EQ(sequences[i], sequences[i - 1] + 1) << "gap or repeat at " << i;
    expect_history_valid();
  }
};

TEST_F(AuditRotationCrash, InjectedFailureAtEachStepSettlesOnReopen) {
  const auto points = rotation_points();
  ASSERT_GT(points.size(), 10u);
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("failing step " + std::to_string(i) + ": " + points[i]);
    prepare();
    {
      AuditLog log = open_log(rotating());
      std::size_t seen = 0;
      ScopedFaultHook hook([&](std::string_view) -> std::optional<IoError> {
        if (seen++ == i) return IoError::custom(IoErrorKind::Other, "injected");
        return std::nullopt;
      });
      auto result = log.append(AuditEvent::BackupCreated, byte_vector("x"));
      // Only a failed header-count rewrite lets the append succeed.
      EXPECT_EQ(result.has_value(), points[i] == "append.header_count");
    }
    expect_consistent_after_reopen(kFilled);
  }
}

TEST_F(AuditRotationCrash, ProcessStoppedAtEachStepSettlesOnReopen) {
  const auto points = rotation_points();
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("stopped at step " + std::to_string(i) + ": " + points[i]);
    prepare();
    ASSERT_TRUE(stop_child_at(i, [&] {
      AuditLog log = open_log(rotating());
      (void)log.append(AuditEvent::BackupCreated, byte_vector("x"));
    }));
    expect_consistent_after_reopen(kFilled);
  }
}

TEST_F(AuditRotationCrash, StopDuringSettlementOfAStoppedRotationSettlesNextTime) {
  const auto points = rotation_points();
  ScratchDir snapshot;
  const auto copy_dir = [](const std::string& from, const std::string& to) {
    for (const auto& e : std::filesystem::directory_iterator(to))
      std::filesystem::remove_all(e.path());
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    prepare();
    ASSERT_TRUE(stop_child_at(i, [&] {
      AuditLog log = open_log(rotating());
      (void)log.append(AuditEvent::BackupCreated, byte_vector("x"));
    }));
    copy_dir(dir_->file(""), snapshot.file(""));
    // What settling this interrupted rotation passes through, counted in a
    // child so that the files stay as the stop left them.
    std::size_t settle_points = 0;
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(static_cast<int>(std::min<std::size_t>(open_points().size(), 200)));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    settle_points = static_cast<std::size_t>(WEXITSTATUS(status));
    for (std::size_t j = 0; j < settle_points; ++j) {
      SCOPED_TRACE("rotation stopped at " + points[i] + ", settlement stopped at step " +
                   std::to_string(j));
      copy_dir(snapshot.file(""), dir_->file(""));
      ASSERT_TRUE(stop_child_at(j, [&] { AuditLog log = open_log(rotating()); }));
      expect_consistent_after_reopen(kFilled);
    }
  }
}

TEST_F(AuditRotationCrash, TornLastEntryIsCutAndForeignTailIsKept) {
  {
    AuditLog log = open_and_fill(3);
  }
  auto image = read_file(log());
  const auto intact = image.size();
  auto offsets = entry_offsets(image);
  // A copy of the last entry's first 20 bytes: its magic, then too little.
  image.insert(image.end(), image.begin() + static_cast<std::ptrdiff_t>(offsets.back()),
               image.begin() + static_cast<std::ptrdiff_t>(offsets.back() + 20));
  write_file(log(), image);
  {
    AuditLog log = open_log();
    EXPECT_EQ(std::filesystem::file_size(this->log()), intact);
    append_one(log);
  }
  EXPECT_EQ(all_sequences(), one_to(4));
  expect_history_valid();

  // Bytes that do not begin with the magic are not the writer's to cut: they
  // stay, the next entry goes after them, and verification shows the break.
  image = read_file(log());
  image.insert(image.end(), {'j', 'u', 'n', 'k'});
  write_file(log(), image);
  {
    AuditLog log = open_log();
    EXPECT_EQ(log.last_sequence(), 4u);
    append_one(log);
  }
  auto report = AuditLog::verify_segment(log(), key());
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->chain_valid);
  EXPECT_EQ(report->chain_break_at, 5u);
  EXPECT_EQ(report->entries_verified, 4u);
}

}  // namespace
}  // namespace orvanta::testing
