// Out-of-range offsets and reads past the end are refused with their Io
// errors, and a refused write leaves every byte as it was.
#include <vector>

#include "page_io_test_support.h"

namespace orvanta {
namespace {

using testing::Backend;

// The largest end a range may have. One byte at kMax - 1 ends exactly on it and is still in range,
// while a byte at kMax itself would end at 2^63 and is refused.
constexpr std::uint64_t kMax = PageIo::kMaxEnd;  // 2^63 - 1

// Sanitizer allocators abort on an impossible allocation instead of throwing
// std::bad_alloc, so the out-of-memory path cannot be driven under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Clang announces its sanitizers through __has_feature. The test for it is nested because a
// compiler without that macro could not parse the call in the same condition.
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif
#else
constexpr bool kSanitizedAllocator = false;
#endif
constexpr const char* kRangeText = "I/O range exceeds the addressable byte range";

// Compares the text of the inner Io error, which lacks the "I/O error: " prefix that the message
// of the whole StorageError carries.
void expect_io(const Result<void, StorageError>& r, IoErrorKind kind, const char* text) {
  ASSERT_FALSE(r.has_value());
  const auto* io = r.error().get_if<StorageError::Io>();
  ASSERT_NE(io, nullptr) << r.error().debug();
  EXPECT_EQ(io->error.kind, kind);
  EXPECT_EQ(io->error.display(), text);
}

class PageIoBounds : public ::testing::TestWithParam<Backend> {
 protected:
  testing::TempDir dir_;
};

TEST_P(PageIoBounds, OutOfRangeRequestsFailBeforeTouchingAnything) {
  auto io = testing::open_backend(GetParam(), dir_);
  ASSERT_NE(io, nullptr);
  // Page 0 gets a pattern that is not zero, so the zero slots of the refused batches would be
  // noticed if their first item landed.
  ASSERT_TRUE(io->write_page(PageIo::page_offset(0), testing::pattern_slot(5)).has_value());
  auto size_before = io->file_size();
  ASSERT_TRUE(size_before.has_value());

  std::vector<std::uint8_t> eight(8, 0xAB);
  PageIo::PageSlot zeros{};
  // The first item is valid. The second ends at kMax + 1, one byte too far, so the batch has to be
  // refused as a whole because of its last item.
  std::vector<PageIo::PageItem> batch = {{PageIo::page_offset(0), zeros},
                                         {kMax - PageIo::kPageSlotSize + 1, zeros}};
  std::vector<PageIo::PageRef> refs = {{PageIo::page_offset(0), zeros},
                                       {kMax - PageIo::kPageSlotSize + 1, zeros}};
  struct Case {
    const char* name;
    Result<void, StorageError> result;
  };
  // The requests run here, in list order, while the array is built; the loop below only inspects
  // their results. In the wrapping case the offset is 2^64 - 3, and adding 8 gives 5 in 64 bits,
  // so a check of the sum alone would take it for a small, valid end.
  Case cases[] = {
      {"write_at ending past 2^63-1", io->write_at(kMax - 3, eight)},
      {"write_at with wrapping end", io->write_at(~std::uint64_t{0} - 2, eight)},
      {"read_at past 2^63-1", io->read_at(kMax - 3, eight)},
      {"write_pages with one item out of range", io->write_pages(batch)},
      {"write_page_refs with one item out of range", io->write_page_refs(refs)},
      {"write_pages_synced with one item out of range", io->write_pages_synced(batch)},
      {"write_at_with_byte with the byte at 2^63-1", io->write_at_with_byte(kMax, 1, 0, eight)},
      {"write_at_with_byte with the range past 2^63-1",
       io->write_at_with_byte(20, 1, kMax - 3, eight)},
      {"set_len past 2^63-1", io->set_len(kMax + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_io(c.result, IoErrorKind::InvalidInput, kRangeText);
  }
  // The batches' first items (page 0) were not written.
  PageIo::PageSlot back{};
  ASSERT_TRUE(io->read_page(PageIo::page_offset(0), back).has_value());
  EXPECT_EQ(back, testing::pattern_slot(5));
  // An unchanged size shows that no refused request, set_len included, grew the store first.
  EXPECT_EQ(io->file_size().value(), *size_before);
}

INSTANTIATE_TEST_SUITE_P(Backends, PageIoBounds, ::testing::Values(Backend::Mmap, Backend::Memory),
                         testing::backend_name);

TEST(MemoryIoBounds, FreshStoreIsEmptyAndReadsPastItsEndFail) {
  MemoryIo io;
  EXPECT_EQ(io.file_size().value(), 0u);
  PageIo::PageSlot slot{};
  // A fresh MemoryIo has length 0, without the 1 MiB minimum of a newly opened file, so even a
  // read at a low offset is past its end.
  expect_io(io.read_page(512, slot), IoErrorKind::UnexpectedEof, "read past end of memory");
  ASSERT_TRUE(io.write_at(10, std::vector<std::uint8_t>{1, 2}).has_value());
  EXPECT_EQ(io.file_size().value(), 12u);
  std::vector<std::uint8_t> three(3);
  // The read would end at 13, one byte past the length of 12, and is refused rather than
  // shortened.
  expect_io(io.read_at(10, three), IoErrorKind::UnexpectedEof, "read past end of memory");
  ASSERT_TRUE(io.sync().has_value());
  ASSERT_TRUE(io.set_len(4).has_value());
  EXPECT_EQ(io.file_size().value(), 4u);
  ASSERT_TRUE(io.set_len(20).has_value());
  // The range runs from 4 to 20 and so covers offsets 10 and 11, where 1 and 2 stood before the
  // cut. The 0xFF filling makes sure that the zeros come from the read.
  std::vector<std::uint8_t> tail(16, 0xFF);
  ASSERT_TRUE(io.read_at(4, tail).has_value());
  EXPECT_EQ(tail, std::vector<std::uint8_t>(16, 0));  // regrown bytes are zero, not old data
}

TEST(MemoryIoBounds, GrowthBeyondMemoryIsAnOutOfMemoryError) {
  if (kSanitizedAllocator) GTEST_SKIP() << "the sanitizer allocator aborts on a 2^63-byte request";
  MemoryIo io;
  std::vector<std::uint8_t> one(1, 7);
  // The write ends exactly at kMax, so it passes the range check and fails only when the buffer
  // has to grow. One byte less room and it would be InvalidInput instead.
  auto r = io.write_at(kMax - 1, one);
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StorageError::Io>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error.kind, IoErrorKind::OutOfMemory);
  // The length may change only after the memory has been obtained.
  EXPECT_EQ(io.file_size().value(), 0u);
}

}  // namespace
}  // namespace orvanta
