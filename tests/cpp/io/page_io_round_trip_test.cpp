// Pages written through either backend, in every write form, read back
// byte for byte; batches and a slot with its selector byte land whole.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "page_io_test_support.h"

namespace orvanta {
namespace {

using testing::Backend;
using testing::pattern_slot;

// Pages 0 and 1 sit in the first MiB; 200 lies past it, so the file-backed
// backend must grow on the write.
constexpr PageId kPages[] = {0, 1, 7, 200};

// One way of writing a list of pages, under a common signature, so that a single test body can
// drive all of them. The name labels failures in the trace.
struct WriteForm {
  const char* name;
  std::function<Result<void, StorageError>(PageIo&, const std::vector<PageIo::PageItem>&)> write;
};

const WriteForm kForms[] = {
    {"write_page",
     [](PageIo& io, const std::vector<PageIo::PageItem>& items) -> Result<void, StorageError> {
       // The forms that take one page at a time loop over the list. Their lambdas spell out the
       // return type because the final empty braces give the compiler nothing to deduce it from.
       for (const auto& item : items) ORV_CHECK(io.write_page(item.offset, item.slot));
       return {};
     }},
    {"write_at",
     [](PageIo& io, const std::vector<PageIo::PageItem>& items) -> Result<void, StorageError> {
       for (const auto& item : items) ORV_CHECK(io.write_at(item.offset, item.slot));
       return {};
     }},
    {"write_pages",
     [](PageIo& io, const std::vector<PageIo::PageItem>& items) { return io.write_pages(items); }},
    {"write_page_refs",
     [](PageIo& io, const std::vector<PageIo::PageItem>& items) {
       std::vector<PageIo::PageRef> refs;
       // Items are bound by reference, so each slot handed over is the one in the caller's vector,
       // which outlives the call, and not a loop-local copy.
       for (const auto& item : items) refs.push_back({item.offset, item.slot});
       return io.write_page_refs(refs);
     }},
    {"write_pages_synced",
     [](PageIo& io, const std::vector<PageIo::PageItem>& items) {
       return io.write_pages_synced(items);
     }},
    {"write_at_with_byte",
     [](PageIo& io, const std::vector<PageIo::PageItem>& items) -> Result<void, StorageError> {
       // Each pass also rewrites byte 20 with the low eight bits of the item's offset, so after
       // the loop it holds the value of the last item.
       for (const auto& item : items)
         ORV_CHECK(io.write_at_with_byte(20, static_cast<std::uint8_t>(item.offset), item.offset,
                                         item.slot));
       return {};
     }},
};

class PageIoRoundTrip : public ::testing::TestWithParam<Backend> {
 protected:
  testing::TempDir dir_;
};

TEST_P(PageIoRoundTrip, EveryWriteFormReadsBackIdentical) {
  for (const WriteForm& form : kForms) {
    SCOPED_TRACE(form.name);
    auto io = testing::open_backend(GetParam(), dir_);
    ASSERT_NE(io, nullptr);
    std::vector<PageIo::PageItem> items;
    // The seed differs from page to page, so a slot stored at another page's offset would not
    // compare equal.
    for (PageId id : kPages) items.push_back({PageIo::page_offset(id), pattern_slot(id + 1)});
    ASSERT_TRUE(form.write(*io, items).has_value());
    ASSERT_TRUE(io->sync().has_value());
    for (const auto& item : items) {
      PageIo::PageSlot back{};
      ASSERT_TRUE(io->read_page(item.offset, back).has_value());
      EXPECT_EQ(back, item.slot) << "offset " << item.offset;
    }
    auto size = io->file_size();
    ASSERT_TRUE(size.has_value());
    // Page 200 is the highest one written, so the store must reach at least its end; a longer one
    // passes too.
    EXPECT_GE(*size, PageIo::page_offset(200) + PageIo::kPageSlotSize);
    io.reset();
    // Each form has to start from a new file, or it could read back what the form before it wrote.
    // The object is released first. With the memory backend there is no such file, and remove then
    // just returns false.
    std::filesystem::remove(dir_.file("db"));
  }
}

TEST_P(PageIoRoundTrip, OverwriteAndUnwrittenGapsReadAsWrittenOrZero) {
  auto io = testing::open_backend(GetParam(), dir_);
  ASSERT_NE(io, nullptr);
  ASSERT_TRUE(io->write_page(PageIo::page_offset(3), pattern_slot(1)).has_value());
  ASSERT_TRUE(io->write_page(PageIo::page_offset(3), pattern_slot(2)).has_value());
  PageIo::PageSlot back{};
  ASSERT_TRUE(io->read_page(PageIo::page_offset(3), back).has_value());
  EXPECT_EQ(back, pattern_slot(2));
  // Page 2 lies in the gap below page 3 and was never written. The buffer still holds the pattern
  // of page 3, so the zeros must come from this read.
  ASSERT_TRUE(io->read_page(PageIo::page_offset(2), back).has_value());
  EXPECT_EQ(back, PageIo::PageSlot{});
}

TEST_P(PageIoRoundTrip, RangeAndByteAreSeenTogetherByAConcurrentReader) {
  auto io = testing::open_backend(GetParam(), dir_);
  ASSERT_NE(io, nullptr);
  std::vector<std::uint8_t> slot(240, 0);
  // Writing 240 bytes at 272 brings the store to at least 512 bytes, so the reader's 512-byte
  // reads find their whole range from the start, and selector and slot begin equal at 0.
  ASSERT_TRUE(io->write_at_with_byte(20, 0, 272, slot).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> header(512);
    while (!done.load()) {
      // A failed read is not counted, so it does not help the writer reach its 200 reads.
      if (!io->read_at(0, header).has_value()) continue;
      ++reads;
      // The writer stores value v in the selector and in every slot byte.
      for (std::size_t i = 272; i < 512; ++i)
        if (header[i] != header[20]) ++torn;
    }
  });
  // Keep writing until the reader has overlapped with a fair number of writes.
  for (int v = 1; v <= 2000 || reads.load() < 200; ++v) {
    // The value wraps at 256, so write 255 stores 255 and write 256 stores 0. Successive writes
    // still differ, which is what makes a mix of two writes visible.
    std::fill(slot.begin(), slot.end(), static_cast<std::uint8_t>(v));
    ASSERT_TRUE(io->write_at_with_byte(20, static_cast<std::uint8_t>(v), 272, slot).has_value());
  }
  done = true;
  reader.join();
  // The counter goes up once per differing byte, so one torn read can add up to 240.
  EXPECT_EQ(torn.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, PageIoRoundTrip,
                         ::testing::Values(Backend::Mmap, Backend::Memory),
                         testing::backend_name);

TEST(MmapIoRoundTrip, SyncedPagesSurviveReopeningTheFile) {
  testing::TempDir dir;
  std::vector<PageIo::PageItem> items;
  for (PageId id : kPages) items.push_back({PageIo::page_offset(id), pattern_slot(id + 9)});
  {
    auto io = testing::open_new_mmap(dir, "db");
    ASSERT_NE(io, nullptr);
    // No separate sync follows: this call alone has to bring the pages to the file. The enclosing
    // block then destroys the object, so the reads below go through a new mapping.
    ASSERT_TRUE(io->write_pages_synced(items).has_value());
  }
  auto fd = open_data_file(dir.file("db"));
  ASSERT_TRUE(fd.has_value());
  // No hook is passed, so the default one applies.
  auto io = MmapIo::open(std::move(*fd));
  ASSERT_TRUE(io.has_value());
  for (const auto& item : items) {
    PageIo::PageSlot back{};
    ASSERT_TRUE((*io)->read_page(item.offset, back).has_value());
    EXPECT_EQ(back, item.slot);
  }
}

}  // namespace
}  // namespace orvanta
