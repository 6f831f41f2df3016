// Crash safety of commits, by enumeration: a series of commits runs on a page
// I/O that stops at one write or sync (every one in turn, and every partial
// landing of a batch), and every image a crash there can leave must reopen to
// exactly one committed state of the series: never a mix of two. In Full mode
// that state includes every commit that returned; in Normal mode at worst the
// last returned commit is lost when unsynced writes are lost; a process crash
// (every write landed) loses no returned commit in any mode. The same holds
// with secure delete zeroing freed slots.
#include <gtest/gtest.h>

#include <functional>

#include "fault_db.h"

namespace orvanta::test {
namespace {

using Apply = std::function<void(WriteTxn&, DbState&)>;

const std::vector<std::string> kRecoveryTables = {"a", "b", "c"};

std::string recovery_key(int i) { return "key" + std::to_string(100 + i); }
std::string recovery_value(int i, char fill, std::size_t size = 200) {
  return std::to_string(i) + std::string(size, fill);
}

std::vector<std::string> all_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 80; ++i) keys.push_back(recovery_key(i));
  keys.push_back("big");
  return keys;
}

void put_tracked(WriteTxn& w, DbState& s, const std::string& t, const std::string& k,
         const std::string& v) {
  ASSERT_TRUE(w.table_insert(t, bytes(k), bytes(v)).has_value());
  s[t][k] = v;
}
void del(WriteTxn& w, DbState& s, const std::string& t, const std::string& k) {
  ASSERT_TRUE(w.table_delete(t, bytes(k)).has_value());
  s[t].erase(k);
}
void create(WriteTxn& w, DbState& s, const std::string& t) {
  ASSERT_TRUE(w.create_table(t).has_value());
  s[t];
}

// The series: inserts, overflow values, updates (copy-on-write frees pages),
// deletes, a dropped table and the default tree's node id, so that later
// commits reuse pages that earlier ones freed.
std::vector<Apply> series(bool secure_delete) {
  std::vector<Apply> steps = {
      [](WriteTxn& w, DbState& s) {
        create(w, s, "a");
        for (int i = 0; i < 60; ++i)
          put_tracked(w, s, "a", recovery_key(i), recovery_value(i, 'a'));
        create(w, s, "b");
        put_tracked(w, s, "b", "big", recovery_value(0, 'B', 5000));
      },
      [](WriteTxn& w, DbState& s) {
        for (int i = 0; i < 60; i += 6)
          put_tracked(w, s, "a", recovery_key(i), recovery_value(i, 'u'));
        put_tracked(w, s, "a", "big", recovery_value(1, 'O', 9000));
      },
      [](WriteTxn& w, DbState& s) {
        for (int i = 10; i < 25; ++i) del(w, s, "a", recovery_key(i));
        put_tracked(w, s, "b", "big", recovery_value(2, 'C', 3000));
      },
      [](WriteTxn& w, DbState& s) {
        ASSERT_TRUE(w.drop_table("b").has_value());
        s.erase("b");
        for (int i = 60; i < 80; ++i)
          put_tracked(w, s, "a", recovery_key(i), recovery_value(i, 'n'));
      },
      [](WriteTxn& w, DbState& s) {
        const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_TRUE(w.put_node_id(id).has_value());
        for (int i = 30; i < 50; i += 3)
          put_tracked(w, s, "a", recovery_key(i), recovery_value(i, 'z'));
        del(w, s, "a", "big");
      },
      [](WriteTxn& w, DbState& s) {
        create(w, s, "c");
        for (int i = 0; i < 5; ++i) put_tracked(w, s, "c", recovery_key(i), recovery_value(i, 'c'));
        put_tracked(w, s, "a", recovery_key(1), recovery_value(1, 'q'));
      },
  };
  if (secure_delete) {
    // Free many pages and reuse few, so that later commits zero slots.
    steps.push_back([](WriteTxn& w, DbState& s) {
      for (int i = 25; i < 80; ++i) del(w, s, "a", recovery_key(i));
    });
    for (char fill : {'x', 'y'}) {
      steps.push_back([fill](WriteTxn& w, DbState& s) {
        put_tracked(w, s, "c", recovery_key(0), recovery_value(0, fill));
      });
    }
  }
  return steps;
}

// The committed states of the series: before the first commit, then after each.
std::vector<DbState> expected_states(bool secure_delete) {
  TestDb scratch;
  std::vector<DbState> states{DbState{}};
  DbState model;
  for (const Apply& step : series(secure_delete)) {
    auto w = scratch.writer();
    step(*w, model);
    states.push_back(model);
    commit_ok(std::move(w));
  }
  return states;
}

struct Run {
  std::shared_ptr<FaultDisk> disk;
  std::size_t returned = 0;  // commits that returned success before the stop
};

Run run_series(SyncMode mode, std::optional<std::size_t> stop_at, std::size_t torn,
               bool secure_delete) {
  FaultDb db(mode);
  db.manager->set_secure_delete(secure_delete);
  db.disk->armed = true;
  db.disk->stop_at = stop_at;
  db.disk->torn_items = torn;
  Run run{db.disk, 0};
  DbState model;
  for (const Apply& step : series(secure_delete)) {
    auto w = db.manager->begin_write();
    if (!w) break;  // refused after a failed final sync
    step(**w, model);
    if (!WriteTxn::commit(std::move(*w))) break;
    ++run.returned;
  }
  return run;
}

