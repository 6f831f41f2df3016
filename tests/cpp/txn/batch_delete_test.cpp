// The sorted batch delete: the same tree as deleting the keys one at a time,
// across leaf boundaries, with emptied leaves, absent keys and overflow values,
// and undone by a rollback to a savepoint.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "buffer/btree_checker.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page_format.h"
#include "page/xxh64.h"
#include "txn/savepoint.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

// Checks the two batch deletes, table_delete_sorted and table_delete_picked, against single-key
// deletes as the reference. For each key list, one transaction deletes key by key, has its tree
// described by shape and is dropped; a second transaction then runs the batch from the same
// committed table and must give the same description. Since shape hashes page bodies, the trees
// have to agree in layout and not just in contents. Further tests cover a picker that stops early,
// a commit followed by a reopen, and a rollback to a savepoint.
constexpr int kRows = 3000;

// Zero padding makes byte order equal numeric order: k000009 sorts before k000010. The batches
// rely on this when they list keys by ascending row number.
std::string row_key(int i) { return fmt::format("k{:06}", i); }

// Every 97th row carries a value long enough for an overflow chain.
std::string row_value(int i) { return i % 97 == 5 ? std::string(5000, static_cast<char>('a' + i % 26)) : fmt::format("v{}", i * 7); }

// A committed table "t" of kRows rows over several levels of branches.
void fill(TestDb& db) {
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(w->table_insert("t", bytes(row_key(i)), bytes(row_value(i))).has_value());
  // At this depth the table has branch pages, so the deletes really do cross leaf boundaries and
  // can empty whole leaves.
  ASSERT_GE(w->table_state("t")->depth, 2);
  commit_ok(std::move(w));
}

// The tree's pages in walk order: type and cell count of each, then its entries.
std::string shape(WriteTxn& w) {
  // The table is opened first because the state pointer is dereferenced on the next line.
  EXPECT_TRUE(w.open_table("t").has_value());
  const TableState& state = *w.table_state("t");
  std::string out = fmt::format("depth {} entries {} |", state.depth, state.entry_count);
  std::vector<PageId> stack{state.root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    // The page is fetched through the page map before the context is asked for its resident copy.
    EXPECT_TRUE(w.page_map_get(id).has_value());
    const Page& page = w.context().resident(id);
    // The body past the header byte for byte, holes and stale slots
    // included, with the header fields it depends on.
    const std::span<const std::uint8_t> body(page.data() + kPageHeaderSize, kPageBodySize - kPageHeaderSize);
    out += fmt::format(" {}:{}:{}:{}:{:x}", page.page_type() == PageType::Branch ? 'B' : 'L', page.cell_count(),
                       page.free_space(), page.cell_area_start(), xxh64(body, 0));
    if (page.page_type() != PageType::Branch) continue;
    // A branch with n cells has n + 1 children. They are pushed last to first, so child 0 is
    // popped next and pages come out left to right: with 2 cells the pushes are 2, 1, 0. Testing
    // before decrementing keeps the unsigned index from wrapping below zero.
    for (std::size_t i = page.cell_count() + 1; i-- > 0;) stack.push_back(branch_node::child_at(page, i));
  }
  // Equal descriptions could still come from two equally broken trees, so the structure is checked
  // on its own too.
  const TreeCheck check = check_tree(w.context(), state);
  EXPECT_EQ(check.error, "");
  for (const TreeEntry& e : check.entries) out += fmt::format(" {}={}:{}", e.key, static_cast<int>(e.type), e.value.size());
  return out;
}

// The spans point into the strings of `keys`, which must stay alive and unchanged while the result
// is in use.
std::vector<std::span<const std::uint8_t>> spans(const std::vector<std::string>& keys) {
  std::vector<std::span<const std::uint8_t>> out;
  for (const std::string& k : keys) out.push_back(bytes(k));
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> keys;  // ascending
};

