// MemoryIo keeps pages handed over with write_deferred unsealed until a read
// covers them; every read must see exactly the bytes an immediate seal would
// have stored, whatever happened to the slot in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "io/memory_io.h"
#include "page_io_test_support.h"

namespace orvanta {
namespace {

using testing::pattern_slot;

// Seals to a fixed pattern and counts its seals in `seals` unless null; the
// counter must outlive every seal, the io's last reads included.
class CountingSlot final : public PageIo::DeferredSlot {
 public:
  CountingSlot(std::uint32_t seed, int* seals) : seed_(seed), seals_(seals) {}
  void seal(std::span<std::uint8_t, PageIo::kPageSlotSize> slot) const override {
    if (seals_ != nullptr) ++*seals_;
    const PageIo::PageSlot bytes = pattern_slot(seed_);
    std::memcpy(slot.data(), bytes.data(), bytes.size());
  }

 private:
  std::uint32_t seed_;
  int* seals_;
};

std::vector<std::uint8_t> read(MemoryIo& io, std::uint64_t offset, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  EXPECT_TRUE(io.read_at(offset, out).has_value());
  return out;
}

std::vector<std::uint8_t> slot_bytes(std::uint32_t seed) {
  const PageIo::PageSlot s = pattern_slot(seed);
  return {s.begin(), s.end()};
}

struct Case {
  const char* name;
  // Runs against an io holding page 3 deferred (pattern 1) and returns what
  // the slot of page 3 must read as afterwards.
  std::function<std::vector<std::uint8_t>(MemoryIo&)> act;
  int seals;        // of page 3's first body, by act
  int seals_total;  // after a final read of the slot as well
};

const Case kCases[] = {
    {"read seals once, second read from the buffer",
     [](MemoryIo& io) {
       EXPECT_EQ(read(io, PageIo::page_offset(3), PageIo::kPageSlotSize), slot_bytes(1));
       return slot_bytes(1);
     },
     1, 1},
    {"whole-slot rewrite never seals",
     [](MemoryIo& io) {
       EXPECT_TRUE(io.write_page(PageIo::page_offset(3), pattern_slot(2)).has_value());
       return slot_bytes(2);
     },
     0, 0},
    {"deferred rewrite replaces the waiting page",
     [](MemoryIo& io) {
       EXPECT_TRUE(io.write_deferred(PageIo::page_offset(3),
                                     std::make_shared<CountingSlot>(5, nullptr))
                       .has_value());
       return slot_bytes(5);
     },
     0, 0},
    {"partial write lands on the sealed bytes",
     [](MemoryIo& io) {
       const std::uint8_t b[] = {0xAA, 0xBB};
       EXPECT_TRUE(io.write_at(PageIo::page_offset(3) + 100, b).has_value());
       std::vector<std::uint8_t> want = slot_bytes(1);
       want[100] = 0xAA;
       want[101] = 0xBB;
       return want;
     },
     1, 1},
    {"a read touching one byte of the slot seals it",
     [](MemoryIo& io) {
       read(io, PageIo::page_offset(4) - 1, 2);
       return slot_bytes(1);
     },
     1, 1},
    {"reads of neighbouring slots leave it waiting",
     [](MemoryIo& io) {
       read(io, 0, PageIo::page_offset(3));
       read(io, PageIo::page_offset(4), PageIo::kPageSlotSize);
       return slot_bytes(1);
     },
     0, 1},
    {"truncation through the slot seals what stays",
     [](MemoryIo& io) {
       EXPECT_TRUE(io.set_len(PageIo::page_offset(3) + 10).has_value());
       auto want = slot_bytes(1);
       want.resize(10);
       EXPECT_EQ(read(io, PageIo::page_offset(3), 10), want);
       EXPECT_TRUE(io.set_len(PageIo::page_offset(5)).has_value());
       want.resize(PageIo::kPageSlotSize, 0);
       return want;
     },
     1, 1},
    {"truncation before the slot drops it",
     [](MemoryIo& io) {
       EXPECT_TRUE(io.set_len(PageIo::page_offset(3)).has_value());
       EXPECT_TRUE(io.set_len(PageIo::page_offset(5)).has_value());
       return std::vector<std::uint8_t>(PageIo::kPageSlotSize, 0);
     },
     0, 0},
};

TEST(MemoryIoDeferredSeal, EveryReadSeesTheSealedBytes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryIo io;
    ASSERT_TRUE(io.set_len(PageIo::page_offset(5)).has_value());
    int seals = 0;
    ASSERT_TRUE(io.write_deferred(PageIo::page_offset(3), std::make_shared<CountingSlot>(1, &seals))
                    .has_value());
    const std::vector<std::uint8_t> want = c.act(io);
    EXPECT_EQ(seals, c.seals);
    EXPECT_EQ(read(io, PageIo::page_offset(3), PageIo::kPageSlotSize), want);
    EXPECT_EQ(seals, c.seals_total);
  }
}

TEST(MemoryIoDeferredSeal, GrowsTheBufferAndSealsTheOldestBeyondTheBound) {
  MemoryIo io;
  const std::size_t n = MemoryIo::kMaxPending + 3;
  std::vector<int> seals(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(io.write_deferred(PageIo::page_offset(static_cast<PageId>(i)),
                                  std::make_shared<CountingSlot>(static_cast<std::uint32_t>(i),
                                                                 &seals[i]))
                    .has_value());
  }
  EXPECT_EQ(*io.file_size(), PageIo::page_offset(static_cast<PageId>(n)));
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seals[i], i < 3 ? 1 : 0) << i;
  // One read over everything (a copy of the whole database) seals the rest.
  const std::vector<std::uint8_t> all = read(io, 0, PageIo::page_offset(static_cast<PageId>(n)));
  for (std::size_t i = 0; i < n; i += 997) {
    const auto at = all.begin() + static_cast<std::ptrdiff_t>(PageIo::page_offset(static_cast<PageId>(i)));
    EXPECT_TRUE(std::equal(at, at + PageIo::kPageSlotSize, slot_bytes(static_cast<std::uint32_t>(i)).begin())) << i;
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seals[i], 1) << i;
}

}  // namespace
}  // namespace orvanta