std::optional<std::size_t> which_state(const DbState& state, const std::vector<DbState>& states) {
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] == state) return i;
  }
  return std::nullopt;
}

// Reopens `image`, finds its state among `states`, and commits twice more on
// it (the second commit reuses pages the first one released).
std::size_t check_image(const std::vector<std::uint8_t>& image, SyncMode mode,
                        bool secure_delete, const std::vector<DbState>& states,
                        const std::string& where) {
  auto opened = open_image(image, mode);
  EXPECT_TRUE(opened.has_value()) << where << ": " << opened.error().message();
  if (!opened) return 0;
  TxnManager& m = **opened;
  m.set_secure_delete(secure_delete);
  auto state = read_state(m, kRecoveryTables, all_keys());
  EXPECT_TRUE(state.has_value()) << where << ": " << state.error().message();
  if (!state) return 0;
  const std::optional<std::size_t> j = which_state(*state, states);
  EXPECT_TRUE(j.has_value()) << where << ": the image holds no committed state";
  for (int round = 0; round < 2; ++round) {
    auto w = m.begin_write();
    EXPECT_TRUE(w.has_value()) << where;
    if (!w) break;
    if (round == 0) {
      EXPECT_TRUE((*w)->create_table("after").has_value()) << where;
    }
    EXPECT_TRUE((*w)->table_insert("after", bytes("r"), bytes(std::to_string(round))).has_value());
    auto c = WriteTxn::commit(std::move(*w));
    EXPECT_TRUE(c.has_value()) << where << ": " << (c ? "" : c.error().message());
  }
  auto after = read_state(m, {"after"}, {"r"});
  EXPECT_TRUE(after.has_value() && (*after)["after"]["r"] == "1") << where;
  return j.value_or(0);
}

void enumerate_crashes(SyncMode mode, bool secure_delete = false) {
  const std::vector<DbState> states = expected_states(secure_delete);
  const Run clean = run_series(mode, std::nullopt, 0, secure_delete);
  ASSERT_EQ(clean.returned, series(secure_delete).size());
  const std::vector<FaultDisk::OpKind> log = clean.disk->log;
  const std::vector<std::size_t> items = clean.disk->log_items;
  for (std::size_t stop = 0; stop < log.size(); ++stop) {
    const std::size_t tears = log[stop] == FaultDisk::OpKind::Batch ? items[stop] : 1;
    for (std::size_t torn = 0; torn < tears; ++torn) {
      const Run run = run_series(mode, stop, torn, secure_delete);
      ASSERT_TRUE(run.disk->stopped);
      const std::string where = "mode " + std::to_string(int(mode)) +
                                (secure_delete ? " with secure delete" : "") + ", stop " +
                                std::to_string(stop) + ", torn " + std::to_string(torn);
      const std::size_t r = run.returned;
      // A process crash: every write made so far has landed.
      std::size_t j =
          check_image(run.disk->image_all(), mode, secure_delete, states, where + ", all");
      EXPECT_GE(j, r) << where;
      EXPECT_LE(j, r + 1) << where;
      if (mode == SyncMode::Off) continue;
      // A power loss: unsynced writes lost: all, one, or those of the header
      // or of the page slots.
      const std::size_t floor = mode == SyncMode::Full || r == 0 ? r : r - 1;
      j = check_image(run.disk->image_synced(), mode, secure_delete, states, where + ", synced");
      EXPECT_GE(j, floor) << where;
      EXPECT_LE(j, r + 1) << where;
      for (bool header : {false, true}) {
        j = check_image(run.disk->image_split(header), mode, secure_delete, states,
                        where + (header ? ", header writes only" : ", page writes only"));
        EXPECT_GE(j, floor) << where;
        EXPECT_LE(j, r + 1) << where;
      }
      for (std::size_t skip = 0; skip < run.disk->pending.size(); ++skip) {
        j = check_image(run.disk->image_without(skip), mode, secure_delete, states,
                        where + ", without " + std::to_string(skip));
        EXPECT_GE(j, floor) << where;
        EXPECT_LE(j, r + 1) << where;
      }
    }
  }
}

TEST(CrashRecovery, EveryStopInFullModeKeepsEveryReturnedCommit) {
  enumerate_crashes(SyncMode::Full);
}

TEST(CrashRecovery, EveryStopInNormalModeLeavesACommittedState) {
  enumerate_crashes(SyncMode::Normal);
}

TEST(CrashRecovery, EveryStopInOffModeLeavesACommittedState) {
  enumerate_crashes(SyncMode::Off);
}

// Zeroing freed slots adds writes between the page writes and the slot: none
// of them may touch a page that the state open chooses can reach.
TEST(CrashRecovery, EveryStopWithSecureDeleteKeepsEveryReturnedCommit) {
  enumerate_crashes(SyncMode::Full, true);
}

}  // namespace
}  // namespace orvanta::test