std::vector<Case> cases() {
  std::vector<Case> out;
  // Rows are tested in ascending order, so the list comes out sorted as the batch delete needs it.
  auto pick = [](auto keep) {
    std::vector<std::string> keys;
    for (int i = 0; i < kRows; ++i) {
      if (keep(i)) keys.push_back(row_key(i));
    }
    return keys;
  };
  out.push_back({"every third key, across every leaf boundary", pick([](int i) { return i % 3 == 1; })});
  // Rows 400 to 2099 make 1700 neighbouring keys.
  out.push_back({"a run that empties whole leaves", pick([](int i) { return i >= 400 && i < 2100; })});
  out.push_back({"every key", pick([](int) { return true; })});
  out.push_back({"first and last", {row_key(0), row_key(kRows - 1)}});
  out.push_back({"one key", {row_key(1234)}});
  // Ten keys, still ascending, of which five rows exist: 3, 500, 1999, 2000 and 2999. The second
  // k000003 finds its row already gone and must not be counted again. Key k0005005 falls between
  // k000500 and k000501, so it is absent from the middle of the table and not from its end.
  std::vector<std::string> absent{"a", row_key(3), row_key(3), row_key(3) + "x", row_key(500), "k0005005",
                                  row_key(1999), row_key(2000), row_key(kRows - 1), "z"};
  out.push_back({"absent, repeated and present keys mixed", absent});
  out.push_back({"only absent keys", {"a", row_key(10) + "x", "z"}});
  out.push_back({"nothing", {}});
  return out;
}

TEST(BatchDelete, LeavesTheTreeOneByOneDeletesLeave) {
  TestDb db;
  fill(db);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string expected;
    std::uint64_t expected_count = 0;
    std::size_t expected_freed = 0;
    {
      auto w = db.writer();  // dropped unfinished: rolled back
      for (const std::string& k : c.keys) expected_count += w->table_delete("t", bytes(k)).value() ? 1 : 0;
      expected = shape(*w);
      // The freed pages are read while the writer still lives, since the list belongs to its
      // context.
      expected_freed = w->context().freed_pages.size();
    }
    auto w = db.writer();
    auto deleted = w->table_delete_sorted("t", spans(c.keys));
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_EQ(*deleted, expected_count);
    EXPECT_EQ(shape(*w), expected);
    // The same number of released pages shows that the batch neither leaks a page nor frees one
    // twice compared with single deletes.
    EXPECT_EQ(w->context().freed_pages.size(), expected_freed) << "leaves, branches and overflow pages released";
    EXPECT_EQ(w->table_info("t").value(), kRows - expected_count);
  }
}

// Picks the cells whose keys are in a set; stops on the leaf number `stop_at`.
class SetPicker final : public btree::LeafPicker {
 public:
  // The set drops repeated keys. The default of -1 never matches the leaf counter, which starts at
  // 0, so the picker then runs to the end.
  explicit SetPicker(const std::vector<std::string>& keys, int stop_at = -1)
      : keys_(keys.begin(), keys.end()), stop_at_(stop_at) {}
  bool pick(const Page& leaf, std::vector<std::size_t>& slots) override {
    // The counter is compared before it is raised: with `stop_at` 3, leaves 0, 1 and 2 are picked
    // and the fourth is refused before any slot is added.
    if (leaves_++ == stop_at_) return false;
    for (std::size_t i = 0; i < leaf.cell_count(); ++i) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, i);
      if (keys_.contains(std::string(cell.key.begin(), cell.key.end()))) {
        slots.push_back(i);
        // Keys are kept as strings of their own, so they can be compared after the leaf they came
        // from has changed.
        picked_.push_back(std::string(cell.key.begin(), cell.key.end()));
      }
    }
    return true;
  }
  const std::vector<std::string>& picked() const { return picked_; }

 private:
  std::set<std::string> keys_;
  int stop_at_;
  int leaves_ = 0;
  std::vector<std::string> picked_;
};

TEST(BatchDelete, PickedCellsLeaveTheTreeOneByOneDeletesLeave) {
  TestDb db;
  fill(db);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string expected;
    std::size_t expected_freed = 0;
    {
      auto w = db.writer();  // dropped unfinished: rolled back
      for (const std::string& k : c.keys) static_cast<void>(w->table_delete("t", bytes(k)).value());
      expected = shape(*w);
      expected_freed = w->context().freed_pages.size();
    }
    auto w = db.writer();
    SetPicker picker(c.keys);
    auto erased = w->table_delete_picked("t", picker);
    ASSERT_TRUE(erased.has_value()) << erased.error().message();
    EXPECT_FALSE(erased->stopped);
    EXPECT_EQ(erased->deleted, picker.picked().size());
    // The change count equals the picks because this writer has done nothing else; the rows were
    // inserted by an earlier transaction.
    EXPECT_EQ(w->change_count(), picker.picked().size());
    EXPECT_EQ(shape(*w), expected);
    EXPECT_EQ(w->context().freed_pages.size(), expected_freed) << "leaves, branches and overflow pages released";
  }
}

