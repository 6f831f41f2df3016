// The first writes into space the file grew by zero-fill the gaps around them
// (and a window ahead of a small write) so that later commits overwrite
// initialised blocks; the zero-fill never lands on anything written before,
// in this open or an earlier one, and the file reads the same either way.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include "page_io_test_support.h"

namespace orvanta {
namespace {

using testing::kMiB;

// Writes pattern slots and remembers them, so that every page the test ever
// wrote (and did not cut off) can be checked, and every other byte is zero.
class FreshSpace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::unique_ptr<MmapIo> reopen() {
    auto fd = open_data_file(dir_.file("db"));
    if (!fd) return nullptr;
    auto io = MmapIo::open(std::move(*fd));
    return io ? std::move(*io) : nullptr;
  }
  void write(MmapIo& io, std::uint32_t page) {
    ASSERT_TRUE(io.write_page(PageIo::page_offset(page), testing::pattern_slot(page)).has_value());
    written_[page] = true;
  }
  void write_run(MmapIo& io, std::uint32_t first, std::uint32_t count) {
    std::vector<PageIo::PageItem> items;
    for (std::uint32_t p = first; p < first + count; ++p) {
      items.push_back({PageIo::page_offset(p), testing::pattern_slot(p)});
      written_[p] = true;
    }
    ASSERT_TRUE(io.write_pages(items).has_value());
  }
  void cut_to(MmapIo& io, std::uint32_t pages) {
    ASSERT_TRUE(io.set_len(PageIo::page_offset(pages)).has_value());
    written_.erase(written_.lower_bound(pages), written_.end());
  }
  void expect_contents(MmapIo& io) {
    const std::uint64_t size = io.file_size().value();
    const PageIo::PageSlot zero{};
    for (std::uint32_t p = 0; PageIo::page_offset(p + 1) <= size; ++p) {
      PageIo::PageSlot back{};
      ASSERT_TRUE(io.read_page(PageIo::page_offset(p), back).has_value());
      if (written_.count(p)) {
        EXPECT_EQ(back, testing::pattern_slot(p)) << "page " << p;
      } else {
        EXPECT_EQ(back, zero) << "page " << p;
      }
    }
  }

  testing::TempDir dir_;
  std::map<std::uint32_t, bool> written_;
};

TEST_F(FreshSpace, ZeroFillNeverLandsOnWrittenPages) {
  auto io = testing::open_new_mmap(dir_, "db");
  ASSERT_NE(io, nullptr);
  write(*io, 3);      // small: fills pages 0..2 and a window ahead
  write(*io, 1);      // inside what was filled
  write(*io, 20);     // inside the window
  write(*io, 200);    // past the end, far past the window: the gap stays as it is
  write(*io, 100);    // inside that gap
  write_run(*io, 300, 40);  // bulk: no window
  write(*io, 345);    // just past the bulk run
  expect_contents(*io);

  // Another open knows nothing of this one's windows: what the file holds is
  // never fresh to it.
  io.reset();
  io = reopen();
  ASSERT_NE(io, nullptr);
  write(*io, 2);
  write(*io, 500);
  write(*io, 342);
  expect_contents(*io);

  // Space cut off and grown again comes back fresh; what stays is kept.
  cut_to(*io, 150);
  write(*io, 160);
  write(*io, 151);
  expect_contents(*io);
  io.reset();
  io = reopen();
  ASSERT_NE(io, nullptr);
  expect_contents(*io);
}

// Extent flags of [offset, offset + length): nullopt when the file system
// cannot say; true when any part is an unwritten (reserved, never written)
// extent.
std::optional<bool> fresh_space_has_unwritten(int fd, std::uint64_t offset,
                                              std::uint64_t length) {
  constexpr unsigned kExtents = 64;
  std::vector<std::uint8_t> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = offset;
  map->fm_length = length;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
  bool unwritten = false;
  std::uint64_t covered = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    const fiemap_extent& e = map->fm_extents[i];
    if (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) unwritten = true;
    covered += e.fe_length;
  }
  if (covered == 0) return true;  // a hole: not initialised either
  return unwritten;
}

// A read-only descriptor of file "db" of `io` once it holds 8 MiB of reserved
// space; -1 when the file system does not report that space as unwritten.
int reserved_file(const testing::TempDir& dir, MmapIo& io) {
  if (!io.set_len(8 * kMiB).has_value()) return -1;
  const int fd = ::open(dir.file("db").c_str(), O_RDONLY);
  if (fd < 0) return -1;
  const auto before = fresh_space_has_unwritten(fd, 4 * kMiB, kMiB);
  if (before && *before) return fd;
  ::close(fd);
  return -1;
}

TEST_F(FreshSpace, SmallWriteLeavesInitialisedBlocksAhead) {
  auto io = testing::open_new_mmap(dir_, "db");
  ASSERT_NE(io, nullptr);
  const int fd = reserved_file(dir_, *io);
  if (fd < 0) GTEST_SKIP() << "this file system does not report reserved space as unwritten";
  write(*io, 10);
  ASSERT_TRUE(io->sync().has_value());
  const std::uint64_t end = PageIo::page_offset(11);
  EXPECT_EQ(fresh_space_has_unwritten(fd, 0, end + 256 * 1024), false);
  EXPECT_EQ(fresh_space_has_unwritten(fd, 4 * kMiB, kMiB), true);
  ::close(fd);
  expect_contents(*io);
}

// A bulk write that lands mostly inside the window of a small write before it
// is still bulk: it opens no window of its own, so batches of a large commit
// never write the space ahead of them twice (zeros, then pages).
TEST_F(FreshSpace, BatchesOfABulkWriteOpenNoWindows) {
  auto io = testing::open_new_mmap(dir_, "db");
  ASSERT_NE(io, nullptr);
  const int fd = reserved_file(dir_, *io);
  if (fd < 0) GTEST_SKIP() << "this file system does not report reserved space as unwritten";
  write(*io, 0);            // small: a window of 512 KiB ahead
  write_run(*io, 1, 64);    // ends just past that window
  write_run(*io, 65, 64);   // all fresh, bulk
  ASSERT_TRUE(io->sync().has_value());
  const std::uint64_t end = PageIo::page_offset(129);
  const std::uint64_t next_block = (end + 4095) / 4096 * 4096;
  EXPECT_EQ(fresh_space_has_unwritten(fd, 0, end), false);
  EXPECT_EQ(fresh_space_has_unwritten(fd, next_block + 4096, 256 * 1024), true);
  ::close(fd);
  expect_contents(*io);
}

}  // namespace
}  // namespace orvanta
