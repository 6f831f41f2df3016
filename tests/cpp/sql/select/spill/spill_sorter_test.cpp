// The spill file and the sorter over it: rows come back in the stable order,
// the file holds none of their bytes in the clear, a changed block is refused,
// and nothing is left in the folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/stable_sort.h"
#include "core/fault_point.h"
#include "sql/select/spill/spill_file.h"
#include "sql/select/spill/spill_sorter.h"
#include "sql/select/spill/statement_memory.h"

namespace orvanta::sql::select {
namespace {

constexpr const char* kMarker = "MARKER-spilled-text-";

// A fresh folder under the test's temporary folder, its names listed.
class SpillFolder {
 public:
  SpillFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && base[0] == '/' ? base : "/tmp") + "/spill-test-XXXXXX";
    path_ = ::mkdtemp(templ.data());
  }
  ~SpillFolder() { ::rmdir(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
      }
      ::closedir(d);
    }
    return out;
  }

 private:
  std::string path_;
};

// Every byte of an open file, read through /proc.
std::string file_bytes(int fd) {
  std::ifstream in(fmt::format("/proc/self/fd/{}", fd), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A row as text, each value with its type.
std::string row_text(const Row& row) {
  std::string out;
  for (const Value& v : row) out += fmt::format("{}:{}|", static_cast<int>(v.tag()), v.to_display());
  return out;
}

struct Pair {
  Row keys;
  Row row;
};

// Rows with ties on the first key, NULLs, texts and blobs.
std::vector<Pair> sample_pairs(std::size_t n) {
  std::vector<Pair> out;
  for (std::size_t i = 0; i < n; ++i) {
    const Value k1 = i % 11 == 0 ? Value::null() : Value::integer(static_cast<std::int64_t>((i * 7919) % 13) - 6);
    const Value k2 = Value::text(fmt::format("{}{}", kMarker, (i * 31) % 17));
    Row row{Value::integer(static_cast<std::int64_t>(i)), Value::text(fmt::format("{}{}", kMarker, i)),
            Value::blob(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 0, 0xff})};
    out.push_back({Row{k1, k2}, std::move(row)});
  }
  return out;
}

TEST(SpillSorter, merges_runs_in_the_stable_order_with_nothing_in_the_clear_or_left_behind) {
  SpillFolder folder;
  const std::string previous = set_spill_directory(folder.path());
  const std::vector<sql::OrderByItem> directions{{false, sql::NullsOrder::Default}, {true, sql::NullsOrder::Default}};
  const std::vector<Pair> pairs = sample_pairs(2000);
  std::vector<std::size_t> expected(pairs.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  stable_sort(expected, [&](std::size_t a, std::size_t b) {
    return compare_order_by(pairs[a].keys, pairs[b].keys, directions, {}) < 0;
  });
  struct Case {
    std::size_t budget;
    std::optional<std::size_t> keep;
  };
  // One run per few rows (merged in several passes), a few runs, a kept top.
  for (const Case c : {Case{1024, std::nullopt}, Case{64 * 1024, std::nullopt}, Case{4096, 150}}) {
    SpillSorter sorter(directions, {}, nullptr, c.keep, c.budget);
    for (const Pair& p : pairs) ASSERT_TRUE(sorter.add(p.keys, p.row));
    ASSERT_TRUE(sorter.spilled());
    const std::string bytes = file_bytes(sorter.spill_fd());
    EXPECT_GT(bytes.size(), 0u);
    EXPECT_EQ(bytes.find(kMarker), std::string::npos);
    EXPECT_EQ(bytes.find("MARKER"), std::string::npos);
    EXPECT_TRUE(folder.names().empty());
    ASSERT_TRUE(sorter.finish());
    std::vector<std::size_t> got;
    Row keys;
    Row row;
    for (;;) {
      auto more = sorter.next(keys, row);
      ASSERT_TRUE(more) << more.error().message();
      if (!*more) break;
      got.push_back(static_cast<std::size_t>(row[0].as_integer()));
      ASSERT_EQ(row_text(row), row_text(pairs[got.back()].row));
    }
    std::vector<std::size_t> want = expected;
    if (c.keep) want.resize(std::min(want.size(), *c.keep));
    EXPECT_EQ(got, want) << c.budget;
  }
  EXPECT_TRUE(folder.names().empty());
  set_spill_directory(previous);
}

TEST(SpillSorter, pairs_within_the_budget_open_no_file) {
  SpillSorter sorter({{false, sql::NullsOrder::Default}}, {}, nullptr, std::nullopt, kDefaultStatementMemoryBudget);
  const std::vector<Pair> pairs = sample_pairs(100);
  for (const Pair& p : pairs) ASSERT_TRUE(sorter.add(p.keys, p.row));
  EXPECT_FALSE(sorter.spilled());
  EXPECT_EQ(sorter.spill_fd(), -1);
  ASSERT_EQ(sorter.held_rows().size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(row_text(sorter.held_rows()[i]), row_text(pairs[i].row));
  // Finished, they come out in the stable order, still with no file.
  std::vector<std::size_t> want(pairs.size());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
  stable_sort(want, [&](std::size_t a, std::size_t b) {
    return compare_order_by(pairs[a].keys, pairs[b].keys, std::vector<sql::OrderByItem>{{false, sql::NullsOrder::Default}},
                            {}) < 0;
  });
  ASSERT_TRUE(sorter.finish());
  std::vector<std::size_t> got;
  Row keys;
  Row row;
  while (*sorter.next(keys, row)) got.push_back(static_cast<std::size_t>(row[0].as_integer()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(sorter.spill_fd(), -1);
}

// Both roads to a file: unnamed, and named then unlinked at once where the
// folder's file system makes no unnamed files.
class SpillFileRoads : public ::testing::TestWithParam<bool> {};

TEST_P(SpillFileRoads, a_changed_or_moved_block_is_refused) {
  SpillFolder folder;
  std::optional<ScopedFaultHook> no_unnamed;
  if (GetParam()) {
    no_unnamed.emplace([](std::string_view point) -> std::optional<IoError> {
      if (point == "spill.open_unnamed") return IoError::custom(IoErrorKind::Unsupported, "no unnamed files");
      return std::nullopt;
    });
  }
  auto file = SpillFile::create_in(folder.path());
  ASSERT_TRUE(file) << file.error().message();
  const std::vector<std::uint8_t> a(300, 0x41);
  const std::vector<std::uint8_t> b(300, 0x42);
  // Gone from the folder either way; the named road's file had a name.
  char target[4096] = {};
  ASSERT_GT(::readlink(fmt::format("/proc/self/fd/{}", file->fd()).c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).find(".orvanta-spill-") != std::string::npos, GetParam()) << target;
  const SpillBlock first = *file->append(a);
  const SpillBlock second = *file->append(b);
  EXPECT_TRUE(folder.names().empty());
  auto back = file->read(second);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::uint8_t>(back->data(), back->data() + back->size()), b);
  // The first block's bytes read as if they lay at the second's offset.
  std::vector<std::uint8_t> sealed(first.sealed_size);
  ASSERT_EQ(::pread(file->fd(), sealed.data(), sealed.size(), static_cast<off_t>(first.offset)),
            static_cast<ssize_t>(sealed.size()));
  ASSERT_EQ(::pwrite(file->fd(), sealed.data(), sealed.size(), static_cast<off_t>(second.offset)),
            static_cast<ssize_t>(sealed.size()));
  EXPECT_FALSE(file->read(second));
  // One flipped byte.
  sealed[20] ^= 1;
  ASSERT_EQ(::pwrite(file->fd(), sealed.data(), sealed.size(), static_cast<off_t>(first.offset)),
            static_cast<ssize_t>(sealed.size()));
  EXPECT_FALSE(file->read(first));
  // A folder that does not exist is an error that names it.
  auto missing = SpillFile::create_in(folder.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/missing"), std::string::npos) << missing.error().message();
}

INSTANTIATE_TEST_SUITE_P(Roads, SpillFileRoads, ::testing::Bool());

}  // namespace
}  // namespace orvanta::sql::select
