// A write transaction that outgrows its page limit moves changed pages out to
// the file between operations. It must read its own changes back unchanged,
// and whatever it then does (commit, rollback, rollback to a savepoint, or a
// crash) the file must hold exactly the committed state it should, pass the
// integrity check and leak no page.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>
#include <string>

#include "page_accounting.h"
#include "txn/integrity_check.h"
#include "txn/savepoint.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

using Rows = std::map<std::string, std::string>;

std::string spill_key(int i) { return "row" + std::to_string(100000 + i); }
// Every 97th value needs an overflow chain.
std::string spill_value(int i, char fill) {
  return std::to_string(i) + std::string(i % 97 == 0 ? 9000 : 300, fill);
}

void put_spilled(WriteTxn& w, Rows& rows, int i, char fill) {
  ASSERT_TRUE(w.table_insert("t", bytes(spill_key(i)), bytes(spill_value(i, fill))).has_value());
  rows[spill_key(i)] = spill_value(i, fill);
}

void expect_rows_in(WriteTxn& w, const Rows& rows) {
  for (const auto& [k, v] : rows) {
    auto got = w.table_get("t", bytes(k));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value()) << k;
    ASSERT_EQ(text(**got), v) << k;
  }
}

void expect_committed(TxnManager& m, const Rows& rows) {
  auto r = m.begin_read();
  auto handle = r->open_table("t");
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->entry_count, rows.size());
  for (const auto& [k, v] : rows) {
    auto got = r->table_get("t", bytes(k));
    ASSERT_TRUE(got.has_value() && got->has_value()) << k;
    ASSERT_EQ(text(**got), v) << k;
  }
  auto report = m.check_integrity();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->issues.empty()) << report->issues.front().message();
  expect_no_leak(m);
}

enum class End { Commit, Rollback, Crash, SavepointThenCommit };

// How the transaction outgrows memory: a small page limit that every kind of
// page reaches, or a large one that only the stored values' overflow chains
// would fill, which leave memory in batches before it.
struct Shape {
  const char* name;
  std::size_t limit;
  int overflow_every;         // every n-th value needs an overflow chain
  std::size_t overflow_size;  // bytes of such a value
  std::size_t max_pages;      // the page map's bound while the transaction runs
};
const Shape kPageLimit{"PageLimit", 24, 97, 9000, 64};
const Shape kValueChains{"ValueChains", 4096, 3, 20000, 700};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

std::string shaped_value(const Shape& shape, int i, char fill) {
  return std::to_string(i) + std::string(i % shape.overflow_every == 0 ? shape.overflow_size : 300, fill);
}

std::string spill_case_name(const ::testing::TestParamInfo<std::tuple<End, SyncMode, Shape>>& info) {
  static constexpr const char* kEnds[] = {"Commit", "Rollback", "Crash", "SavepointThenCommit"};
  const auto& [end, mode, shape] = info.param;
  return std::string(kEnds[static_cast<int>(end)]) + (mode == SyncMode::Full ? "Full" : "Off") + shape.name;
}

class WriteSpill : public ::testing::TestWithParam<std::tuple<End, SyncMode, Shape>> {};

TEST_P(WriteSpill, LargeTransactionEndsInTheRightCommittedState) {
  const auto [end, mode, shape] = GetParam();
  TestDb db(mode);
  Rows committed;
  std::size_t most_held = 0;
  const auto put = [&](WriteTxn& w, Rows& rows, int i, char fill) {
    const std::string value = shaped_value(shape, i, fill);
    ASSERT_TRUE(w.table_insert("t", bytes(spill_key(i)), bytes(value)).has_value());
    rows[spill_key(i)] = value;
    most_held = std::max(most_held, w.context().pages.size());
  };
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    for (int i = 0; i < 400; i += 2) put(*w, committed, i, 'c');
    commit_ok(std::move(w));
  }
  db.manager->set_write_page_limit(shape.limit);

  Rows mine = committed;
  auto w = db.writer();
  most_held = 0;
  for (int i = 0; i < 2400; ++i) put(*w, mine, i, 'n');  // new rows and updates
  EXPECT_FALSE(w->context().spilled.empty());
  EXPECT_LE(most_held, shape.max_pages);
  expect_rows_in(*w, mine);  // brings moved pages back, and moves others out

  Rows expected = committed;
  switch (end) {
    case End::Commit:
      commit_ok(std::move(w));
      expected = mine;
      break;
    case End::Rollback:
      w.reset();
      break;
    case End::Crash:
      w.reset();
      db.manager.reset();  // nothing more reaches the file
      break;
    case End::SavepointThenCommit: {
      auto sp = w->savepoint();
      ASSERT_TRUE(sp.has_value());
      Rows at_savepoint = mine;
      for (int i = 2400; i < 3600; ++i) put(*w, mine, i, 's');
      for (int i = 0; i < 400; ++i) put(*w, mine, i, 'u');
      ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
      expect_rows_in(*w, at_savepoint);
      for (int i = 5000; i < 5600; ++i) put(*w, at_savepoint, i, 'a');
      commit_ok(std::move(w));
      expected = at_savepoint;
      break;
    }
  }
  db.reopen();
  expect_committed(*db.manager, expected);

  // The ids the transaction used are free again (or in use, after a commit):
  // a second large transaction commits over them.
  db.manager->set_write_page_limit(shape.limit);
  auto again = db.writer();
  for (int i = 7000; i < 8500; ++i) put(*again, expected, i, 'z');
  commit_ok(std::move(again));
  db.reopen();
  expect_committed(*db.manager, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WriteSpill,
    ::testing::Combine(::testing::Values(End::Commit, End::Rollback, End::Crash,
                                         End::SavepointThenCommit),
                       ::testing::Values(SyncMode::Full, SyncMode::Off),
                       ::testing::Values(kPageLimit, kValueChains)),
    spill_case_name);

