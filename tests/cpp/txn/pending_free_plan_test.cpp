// Planning the deferred-free list, driven directly: which chain pages a commit
// rewrites (none, the head page, or all of them), where their pages come
// from, the next ready list, and a long random run of commits with readers
// coming and going, checked after every commit against the rules themselves:
// no page is handed out or zeroed while a slot or a snapshot can reach it, the
// incrementally updated ready list is exactly the set of ready entries, the
// chain on disk decodes to the list in memory, and no page leaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "buffer/page_map.h"
#include "buffer/write_context.h"
#include "io/page_io.h"
#include "io/commit_slot.h"
#include "page/page.h"
#include "txn/pending_free.h"
#include "txn/pending_free_scrub.h"

namespace orvanta::test {
namespace {

constexpr std::uint64_t kNoReader = std::numeric_limits<std::uint64_t>::max();

std::vector<PageId> drain(FreeChunkList list) {
  std::vector<PageId> out;
  while (auto id = list.pop()) out.push_back(*id);
  return out;
}

// A base list of chain pages given as (page id, entries), committed by `txn`.
PendingFreeState make_state(std::uint64_t txn, std::uint32_t hwm,
                            std::vector<std::pair<PageId, std::vector<PendingFreeEntry>>> pages) {
  PendingFreeState state;
  state.txn_id = txn;
  state.high_water_mark = hwm;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PageId next = i + 1 < pages.size() ? pages[i + 1].first : kInvalidPageId;
    state.append_page(PendingFreeChainPage{pages[i].first, txn, next, pages[i].second});
  }
  state.head = pages.empty() ? kInvalidPageId : pages.front().first;
  return state;
}

CommitSlot commit_slot_of(const PendingFreeState& state) {
  CommitSlot slot;
  slot.txn_id = state.txn_id;
  slot.high_water_mark = state.high_water_mark;
  slot.pending_free_head = state.head;
  return slot;
}

struct Txn {
  WriteContext ctx;
  explicit Txn(const PendingFreeState& base, std::vector<PageId> ready) {
    ctx.allocator.high_water_mark = base.high_water_mark;
    ctx.allocator.ready = FreeChunkList::from_ids(ready);
    ctx.txn_id = base.txn_id + 1;
  }
  void allocate(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(ctx.allocate().has_value());
  }
  std::set<PageId> written() const {
    std::set<PageId> out;
    for (const auto& [id, page] : ctx.pages.entries()) out.insert(id);
    return out;
  }
};

Result<PendingFreePlan, StorageError> plan(PendingFreeState state, Txn& t,
                                           std::uint64_t oldest = kNoReader) {
  const CommitSlot base = commit_slot_of(state);
  return plan_pending_free(std::move(state), t.ctx, base, t.ctx.txn_id, oldest);
}

// Head page 50: pages 10 and 11 ready (freed by 3), 12 freed by 5; page 51
// after it lists 20, freed by 2. Committed by 5, built from 4 with horizon 3.
PendingFreeState small_list() {
  PendingFreeState state = make_state(
      5, 100, {{50, {{10, 3, false}, {11, 3, false}, {12, 5, false}}}, {51, {{20, 2, false}}}});
  state.horizon = 3;
  state.base_txn_id = 4;
  return state;
}

TEST(PendingFreePlan, ReusingFromTheHeadRewritesOnlyTheHeadIntoARecycledPage) {
  Txn t(small_list(), {10, 11, 20});
  t.allocate(1);                      // reuses 10
  t.ctx.freed_pages = {30};
  auto p = plan(small_list(), t);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(t.written(), std::set<PageId>{11});  // the recycled page holds the new head
  EXPECT_EQ(p->head, 11u);
  EXPECT_EQ(p->state.chain_ids(), (std::vector<PageId>{11, 51}));
  const Page& head = *t.ctx.pages.get(11);
  EXPECT_EQ(head.next_page(), 51u);
  using E = std::vector<std::pair<PageId, std::uint64_t>>;
  E entries;
  for (const PendingFreeEntry& e : p->state.chain.front().entries) {
    entries.emplace_back(e.page, e.freed_by);
  }
  EXPECT_EQ(entries, (E{{50, 6}, {12, 5}, {30, 6}}));  // old head released, ready, freed
  // 12 became ready (freed by 5, now below every snapshot); 20 was handed out
  // before and stays; 50 is released only from the next commit on.
  EXPECT_EQ(drain(p->next_ready), (std::vector<PageId>{12, 20}));
  EXPECT_EQ(p->state.horizon, 5u);
  EXPECT_EQ(p->state.base_txn_id, 5u);
}

TEST(PendingFreePlan, HeadReplacementFallsBackToAFullRewrite) {
  struct Case {
    const char* what;
    std::vector<PageId> ready;
    std::size_t allocate;
    std::vector<PageId> freed;
  } cases[] = {
      {"a reused page outside the head", {20, 10}, 1, {30}},
      {"the next ready page is not in the head", {10, 20}, 1, {30}},
      {"nothing reused, freed pages and a ready list", {10}, 0, {30}},
  };
  for (const Case& c : cases) {
    Txn t(small_list(), c.ready);
    t.allocate(c.allocate);
    t.ctx.freed_pages = c.freed;
    auto p = plan(small_list(), t);
    ASSERT_TRUE(p.has_value()) << c.what;
    // The whole list is rewritten: both old chain pages become released entries.
    EXPECT_EQ(p->state.index.count(50), 1u) << c.what;
    EXPECT_EQ(p->state.index.count(51), 1u) << c.what;
    EXPECT_EQ(p->state.chain.back().next, kInvalidPageId) << c.what;
  }
}

TEST(PendingFreePlan, WithAnEmptyReadyListTheHeadGoesToNewPages) {
  // No chain yet: the freed pages make one from the high-water mark.
  const PendingFreeState empty = make_state(5, 100, {});
  Txn t(empty, {});
  t.ctx.freed_pages = {7, 8};
  auto p = plan(empty, t);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->head, 100u);
  EXPECT_EQ(t.ctx.allocator.high_water_mark, 101u);
  EXPECT_EQ(p->state.high_water_mark, 101u);
  EXPECT_TRUE(drain(p->next_ready).empty());

