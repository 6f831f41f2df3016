// The remembered live count's rule: it answers only for the state it was
// counted in, and only while now lies strictly between the latest expiry at
// or before the moment counted and the earliest after it.
#include "mem/lifecycle/live_count_memo.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace orvanta::mem::test {
namespace {

LiveCountKey memo_key(std::int64_t region) { return LiveCountKey{~0ull, "atoms_t", region}; }

TEST(LiveCountMemo, AnswersOnlyInsideItsExpiryWindowAndForItsState) {
  LiveCountState state;
  state.table = AtomTableState{7, 40};
  // Counted at 20 over expiries 10, 20 (expired then) and 30, 50 (not yet).
  const std::vector<std::int64_t> expiries = {30, 10, 50, 20};
  remember_live_count(memo_key(1), live_count_memo(state, 5, 20, expiries));

  struct Case {
    std::int64_t now;
    bool answers;
  };
  // At 20 or before, an expiry at 20 is not yet past; at 30 that one is.
  for (const Case c : {Case{19, false}, Case{20, false}, Case{21, true}, Case{29, true},
                       Case{30, false}, Case{60, false}})
    EXPECT_EQ(remembered_live_count(memo_key(1), state, c.now), c.answers ? std::optional<std::uint64_t>(5) : std::nullopt)
        << "now " << c.now;

  LiveCountState written = state;
  written.table.txn_id = 41;
  LiveCountState erased = state;
  erased.key_lifecycle = 2;
  LiveCountState store_replaced = state;
  store_replaced.key_store.inode = 9;
  for (const LiveCountState& other : {written, erased, store_replaced})
    EXPECT_EQ(remembered_live_count(memo_key(1), other, 25), std::nullopt);
  EXPECT_EQ(remembered_live_count(memo_key(2), state, 25), std::nullopt);

  // No expiry at all: any moment.
  remember_live_count(memo_key(3), live_count_memo(state, 8, 20, {}));
  EXPECT_EQ(remembered_live_count(memo_key(3), state, 1), 8u);
  EXPECT_EQ(remembered_live_count(memo_key(3), state, std::numeric_limits<std::int64_t>::max() - 1), 8u);
}

TEST(LiveCountMemo, ANewCountReplacesTheOldAndTheOldestMemosGo) {
  LiveCountState state;
  remember_live_count(memo_key(10), live_count_memo(state, 1, 0, {}));
  remember_live_count(memo_key(10), live_count_memo(state, 2, 0, {}));
  EXPECT_EQ(remembered_live_count(memo_key(10), state, 5), 2u);
  for (std::int64_t region = 11; region < 11 + 200; ++region)
    remember_live_count(memo_key(region), live_count_memo(state, 3, 0, {}));
  EXPECT_EQ(remembered_live_count(memo_key(10), state, 5), std::nullopt);
  EXPECT_EQ(remembered_live_count(memo_key(210), state, 5), 3u);
}

}  // namespace
}  // namespace orvanta::mem::test
