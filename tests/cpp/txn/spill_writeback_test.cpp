// The write-back hint after a spill runs off the writer's thread, covers
// every byte asked for and nothing outside the ranges' hull, and is over once
// its owner is gone; without pool threads it runs inline, range by range.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include "io/page_io_test_support.h"
#include "txn/spill_writeback.h"

namespace orvanta::test {
namespace {

// Records each write-back start; a slow device holds each call a while, so
// that ranges asked for meanwhile pile up.
class WritebackRecorder final : public testing::NullPageIo {
 public:
  struct Started {
    std::uint64_t offset;
    std::uint64_t length;
    std::thread::id thread;
  };

  explicit WritebackRecorder(std::chrono::microseconds hold) : hold_(hold) {}

  void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept override {
    std::this_thread::sleep_for(hold_);
    std::lock_guard guard(lock_);
    started_.push_back({offset, length, std::this_thread::get_id()});
  }
  std::vector<Started> started() {
    std::lock_guard guard(lock_);
    return started_;
  }

 private:
  std::chrono::microseconds hold_;
  std::mutex lock_;
  std::vector<Started> started_;
};

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [first, second)

// Spill-like ranges: mostly each after the last, some back over reused ids.
std::vector<Range> spill_ranges() {
  std::vector<Range> out;
  std::uint64_t at = PageIo::page_offset(10);
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t length = PageIo::kPageSlotSize * static_cast<std::uint64_t>(1 + i % 7);
    if (i % 13 == 5) {
      out.emplace_back(PageIo::page_offset(static_cast<PageId>(i)), PageIo::page_offset(static_cast<PageId>(i)) + length);
    } else {
      out.emplace_back(at, at + length);
      at += length + (i % 3 == 0 ? PageIo::kPageSlotSize : 0);
    }
  }
  return out;
}

TEST(SpillWriteback, StartsOffTheWriterCoversEveryRangeAndIsOverWhenDestroyed) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs a pool thread";
  WritebackRecorder io(std::chrono::microseconds(200));
  const std::vector<Range> asked = spill_ranges();
  {
    SpillWriteback writeback;
    for (const auto& [from, to] : asked) writeback.start(io, from, to - from);
  }
  const auto started = io.started();
  const std::size_t at_destruction = started.size();
  ASSERT_FALSE(started.empty());
  // Merged while the device was held: fewer calls than ranges.
  EXPECT_LT(started.size(), asked.size());
  std::uint64_t lowest = asked.front().first;
  std::uint64_t highest = asked.front().second;
  for (const auto& [from, to] : asked) {
    lowest = std::min(lowest, from);
    highest = std::max(highest, to);
    const bool covered = std::any_of(started.begin(), started.end(), [&](const auto& s) {
      return s.offset <= from && to <= s.offset + s.length;
    });
    EXPECT_TRUE(covered) << "range at " << from << " never started";
  }
  for (const auto& s : started) {
    EXPECT_NE(s.thread, std::this_thread::get_id());
    EXPECT_GE(s.offset, lowest);
    EXPECT_LE(s.offset + s.length, highest);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(io.started().size(), at_destruction);
}

TEST(SpillWriteback, WithoutPoolThreadsStartsEachRangeInline) {
  const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  WritebackRecorder io(std::chrono::microseconds(0));
  const std::vector<Range> asked = spill_ranges();
  SpillWriteback writeback;
  for (const auto& [from, to] : asked) writeback.start(io, from, to - from);
  writeback.start(io, 4096, 0);  // an empty range starts nothing
  const auto started = io.started();
  ASSERT_EQ(started.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(started[i].offset, asked[i].first);
    EXPECT_EQ(started[i].length, asked[i].second - asked[i].first);
    EXPECT_EQ(started[i].thread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace orvanta::test