  // Reuse from the head with the ready list used up: a new head page links to
  // the untouched rest of the chain.
  Txn u(small_list(), {10, 11});
  u.allocate(2);
  auto q = plan(small_list(), u);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(u.written(), std::set<PageId>{100});
  EXPECT_EQ(q->state.chain_ids(), (std::vector<PageId>{100, 51}));
}

TEST(PendingFreePlan, NothingReusedOrFreedKeepsTheChain) {
  Txn t(small_list(), {10, 11, 20});
  auto p = plan(small_list(), t, 4);  // a reader on snapshot 4 holds page 12
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(t.written().empty());
  EXPECT_EQ(p->head, 50u);
  EXPECT_EQ(drain(p->next_ready), (std::vector<PageId>{10, 11, 20}));
  EXPECT_EQ(p->state.horizon, 4u);
}

TEST(PendingFreePlan, AFullRewriteTakesChainPagesFromTheReadyListFirst) {
  // One chain page listing 674 pages, all ready; one page freed: 676 entries
  // with the old chain page. Taking page 0 leaves 675 (two pages), taking page
  // 1 leaves 674 (one page), so 1 goes back and one fresh page is allocated.
  std::vector<PendingFreeEntry> listed;
  for (PageId id = 0; id < 674; ++id) listed.push_back({id, 1, false});
  const PendingFreeState base = make_state(5, 1000, {{900, listed}});
  Txn t(base, {0, 1, 2});
  t.ctx.freed_pages = {800};
  auto p = plan(base, t);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->state.chain_ids(), (std::vector<PageId>{0, 1000}));
  EXPECT_EQ(p->state.chain[0].entries.size(), 674u);  // the front: 900, then 1..673
  EXPECT_EQ(p->state.chain[0].entries.front().page, 900u);
  EXPECT_EQ(p->state.chain[1].entries.size(), 1u);    // the freed page
  const std::vector<PageId> ready = drain(p->next_ready);
  ASSERT_EQ(ready.size(), 673u);
  EXPECT_EQ(ready.front(), 1u);
  EXPECT_EQ(ready.back(), 673u);
}

TEST(PendingFreePlan, InconsistentChangesAreRefusedAsCorruption) {
  struct Case {
    const char* what;
    std::vector<PageId> ready;
    std::size_t allocate;
    std::vector<PageId> freed;
    std::uint64_t txn_id;
  } cases[] = {
      {"a reused page the list does not hold", {40}, 1, {}, 6},
      {"a listed page freed again without reuse", {}, 0, {12}, 6},
      {"a chain page freed", {}, 0, {51}, 6},
      {"a page at the high-water mark freed", {}, 0, {100}, 6},
      {"page 0xFFFFFFFF freed", {}, 0, {kInvalidPageId}, 6},
      {"a transaction id not above the list's", {}, 0, {30}, 5},
  };
  for (const Case& c : cases) {
    Txn t(small_list(), c.ready);
    t.allocate(c.allocate);
    t.ctx.freed_pages = c.freed;
    t.ctx.txn_id = c.txn_id;
    auto p = plan(small_list(), t);
    ASSERT_FALSE(p.has_value()) << c.what;
    EXPECT_TRUE(p.error().is<StorageError::DatabaseCorrupted>()) << c.what;
  }
}

// ---- a long random run ----

// A page I/O that only takes whole zeroed page slots, and lists their pages.
class ZeroedSlots final : public PageIo {
 public:
  std::vector<PageId> zeroed;

