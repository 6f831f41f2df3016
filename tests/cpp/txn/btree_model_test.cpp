// Randomised model test: the write transaction's named tables against ordered
// maps, with the trees' structural invariants checked after every step.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "buffer/btree_checker.h"
#include "page/overflow_page.h"
#include "txn/integrity_issue.h"
#include "txn/savepoint.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

using Table = std::map<std::string, std::string>;
using TableModel = std::map<std::string, Table>;

// Applies random operations to a write transaction and the same operations to ordered maps, then
// compares the two after each step. ModelRun holds the open transaction, the model of its tables,
// a copy of the model as last committed, and one copy per savepoint; rollbacks restore the
// matching copy. All choices come from one seeded generator, so a seed repeats its series. The run
// stops at the first failure, because later steps would only build on a state that no longer
// matches.
const std::vector<std::string> kModelTables = {"alpha", "beta", "gamma"};
constexpr const char* kVolatile = "delta";  // created and dropped as the test goes

// Long keys keep the fan-out small, so a few hundred entries make trees
// several levels deep.
std::string key_of(std::uint32_t i) {
  // The length depends on `i` alone, so a number always gives the same key: for 1, 7919 % 1700 =
  // 1119, which makes 7 + 150 + 1119 = 1276 bytes. The padded number comes first, so keys sort by
  // number whatever their length.
  return fmt::format("{:07}", i) + std::string(150 + (i * 7919u) % 1700u, 'k');
}

