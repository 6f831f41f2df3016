// The file-backed page I/O maps, grows and shrinks its file exactly, reserves
// disk space before any growth is mapped, and turns a full disk into an Io
// error that leaves the mapping usable.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "page_io_test_support.h"

namespace orvanta {
namespace {

using testing::kMiB;

// Asks the file system rather than the MmapIo, so a check can tell the real file length from the
// length the object reports. It returns 0 both for an empty file and when stat fails.
std::uint64_t on_disk_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Reservation hooks: one that records its calls and defers to the real
// reservation, one that reports a full disk.
struct ReserveCall {
  std::int64_t offset, length;
};
// A hook receives only a descriptor and a range, with no place for a context, so the recorded
// calls go into a global that outlives each test.
std::vector<ReserveCall> g_reserve_calls;
// Records the range before the real reservation runs, so a reservation that fails is logged too,
// and passes the result on unchanged.
int recording_reserve(int fd, std::int64_t offset, std::int64_t length) {
  g_reserve_calls.push_back({offset, length});
  return reserve_file_space(fd, offset, length);
}
// Reports failure through the return value, as an errno code, and reserves nothing. That code is
// what the tests expect to find again in os_code.
int full_disk(int, std::int64_t, std::int64_t) { return ENOSPC; }

// Checks both the raw errno and the kind it maps to. A failed ASSERT here leaves only this helper,
// so the calling test carries on with its next statement.
void expect_disk_full(const Result<void, StorageError>& r) {
  ASSERT_FALSE(r.has_value());
  const auto* io = r.error().get_if<StorageError::Io>();
  ASSERT_NE(io, nullptr) << r.error().debug();
  EXPECT_EQ(io->error.os_code, ENOSPC);
  EXPECT_EQ(io->error.kind, IoErrorKind::StorageFull);
}

class MmapIoGrowth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Calls logged by an earlier test in the same process would otherwise spoil the exact call
    // counts below.
    g_reserve_calls.clear();
  }
  // Opens a file that is already in dir_ and hands the given hook to MmapIo::open. A failure of
  // either step comes back as null, which the tests assert against before using the object.
  std::unique_ptr<MmapIo> open_existing(const std::string& name,
                                        FileSpaceReserver reserve = &reserve_file_space) {
    auto fd = open_data_file(dir_.file(name));
    if (!fd) return nullptr;
    auto io = MmapIo::open(std::move(*fd), reserve);
    return io ? std::move(*io) : nullptr;
  }
  testing::TempDir dir_;
};

TEST_F(MmapIoGrowth, EmptyFileIsExtendedToOneMiBAndLargerFilesMapWhole) {
  auto io = testing::open_new_mmap(dir_, "small", &recording_reserve);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(on_disk_size(dir_.file("small")), kMiB);
  // One call for the range from 0 to 1 MiB: the whole extension is reserved in a single piece.
  ASSERT_EQ(g_reserve_calls.size(), 1u);
  EXPECT_EQ(g_reserve_calls[0].offset, 0);
  EXPECT_EQ(g_reserve_calls[0].length, static_cast<std::int64_t>(kMiB));
  std::vector<std::uint8_t> header(512, 0xFF);
  ASSERT_TRUE(io->read_at(0, header).has_value());
  EXPECT_EQ(header, std::vector<std::uint8_t>(512, 0));
  std::vector<std::uint8_t> two(2);
  // The two bytes sit at 1 MiB - 1 and at 1 MiB. The first is inside the mapping and the second is
  // not, so the read as a whole is refused.
  auto past = io->read_at(kMiB - 1, two);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "I/O error: read past end of mapping");

  ASSERT_TRUE(io->set_len(2 * kMiB).has_value());
  io.reset();
  // The growth to 2 MiB went through the recording hook as well. Clearing here leaves only the
  // calls that the second open makes.
  g_reserve_calls.clear();
  auto again = open_existing("small", &recording_reserve);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(g_reserve_calls.empty());  // already 2 MiB: nothing to extend
  EXPECT_EQ(again->file_size().value(), 2 * kMiB);
  // These two bytes end exactly at 2 MiB, so a read that touches the end without crossing it has
  // to succeed.
  ASSERT_TRUE(again->read_at(2 * kMiB - 2, two).has_value());
}

TEST_F(MmapIoGrowth, WriteGrowsExactlyAfterReservingTheNewRange) {
  auto io = testing::open_new_mmap(dir_, "db", &recording_reserve);
  ASSERT_NE(io, nullptr);
  // Opening the empty file logged its own 1 MiB reservation, which must not count towards the
  // write.
  g_reserve_calls.clear();
  std::vector<std::uint8_t> bytes(16, 0x5A);
  // Of the 16 bytes, 6 fit below 1 MiB and 10 lie past it. The file therefore grows to 1 MiB + 10,
  // and the reservation covers only the new part: offset 1 MiB, length 10.
  ASSERT_TRUE(io->write_at(kMiB - 6, bytes).has_value());
  EXPECT_EQ(io->file_size().value(), kMiB + 10);
  ASSERT_EQ(g_reserve_calls.size(), 1u);
  EXPECT_EQ(g_reserve_calls[0].offset, static_cast<std::int64_t>(kMiB));
  EXPECT_EQ(g_reserve_calls[0].length, 10);
  std::vector<std::uint8_t> back(16);
  ASSERT_TRUE(io->read_at(kMiB - 6, back).has_value());
  EXPECT_EQ(back, bytes);
}