  Result<void, StorageError> write_page(
      std::uint64_t offset, std::span<const std::uint8_t, kPageSlotSize> slot) override {
    EXPECT_TRUE(std::all_of(slot.begin(), slot.end(), [](std::uint8_t b) { return b == 0; }));
    zeroed.push_back(static_cast<PageId>((offset - page_offset(0)) / kPageSlotSize));
    return {};
  }
  Result<void, StorageError> read_at(std::uint64_t, std::span<std::uint8_t>) override {
    return fail();
  }
  Result<void, StorageError> write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail();
  }
  Result<void, StorageError> sync() override { return fail(); }
  Result<std::uint64_t, StorageError> file_size() override { return fail(); }
  Result<void, StorageError> set_len(std::uint64_t) override { return fail(); }
  Result<void, StorageError> write_pages(std::span<const PageItem>) override { return fail(); }
  Result<void, StorageError> write_page_refs(std::span<const PageRef>) override { return fail(); }
  Result<void, StorageError> write_at_with_byte(std::uint64_t, std::uint8_t, std::uint64_t,
                                                std::span<const std::uint8_t>) override {
    return fail();
  }

 private:
  static std::unexpected<StorageError> fail() {
    ADD_FAILURE() << "scrubbing used another page I/O call";
    return std::unexpected(StorageError(StorageError::DatabaseCorrupted{}));
  }
};

// The database as the model sees it: tree pages of each committed state.
class PendingFreeModel {
 public:
  explicit PendingFreeModel(std::uint32_t seed) : rng_(seed) {
    state_ = make_state(1, 1, {});
    committed_[1] = {0};
    tree_ = {0};
  }