class ModelRun {
 public:
  explicit ModelRun(std::uint32_t seed) : rng_(seed) {
    txn_ = db_.writer();
    for (const auto& t : kModelTables) {
      EXPECT_TRUE(txn_->create_table(t).has_value());
      model_[t];
    }
    // Nothing is committed yet: the tables just created live in the open transaction alone, and a
    // full rollback before the first commit loses them.
    committed_ = TableModel{};
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      // Growing and shrinking take turns every 700 steps: 0 to 699 grow, 700 to 1399 shrink, 1400
      // to 2099 grow again.
      phase_grow_ = (step / 700) % 2 == 0;
      one_step();
      // A failed ASSERT in a helper only leaves that helper, so the loop has to look for failures
      // itself.
      if (HasFailure()) {
        ADD_FAILURE() << "at step " << step;
        return;
      }
      // Overflow values are read back in full on every 64th step; the other steps check their
      // chains and lengths.
      check_all(step % 64 == 0);
      if (HasFailure()) {
        ADD_FAILURE() << "after step " << step << " (" << last_op_ << ")";
        return;
      }
    }
  }

  // These three let the test show that the series really reached deep trees, collapses and
  // commits.
  std::uint16_t max_depth_seen = 0;
  std::uint64_t collapses_seen = 0;
  std::uint64_t clean_checks = 0;

 private:
  static bool HasFailure() { return ::testing::Test::HasFailure(); }

  // Gives a number from 0 to n - 1. `n` must be at least 1, as n - 1 would wrap around for 0, so
  // callers rule out empty containers first.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  std::string value_for() {
    const std::uint32_t r = pick(100);
    std::size_t len = 0;
    if (r < 70) {
      // Lengths run from 0 to 119, so empty values occur too.
      len = pick(120);
    } else if (r < 80) {
      len = 1920;  // the largest inline value
    } else if (r < 85) {
      len = 1921;  // the smallest overflow value
    } else {
      len = 1921 + pick(20000);
    }
    std::string v(len, '\0');
    for (auto& c : v) c = static_cast<char>('a' + pick(26));
    return v;
  }

  std::string table_pick() {
    // While the extra table exists it takes a quarter of the picks.
    if (model_.count(kVolatile) && pick(4) == 0) return kVolatile;
    return kModelTables[pick(static_cast<std::uint32_t>(kModelTables.size()))];
  }

  void insert(const std::string& t, const std::string& k) {
    const std::string v = value_for();
    auto r = txn_->table_insert(t, bytes(k), bytes(v));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The result tells whether the key was new, so the model is asked before it is updated on the
    // next line.
    EXPECT_EQ(*r, model_[t].count(k) == 0);
    model_[t][k] = v;
  }

  void erase(const std::string& t, const std::string& k) {
    auto r = txn_->table_delete(t, bytes(k));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, model_[t].erase(k) == 1);
  }

  void get(const std::string& t, const std::string& k) {
    auto r = txn_->table_get(t, bytes(k));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto it = model_[t].find(k);
    ASSERT_EQ(r->has_value(), it != model_[t].end());
    if (it != model_[t].end()) {
      EXPECT_TRUE(text(**r) == it->second);
    }
  }

  void one_step() {
    const std::string t = table_pick();
    const std::uint32_t r = pick(1000);
    // Of 1000 draws, a growing phase gives 520 to inserts and 280 to single deletes; a shrinking
    // phase gives 250 and 550.
    const std::uint32_t grow = phase_grow_ ? 520 : 250;
    if (r < grow) {
      last_op_ = "insert";
      insert(t, key_of(pick(2000)));
    } else if (r < 800) {
      last_op_ = "delete";
      // Two times in three the key is one the table holds. Otherwise it is drawn at random and may
      // be absent, which tests the false result.
      if (!model_[t].empty() && pick(3) != 0) {
        auto it = model_[t].begin();
        std::advance(it, pick(static_cast<std::uint32_t>(model_[t].size())));
        erase(t, it->first);
      } else {
        erase(t, key_of(pick(2000)));
      }
    } else if (r < 850) {
      last_op_ = "delete run";
      const std::uint32_t from = pick(2000);
      // Up to 30 neighbouring keys go at once, which thins out one stretch of the tree; the run is
      // cut off at 2000.
      for (std::uint32_t i = from; i < from + 30 && i < 2000; ++i) erase(t, key_of(i));
    } else if (r < 880) {
      last_op_ = "ascending run";
      // These keys start at 2000, above all randomly drawn ones, so they are added at the
      // right-hand end of the tree.
      for (int i = 0; i < 20; ++i) insert(t, key_of(2000 + next_append_++));
    } else if (r < 930) {
      last_op_ = "get";
      get(t, key_of(pick(2000)));
    } else if (r < 950) {
      last_op_ = "savepoint";
      if (savepoints_.size() < 4) {
        auto sp = txn_->savepoint();
        ASSERT_TRUE(sp.has_value());
        savepoints_.push_back({std::move(*sp), model_, next_append_});
      }
    } else if (r < 970) {
      last_op_ = "rollback to savepoint";
      if (!savepoints_.empty()) {
        const std::size_t at = pick(static_cast<std::uint32_t>(savepoints_.size()));
        ASSERT_TRUE(txn_->rollback_to_savepoint(std::move(savepoints_[at].sp)).has_value());
        model_ = savepoints_[at].model;
        // The savepoint used has been moved from and later ones are void: with three saved and
        // `at` 1, only the first remains.
        savepoints_.resize(at);
      }
    } else if (r < 980) {
      last_op_ = "create or drop";
      if (model_.count(kVolatile)) {
        ASSERT_TRUE(txn_->drop_table(kVolatile).has_value());
        model_.erase(kVolatile);
      } else {
        ASSERT_TRUE(txn_->create_table(kVolatile).has_value());
        model_[kVolatile];
      }
    } else if (r < 990) {
      last_op_ = "commit";
      // Savepoints belong to the transaction that is about to end, so they go before it does.
      savepoints_.clear();
      commit_ok(std::move(txn_));
      // Reopening before the next writer starts makes the series continue from what the file
      // holds.
      db_.reopen();
      expect_clean_file();
      committed_ = model_;
      txn_ = db_.writer();
    } else {
      last_op_ = "full rollback";
      savepoints_.clear();
      // The old transaction must be destroyed, and so rolled back, before the next is requested; a
      // plain assignment would ask for a second writer while the first is alive.
      txn_.reset();
      txn_ = db_.writer();
      model_ = committed_;
      // An empty committed model means the rollback also undid the creation of the tables, so they
      // are made again.
      if (committed_.empty()) {
        for (const auto& t2 : kModelTables) {
          ASSERT_TRUE(txn_->create_table(t2).has_value());
          model_[t2];
        }
      }
    }
  }

  void check_all(bool read_overflow_values) {
    WriteContext& ctx = txn_->context();
    // One set serves all trees and overflow chains, so a page reached from two places is noticed
    // even when each tree is sound by itself.
    std::unordered_set<PageId> seen;
    if (txn_->named_table_tree()) {
      TreeCheck names = check_tree(ctx, *txn_->named_table_tree(), &seen);
      ASSERT_EQ(names.error, "") << "named-table tree";
    }
    for (auto& [name, table] : model_) {
      ASSERT_TRUE(txn_->open_table(name).has_value());
      const TableState& state = *txn_->table_state(name);
      TreeCheck tree = check_tree(ctx, state, &seen);
      ASSERT_EQ(tree.error, "") << "table " << name;
      max_depth_seen = std::max(max_depth_seen, state.depth);
      // A table whose depth goes from 3 to 2 between two checks counts as one collapse.
      if (state.depth < last_depth_[name]) ++collapses_seen;
      last_depth_[name] = state.depth;
      // Equal sizes are required before the walk, so the map iterator cannot run past its end.
      ASSERT_EQ(tree.entries.size(), table.size()) << name;
      auto it = table.begin();
      for (const TreeEntry& e : tree.entries) {
        ASSERT_EQ(e.key, it->first);
        if (e.type == ValueType::Inline) {
          ASSERT_TRUE(e.value == it->second) << "inline value of " << name;
        } else {
          ASSERT_EQ(e.type, ValueType::Overflow);
          ASSERT_GT(it->second.size(), 1920u);
          // For an overflow entry the tree stores a reference to the chain, not the value, so its
          // bytes are decoded first.
          const OverflowRef ref = OverflowRef::decode(bytes(e.value));
          ASSERT_EQ(ref.total_length, it->second.size());
          check_chain(ref, seen);
          if (read_overflow_values) {
            auto v = txn_->read_overflow(ref.first_page, ref.total_length);
            ASSERT_TRUE(v.has_value());
            ASSERT_TRUE(text(*v) == it->second);
          }
        }
        ++it;
      }
    }
  }

  // Every commit of the random series leaves a file without integrity issues.
  void expect_clean_file() {
    auto report = db_.manager->check_integrity();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_TRUE(report->issues.empty()) << report->issues.front().message();
    ++clean_checks;
  }

  // Chain pages are reachable once, are not freed, and hold the declared bytes.
  void check_chain(const OverflowRef& ref, std::unordered_set<PageId>& seen) {
    WriteContext& ctx = txn_->context();
    const std::unordered_set<PageId> freed(ctx.freed_pages.begin(), ctx.freed_pages.end());
    std::uint64_t total = 0;
    for (PageId id = ref.first_page; id != 0;) {
      // The seen set also ends a chain that loops: the repeated page fails here instead of keeping
      // the walk going forever.
      ASSERT_TRUE(seen.insert(id).second) << "chain page reached twice";
      ASSERT_EQ(freed.count(id), 0u) << "live chain page freed";
      auto page = ctx.fetch(id);
      ASSERT_TRUE(page.has_value());
      ASSERT_EQ((*page)->page_type(), PageType::Overflow);
      total += overflow::page_data(**page).size();
      id = (*page)->next_page();
    }
    ASSERT_EQ(total, ref.total_length);
  }

  struct Saved {
    Savepoint sp;
    TableModel model;
    std::uint32_t next_append;
  };

  // Members are destroyed in reverse order, so savepoints go before the transaction and the
  // transaction before the database.
  TestDb db_;
  std::unique_ptr<WriteTxn> txn_;
  std::mt19937 rng_;
  TableModel model_;
  TableModel committed_;
  std::vector<Saved> savepoints_;
  std::map<std::string, std::uint16_t> last_depth_;
  std::uint32_t next_append_ = 0;
  bool phase_grow_ = true;
  std::string last_op_;
};

TEST(BtreeModel, RandomOperationsMatchOrderedMapsAndKeepTreesSound) {
  for (std::uint32_t seed : {1u, 2u}) {
    ModelRun run(seed);
    // 2100 steps cover exactly three phases: grow, shrink, grow.
    run.run(2100);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed;
    EXPECT_GE(run.max_depth_seen, 4) << "trees should grow several levels deep";
    EXPECT_GT(run.collapses_seen, 0u) << "trees should also collapse";
    EXPECT_GT(run.clean_checks, 5u) << "the series should commit several times";
  }
}

}  // namespace
}  // namespace orvanta::test