TEST_F(MmapIoGrowth, FullDiskFailsTheGrowingWriteAndKeepsTheMapping) {
  auto io = testing::open_new_mmap(dir_, "db");
  ASSERT_NE(io, nullptr);
  std::vector<std::uint8_t> kept(512, 0x11);
  ASSERT_TRUE(io->write_at(0, kept).has_value());
  // The file is first made with the real hook, because extending an empty file to 1 MiB would
  // already fail with full_disk.
  io.reset();
  auto full = open_existing("db", &full_disk);  // 1 MiB already: open needs no space
  ASSERT_NE(full, nullptr);

  PageIo::PageSlot slot = testing::pattern_slot(3);
  const std::uint64_t beyond = PageIo::page_offset(200);
  expect_disk_full(full->write_page(beyond, slot));
  // The first item fits in the mapped 1 MiB and the second needs growth. Page 1 reads back as
  // zeros further down, which holds only if the batch gets its space before it copies any item.
  std::vector<PageIo::PageItem> batch = {{PageIo::page_offset(1), slot}, {beyond, slot}};
  expect_disk_full(full->write_pages(batch));
  expect_disk_full(full->set_len(4 * kMiB));
  expect_disk_full(grow_file_for_write(*full, beyond));

  // Nothing of the failed writes landed, the file kept its length, and the
  // mapping still serves reads and writes inside it.
  EXPECT_EQ(full->file_size().value(), kMiB);
  PageIo::PageSlot back{};
  ASSERT_TRUE(full->read_page(PageIo::page_offset(1), back).has_value());
  EXPECT_EQ(back, PageIo::PageSlot{});
  std::vector<std::uint8_t> header(512);
  ASSERT_TRUE(full->read_at(0, header).has_value());
  EXPECT_EQ(header, kept);
  // Page 1 lies inside the existing mapping, so this write asks for no space and succeeds although
  // the hook still refuses every request.
  ASSERT_TRUE(full->write_page(PageIo::page_offset(1), slot).has_value());
  ASSERT_TRUE(full->sync().has_value());
}

TEST_F(MmapIoGrowth, FullDiskAtOpenFailsWithoutExtendingTheFile) {
  auto fd = create_data_file(dir_.file("db"));
  ASSERT_TRUE(fd.has_value());
  // The new file is empty, so open has to extend it and meets the refusing hook.
  auto io = MmapIo::open(std::move(*fd), &full_disk);
  ASSERT_FALSE(io.has_value());
  const auto* e = io.error().get_if<StorageError::Io>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error.os_code, ENOSPC);
  // A length of 0 shows that the reservation comes before the file is extended: a refused open
  // leaves no longer file behind.
  EXPECT_EQ(on_disk_size(dir_.file("db")), 0u);
}

TEST_F(MmapIoGrowth, SetLenShrinksAndGrowsAndAnUnmappedFileStillSyncsAndRegrows) {
  auto io = testing::open_new_mmap(dir_, "db");
  ASSERT_NE(io, nullptr);
  ASSERT_TRUE(io->write_page(PageIo::page_offset(0), testing::pattern_slot(1)).has_value());
  // Page 0 ends where page 1 begins, so this length keeps exactly one whole slot, and the read of
  // page 1 below starts at the end of the file.
  ASSERT_TRUE(io->set_len(PageIo::page_offset(1)).has_value());
  EXPECT_EQ(on_disk_size(dir_.file("db")), PageIo::page_offset(1));
  PageIo::PageSlot back{};
  ASSERT_TRUE(io->read_page(PageIo::page_offset(0), back).has_value());
  EXPECT_EQ(back, testing::pattern_slot(1));
  EXPECT_FALSE(io->read_page(PageIo::page_offset(1), back).has_value());

  // Length 0 leaves no valid mapping: sync takes the full-flush path and the
  // next write grows the file again.
  ASSERT_TRUE(io->set_len(0).has_value());
  EXPECT_EQ(io->file_size().value(), 0u);
  ASSERT_TRUE(io->sync().has_value());
  EXPECT_FALSE(io->read_at(0, std::span<std::uint8_t>(back.data(), 1)).has_value());
  ASSERT_TRUE(io->write_page(PageIo::page_offset(0), testing::pattern_slot(2)).has_value());
  // Growth by a write is exact even from length 0. The 1 MiB minimum applies when a file is
  // opened, not here.
  EXPECT_EQ(io->file_size().value(), PageIo::page_offset(1));
  ASSERT_TRUE(io->read_page(PageIo::page_offset(0), back).has_value());
  EXPECT_EQ(back, testing::pattern_slot(2));
}

TEST_F(MmapIoGrowth, ReadersKeepSeeingWrittenPagesWhileTheFileIsRemapped) {
  auto io = testing::open_new_mmap(dir_, "db");
  ASSERT_NE(io, nullptr);
  const PageIo::PageSlot first = testing::pattern_slot(42);
  ASSERT_TRUE(io->write_page(PageIo::page_offset(0), first).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  // The reader only counts and leaves the verdict to the main thread after the join. A read that
  // fails counts as wrong just like one that returns other bytes, so a moment without a usable
  // mapping would show up.
  std::thread reader([&] {
    PageIo::PageSlot back{};
    while (!done.load()) {
      if (!io->read_page(PageIo::page_offset(0), back).has_value() || back != first) ++wrong;
    }
  });
  // Each page past the first MiB grows the file exactly, so each is a remap.
  for (PageId id = 128; id < 192; ++id)
    ASSERT_TRUE(io->write_page(PageIo::page_offset(id), testing::pattern_slot(id)).has_value());
  // The flag must be set before the join, since the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // The last page written is 191, which ends at the offset of page 192.
  EXPECT_EQ(io->file_size().value(), PageIo::page_offset(192));
}

}  // namespace
}  // namespace orvanta
