// The statement memory guard's decision: it stops only inside a statement,
// only once the room is below its floor and the process has grown since the
// statement began, and a stop lasts until the outermost statement ends. The
// room is faked; the growth is real (touched pages).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "common/memory_guard.h"
#include "common/memory_room.h"

namespace orvanta {
namespace {

constexpr std::size_t kGrowth = std::size_t{64} << 20;

// Polls as a long loop does, a millisecond apart, until the guard stops or
// the polls run out: whether it stopped.
bool polls_stop(int rounds = 400) {
  for (int i = 0; i < rounds; ++i) {
    for (std::uint32_t p = 0; p < kPollsPerClock; ++p) {
      if (memory_guard_stops()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Resident pages the size of kGrowth.
std::unique_ptr<char[]> grown() {
  auto block = std::make_unique<char[]>(kGrowth);
  std::memset(block.get(), 1, kGrowth);
  return block;
}

class MemoryGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process_memory()) GTEST_SKIP() << "no /proc: the guard has nothing to read";
  }
  void TearDown() override { (void)set_faked_memory_room(std::nullopt); }
};

TEST_F(MemoryGuard, StopsAGrowingStatementOnlyWhileTheRoomIsBelowItsFloor) {
  struct Case {
    const char* what;
    std::uint64_t room;
    bool in_statement;
    bool grows;
    bool stops;
  };
  const Case cases[] = {
      {"no room, growing statement", 0, true, true, true},
      {"room just under the floor", kFakedRoomFloor - 1, true, true, true},
      {"room at the floor", kFakedRoomFloor, true, true, false},
      {"no room, statement that does not grow", 0, true, false, false},
      {"no room, growth outside any statement", 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)set_faked_memory_room(c.room);
    std::optional<StatementMemoryGuard> guard;
    if (c.in_statement) guard.emplace();
    // The baseline is taken at the statement's first probe: poll past it.
    EXPECT_FALSE(polls_stop(20));
    const std::unique_ptr<char[]> block = c.grows ? grown() : nullptr;
    EXPECT_EQ(polls_stop(c.stops ? 400 : 40), c.stops);
    if (guard) {
      EXPECT_EQ(guard->stopped(), c.stops);
    }
  }
}

TEST_F(MemoryGuard, AStopLastsUntilTheOutermostStatementEnds) {
  (void)set_faked_memory_room(0);
  {
    const StatementMemoryGuard outer;
    EXPECT_FALSE(polls_stop(20));
    const std::unique_ptr<char[]> block = grown();
    {
      const StatementMemoryGuard inner;
      ASSERT_TRUE(polls_stop());
    }
    EXPECT_TRUE(outer.stopped());
    EXPECT_TRUE(memory_guard_stops());
  }
  EXPECT_FALSE(memory_guard_stops());
  // The next statement starts afresh: it has not grown the process.
  const StatementMemoryGuard next;
  EXPECT_FALSE(polls_stop(40));
}

TEST(MemoryRoomProbe, TheRealProbeFindsTheSystemsRoomAboveNothing) {
  const std::optional<ProcessMemory> own = process_memory();
  if (!own) GTEST_SKIP() << "no /proc";
  EXPECT_GT(own->resident, 0u);
  EXPECT_GE(own->mapped, own->resident);
  const std::optional<MemoryRoom> room = memory_room(*own);
  ASSERT_TRUE(room.has_value()) << "/proc/meminfo gives the system's room at least";
  EXPECT_GE(room->floor, std::uint64_t{32} << 20);
  EXPECT_LE(room->floor, std::uint64_t{256} << 20);
}

}  // namespace
}  // namespace orvanta