TEST(BatchDelete, PickerStopKeepsEarlierLeavesDeletedAndCounted) {
  TestDb db;
  fill(db);
  std::vector<std::string> every;
  for (int i = 0; i < kRows; ++i) every.push_back(row_key(i));
  auto w = db.writer();
  SetPicker picker(every, 3);
  auto erased = w->table_delete_picked("t", picker);
  ASSERT_TRUE(erased.has_value()) << erased.error().message();
  EXPECT_TRUE(erased->stopped);
  // Checked before back() is used below, which needs a non-empty list.
  ASSERT_FALSE(picker.picked().empty());
  EXPECT_EQ(erased->deleted, picker.picked().size());
  EXPECT_EQ(w->change_count(), picker.picked().size());
  EXPECT_EQ(w->table_info("t").value(), kRows - picker.picked().size());
  // The three leaves picked went whole; the rest is as it was.
  EXPECT_FALSE(w->table_get("t", bytes(picker.picked().back())).value().has_value());
  // The picker took every row of the first leaves, so the picked keys are rows 0 to n - 1 and row
  // n is the first survivor: after 120 picks, k000119 is gone and k000120 is still there.
  EXPECT_TRUE(w->table_get("t", bytes(row_key(static_cast<int>(picker.picked().size())))).value().has_value());
  EXPECT_EQ(check_tree(w->context(), *w->table_state("t")).error, "");
}

TEST(BatchDelete, CommitsAndReadsBack) {
  TestDb db;
  fill(db);
  std::vector<std::string> keys;
  for (int i = 0; i < kRows; ++i) {
    // Kept are the 600 multiples of 5 and rows 1000 to 1399, 80 of which are counted in both: 600
    // + 400 - 80 = 920 rows stay and 2080 are deleted.
    if (i % 5 != 0 && !(i >= 1000 && i < 1400)) keys.push_back(row_key(i));
  }
  auto w = db.writer();
  ASSERT_EQ(w->table_delete_sorted("t", spans(keys)).value(), keys.size());
  commit_ok(std::move(w));
  // Reopening makes the reads below depend on what the commit stored and not on pages left in
  // memory.
  db.reopen();
  auto r = db.writer();
  EXPECT_EQ(r->table_info("t").value(), static_cast<std::uint64_t>(kRows) - keys.size());
  for (int i = 0; i < kRows; ++i) {
    auto got = r->table_get("t", bytes(row_key(i)));
    ASSERT_TRUE(got.has_value());
    const bool kept = i % 5 == 0 || (i >= 1000 && i < 1400);
    ASSERT_EQ(got->has_value(), kept) << row_key(i);
    if (kept) {
      EXPECT_EQ(text(**got), row_value(i));
    }
  }
  EXPECT_EQ(check_tree(r->context(), *r->table_state("t")).error, "");
}

TEST(BatchDelete, RollbackToSavepointBringsEveryKeyBack) {
  TestDb db;
  fill(db);
  auto w = db.writer();
  ASSERT_TRUE(w->table_delete("t", bytes(row_key(7))).value());  // a leaf already writable before the savepoint
  // Described after row 7 is deleted and before the savepoint, so the rollback must keep that
  // delete.
  const std::string before = shape(*w);
  auto sp = w->savepoint();
  ASSERT_TRUE(sp.has_value());
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) {
    // Row 7 is already gone; listing it would make the deleted count one less than the number of
    // keys.
    if (i != 7) keys.push_back(row_key(i));
  }
  ASSERT_EQ(w->table_delete_sorted("t", spans(keys)).value(), keys.size());
  // The savepoint is moved in and used up by the rollback.
  ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
  EXPECT_EQ(shape(*w), before);
  // The tree is usable again: the same batch goes through a second time.
  ASSERT_EQ(w->table_delete_sorted("t", spans(keys)).value(), keys.size());
  // 3000 - 1 - 2499 leaves 500 rows, 2500 to 2999.
  EXPECT_EQ(w->table_info("t").value(), static_cast<std::uint64_t>(kRows) - 1 - keys.size());
  EXPECT_EQ(check_tree(w->context(), *w->table_state("t")).error, "");
}

}  // namespace
}  // namespace orvanta::test