  void run(std::size_t commits) {
    for (std::size_t i = 0; i < commits && !::testing::Test::HasFatalFailure(); ++i) commit_once();
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng_); }

  // Pages a commit slot reaches (its trees and its chain), and pages a
  // snapshot reads (its trees only: readers never read the chain).
  std::set<PageId> slot_pages(std::uint64_t txn) const {
    std::set<PageId> out = committed_.at(txn);
    for (PageId id : chains_.at(txn)) out.insert(id);
    return out;
  }
  // Every page that the slots `txn` and `base_txn` or a live reader reach,
  // indexed by page id.
  std::vector<bool> pinned(std::uint64_t txn, std::uint64_t base_txn) const {
    std::vector<bool> out(state_.high_water_mark, false);
    for (std::uint64_t s : {txn, base_txn}) {
      for (PageId id : slot_pages(s)) out[id] = true;
    }
    for (std::uint64_t s : readers_) {
      for (PageId id : committed_.at(s)) out[id] = true;
    }
    return out;
  }

  void commit_once() {
    const std::uint64_t base_txn = state_.txn_id;
    chains_[base_txn] = state_.chain_ids();
    // Now and then the cached list is lost: after a failed commit the next
    // transaction still gets the last ready list; after a reopen it gets none.
    const bool reopen = pick(14) == 0;
    const bool from_file = reopen || pick(9) == 0;
    Txn t(state_, {});
    t.ctx.allocator.ready = reopen ? FreeChunkList() : ready_;
    // The transaction: allocate (ready pages first), then free some pages.
    std::set<PageId> tree = tree_;
    const std::size_t fresh = pick(19) == 0 ? 700 : pick(4);
    for (std::size_t i = 0; i < fresh; ++i) {
      auto id = t.ctx.allocate();
      ASSERT_TRUE(id.has_value());
      tree.insert(*id);
    }
    const std::size_t frees = std::min(tree.size() - 1, pick(19) == 0 ? 700 : pick(5));
    std::vector<PageId> pool(tree.begin(), tree.end());
    std::shuffle(pool.begin(), pool.end(), rng_);
    for (std::size_t i = 0; i < frees; ++i) {
      t.ctx.freed_pages.push_back(pool[i]);
      tree.erase(pool[i]);
    }
    for (PageId id : t.ctx.allocated_pages) {
      if (id < state_.high_water_mark) scrubbed_.erase(id);  // reused: written again
    }
    const std::uint64_t oldest = readers_.empty() ? kNoReader : *readers_.begin();
    const CommitSlot slot = commit_slot_of(state_);
    PendingFreeState base = from_file ? reload(slot) : std::move(state_);
    auto p = plan_pending_free(std::move(base), t.ctx, slot, base_txn + 1, oldest);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    for (const auto& [id, page] : t.ctx.pages.entries()) disk_.insert(id, page);

    const std::uint64_t txn = base_txn + 1;
    state_ = std::move(p->state);
    tree_ = std::move(tree);
    committed_[txn] = tree_;
    chains_[txn] = state_.chain_ids();
    ready_ = p->next_ready;
    check_list(txn);
    check_ready(txn, base_txn);
    check_scrub(txn, base_txn);
    move_readers(txn);
  }

  PendingFreeState reload(const CommitSlot& slot) {
    auto loaded = load_pending_free(slot, [&](PageId id) -> Result<SharedPage, StorageError> {
      return disk_.shared(id);
    });
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded.has_value() ? std::move(*loaded) : PendingFreeState();
  }

  // Every page below the high-water mark is a tree page, a chain page or a
  // listed entry, exactly once, and the chain on disk reads back as the list.
  void check_list(std::uint64_t txn) {
    std::vector<int> uses(state_.high_water_mark, 0);
    for (PageId id : tree_) ++uses[id];
    for (PageId id : state_.chain_ids()) ++uses[id];
    for (const PendingFreeEntry& e : state_.entries()) ++uses[e.page];
    for (PageId id = 0; id < state_.high_water_mark; ++id) {
      ASSERT_EQ(uses[id], 1) << "commit " << txn << ": page " << id;
    }
    const PendingFreeState read = reload(commit_slot_of(state_));
    ASSERT_EQ(read.chain_ids(), state_.chain_ids());
    const std::vector<PendingFreeEntry> a = read.entries();
    const std::vector<PendingFreeEntry> b = state_.entries();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].page, b[i].page);
      ASSERT_EQ(a[i].freed_by, b[i].freed_by);
    }
  }

  // The ready list holds each ready entry once and nothing a slot on disk or
  // a live snapshot reaches.
  void check_ready(std::uint64_t txn, std::uint64_t base_txn) {
    const std::vector<PageId> ready = drain(ready_);
    const std::set<PageId> got(ready.begin(), ready.end());
    ASSERT_EQ(got.size(), ready.size()) << "commit " << txn << ": a page is ready twice";
    std::set<PageId> want;
    for (const auto& [freed_by, id] : state_.held) {
      if (freed_by <= state_.horizon) want.insert(id);
    }
    for (const auto& [freed_by, id] : state_.released) {
      if (freed_by <= base_txn) want.insert(id);
    }
    ASSERT_EQ(got, want) << "commit " << txn;
    const std::vector<bool> reach = pinned(txn, base_txn);
    for (PageId id : got) ASSERT_FALSE(reach[id]) << "commit " << txn << ": page " << id;
  }

  // Secure delete: nothing reachable is zeroed, and everything that became
  // unreachable from both slots and every snapshot has been.
  void check_scrub(std::uint64_t txn, std::uint64_t base_txn) {
    ZeroedSlots io;
    auto marks = scrub_freed_pages(io, state_, base_txn, marks_);
    ASSERT_TRUE(marks.has_value());
    marks_ = *marks;
    // Zeroing happens before the new slot is written: the slot it replaces
    // is still on disk.
    std::vector<bool> reach = pinned(txn, base_txn);
    if (committed_.count(base_txn - 1) != 0) {
      for (PageId id : slot_pages(base_txn - 1)) reach[id] = true;
    }
    for (PageId id : io.zeroed) {
      ASSERT_FALSE(reach[id]) << "commit " << txn << ": zeroed page " << id;
      scrubbed_.insert(id);
    }
    for (const auto& [freed_by, id] : state_.held) {
      if (freed_by <= state_.horizon && freed_by < base_txn) {
        ASSERT_EQ(scrubbed_.count(id), 1u) << "commit " << txn << ": page " << id << " not zeroed";
      }
    }
    for (const auto& [freed_by, id] : state_.released) {
      if (freed_by < base_txn) {
        ASSERT_EQ(scrubbed_.count(id), 1u) << "commit " << txn << ": chain page " << id;
      }
    }
  }

  void move_readers(std::uint64_t txn) {
    if (pick(3) == 0) readers_.insert(txn);
    if (!readers_.empty() && pick(2) == 0) {
      auto it = readers_.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(readers_.size() - 1)));
      readers_.erase(it);
    }
    if (readers_.size() > 4) readers_.erase(readers_.begin());
    std::erase_if(committed_, [&](const auto& kv) {
      return kv.first + 2 < txn && readers_.count(kv.first) == 0;
    });
  }

  std::mt19937 rng_;
  PendingFreeState state_;
  FreeChunkList ready_;
  PageMap disk_;
  std::set<PageId> tree_;
  std::map<std::uint64_t, std::set<PageId>> committed_;  // txn -> tree pages
  std::map<std::uint64_t, std::vector<PageId>> chains_;  // txn -> chain pages
  std::multiset<std::uint64_t> readers_;                  // live snapshots
  ScrubMarks marks_;
  std::set<PageId> scrubbed_;
};

TEST(PendingFreePlan, RandomCommitsKeepTheListTheReadyListAndTheScrubSound) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    PendingFreeModel model(seed);
    model.run(120);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orvanta::test
