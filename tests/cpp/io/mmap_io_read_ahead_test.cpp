// Reads that follow each other slot by slot come from a read-ahead buffer:
// whatever is written or cut in between, every read returns the file's bytes
// as they are at that moment.
#include <vector>

#include "page_io_test_support.h"

namespace orvanta {
namespace {

class CopyingReader final : public PageIo::SlotReader {
 public:
  void read(std::span<const std::uint8_t, PageIo::kPageSlotSize> slot) override {
    std::copy(slot.begin(), slot.end(), got.begin());
  }
  PageIo::PageSlot got{};
};

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    io_ = open_written("db", 40, 0);
    ASSERT_NE(io_, nullptr);
  }
  // A new file `name` whose slots 0..pages-1 hold the patterns of first, first + 1, ...
  std::unique_ptr<MmapIo> open_written(const std::string& name, std::uint32_t pages,
                                       std::uint32_t first) {
    auto io = testing::open_new_mmap(dir_, name);
    if (io == nullptr) return nullptr;
    std::vector<PageIo::PageItem> items;
    for (std::uint32_t p = 0; p < pages; ++p) items.push_back({PageIo::page_offset(p), testing::pattern_slot(first + p)});
    if (!io->write_pages(items)) return nullptr;
    return io;
  }
  // Reads slot `page` in place and checks it holds `seed`'s pattern.
  void expect_slot(MmapIo& io, std::uint32_t page, std::uint32_t seed) {
    CopyingReader reader;
    ASSERT_TRUE(io.read_page_in_place(PageIo::page_offset(page), reader).has_value()) << "page " << page;
    EXPECT_EQ(reader.got, testing::pattern_slot(seed)) << "page " << page;
  }

  testing::TempDir dir_;
  std::unique_ptr<MmapIo> io_;
};

TEST_F(ReadAhead, SequentialReadsSeeEveryWriteAndCut) {
  for (std::uint32_t p = 0; p < 40; ++p) expect_slot(*io_, p, p);

  // A write into the slots read ahead: the run goes on with the new bytes.
  expect_slot(*io_, 0, 0);
  expect_slot(*io_, 1, 1);
  expect_slot(*io_, 2, 2);
  ASSERT_TRUE(io_->write_page(PageIo::page_offset(5), testing::pattern_slot(1005)).has_value());
  for (std::uint32_t p = 3; p < 12; ++p) expect_slot(*io_, p, p == 5 ? 1005 : p);

  // A cut inside the read-ahead: the slot past it is gone, then written anew.
  expect_slot(*io_, 12, 12);
  expect_slot(*io_, 13, 13);
  ASSERT_TRUE(io_->set_len(PageIo::page_offset(15)).has_value());
  expect_slot(*io_, 14, 14);
  CopyingReader reader;
  EXPECT_FALSE(io_->read_page_in_place(PageIo::page_offset(15), reader).has_value());
  ASSERT_TRUE(io_->write_page(PageIo::page_offset(15), testing::pattern_slot(2015)).has_value());
  expect_slot(*io_, 14, 14);
  expect_slot(*io_, 15, 2015);
}

TEST_F(ReadAhead, RunsOfTwoFilesInOneThreadStayApart) {
  auto other = open_written("other", 20, 500);
  ASSERT_NE(other, nullptr);
  for (std::uint32_t p = 0; p < 20; ++p) {
    expect_slot(*io_, p, p);
    expect_slot(*other, p, 500 + p);
  }
  for (std::uint32_t p = 0; p < 10; ++p) expect_slot(*other, p, 500 + p);
  for (std::uint32_t p = 0; p < 10; ++p) expect_slot(*io_, p, p);
}

// Files written alike have equal write generations: a run in the second must
// not be served the slots read ahead in the first, nor the reverse.
TEST_F(ReadAhead, FilesOfEqualWriteHistoryDoNotShareReadSlots) {
  auto other = open_written("other", 40, 500);
  ASSERT_NE(other, nullptr);
  for (std::uint32_t p = 0; p < 4; ++p) expect_slot(*io_, p, p);
  for (std::uint32_t p = 0; p < 4; ++p) expect_slot(*other, p, 500 + p);
  for (std::uint32_t p = 2; p < 6; ++p) expect_slot(*io_, p, p);
}

}  // namespace
}  // namespace orvanta