// Records the ranges announced for writing and the page slots written, in
// call order.
class WriteAnnounceRecorder final : public SharedMemoryIo {
 public:
  using SharedMemoryIo::SharedMemoryIo;
  struct Event {
    bool announce;  // else a slot written
    std::uint64_t offset, length;
  };
  void will_write(std::uint64_t offset, std::uint64_t length) noexcept override {
    events.push_back({true, offset, length});
  }
  Result<void, StorageError> write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
    if (b.size() == kPageSlotSize) events.push_back({false, o, b.size()});
    return SharedMemoryIo::write_at(o, b);
  }
  Result<void, StorageError> write_page_refs(std::span<const PageRef> items) override {
    for (const PageRef& item : items) events.push_back({false, item.offset, kPageSlotSize});
    return SharedMemoryIo::write_page_refs(items);
  }
  std::vector<Event> events;
};

// Every page slot that a spill or a commit writes lies in a range announced
// before it (the file system can then bring the blocks a slot shares with
// its neighbours in side by side, instead of one per write): over fresh ids,
// and over ids freed and taken again.
TEST(WriteSpillAnnounce, EverySlotWrittenWasAnnouncedBeforeIt) {
  auto bytes = std::make_shared<MemoryIo>();
  auto made = TxnManager::create(std::make_unique<WriteAnnounceRecorder>(bytes), kDek, kMacKey, 1, 7, kKeyCheck,
                                 64, SyncMode::Full);
  ASSERT_TRUE(made.has_value());
  TxnManager& m = **made;
  auto& recorder = static_cast<WriteAnnounceRecorder&>(m.page_io());
  m.set_write_page_limit(24);
  recorder.events.clear();  // the file's creation
  Rows rows;
  for (const char fill : {'a', 'b'}) {
    {
      auto w = m.begin_write();
      ASSERT_TRUE(w.has_value() && *w);
      if (fill == 'a') {
        ASSERT_TRUE((*w)->create_table("t").has_value());
      }
      for (int i = 0; i < 1500; ++i) put_spilled(**w, rows, i, fill);
      ASSERT_TRUE(WriteTxn::commit(std::move(*w)).has_value());
    }
    std::size_t written = 0;
    for (std::size_t i = 0; i < recorder.events.size(); ++i) {
      const auto& e = recorder.events[i];
      if (e.announce) continue;
      ++written;
      const bool announced = std::any_of(recorder.events.begin(), recorder.events.begin() + static_cast<std::ptrdiff_t>(i),
                                         [&](const auto& a) {
                                           return a.announce && a.offset <= e.offset &&
                                                  e.offset + e.length <= a.offset + a.length;
                                         });
      EXPECT_TRUE(announced) << "slot at " << e.offset << ", pass " << fill;
    }
    EXPECT_GT(written, 50u) << fill;
    recorder.events.clear();
  }
  expect_committed(m, rows);
}

// Emptying or dropping a tree whose pages were moved out, or never loaded,
// reads each page to free it without keeping it: the page map does not grow
// by the tree, and what commits is clean.
TEST(WriteSpillFree, FreeingALargeTreeDoesNotKeepItsPages) {
  TestDb db(SyncMode::Full);
  Rows kept;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("old").has_value());
    for (int i = 0; i < 2400; ++i) {
      ASSERT_TRUE(w->table_insert("old", bytes(spill_key(i)), bytes(spill_value(i, 'o'))).has_value());
    }
    commit_ok(std::move(w));
  }
  db.manager->set_write_page_limit(24);
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  Rows dropped;
  for (int i = 0; i < 2400; ++i) put_spilled(*w, dropped, i, 'n');
  ASSERT_FALSE(w->context().spilled.empty());
  ASSERT_LE(w->context().pages.size(), 64u);
  // No limit from here on: nothing moves pages out after the frees, so the
  // map shows what they kept.
  db.manager->set_write_page_limit(0);
  auto cleared = w->clear_table("t");
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(*cleared, 2400u);
  EXPECT_LE(w->context().pages.size(), 64u) << "after emptying a tree moved out of memory";
  ASSERT_TRUE(w->drop_table("old").has_value());
  EXPECT_LE(w->context().pages.size(), 64u) << "after dropping a committed tree";
  for (int i = 0; i < 40; ++i) put_spilled(*w, kept, i, 'k');
  commit_ok(std::move(w));
  db.reopen();
  expect_committed(*db.manager, kept);
}

}  // namespace
}  // namespace orvanta::test
