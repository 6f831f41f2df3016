// SQL-side walks over a table tree inside the write transaction see the rows
// that transaction wrote before any commit, and report what they read.
#include <gtest/gtest.h>

#include "buffer/write_cursor.h"
#include "page/leaf_node.h"
#include "sql/rows/decode_plan.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/read_tally.h"
#include "sql/rows/table_row.h"
#include "stored_expr_util.h"
#include "txn/scan_counter.h"
#include "txn/txn_test_support.h"

namespace orvanta::sql {
namespace {

// t(id INTEGER KEY, name TEXT) with `n` rows, written but not committed.
class UncommittedRows : public ::testing::Test {
 protected:
  static constexpr std::int64_t kRows = 400;  // several leaves

  // Declared before txn so that it is destroyed after it; the transaction must not outlive its
  // database.
  orvanta::test::TestDb db;
  std::unique_ptr<WriteTxn> txn;
  TableSchema schema;
  test::CountingExprServices exprs;

  void SetUp() override {
    std::vector<TableColumn> cols(2);
    cols[0].name = "id";
    cols[0].data_type = TypeTag::Integer;
    cols[1].name = "name";
    cols[1].data_type = TypeTag::Text;
    cols[1].position = 1;
    schema = std::move(*TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {}));

    // Nothing in this fixture commits, so whatever the walks find comes from the pages of this
    // open transaction.
    txn = db.writer();
    ASSERT_TRUE(txn->create_table("t").has_value());
    for (std::int64_t id = kRows; id >= 1; --id) {  // reverse order: the tree sorts
      const std::vector<Value> row{Value::integer(id), Value::text(name_of(id))};
      // Each row is stored in two parts: the id encoded as the tree key, and the encoded row as
      // the value.
      KeyBuffer key;
      EXPECT_TRUE(encode_key_value(row[0], key));
      Bytes value;
      EXPECT_TRUE(encode_table_row(schema, row, value));
      ASSERT_TRUE(txn->table_insert("t", key, value).has_value());
    }
  }

  // Derived from the id, so a walk can check that a decoded value belongs to its key. The padding
  // makes the rows long enough to fill more than one leaf.
  static std::string name_of(std::int64_t id) {
    return "row number " + std::to_string(id) + " with some padding text";
  }

  // Looked up on each call, not cached, because inserts can split the root and give the tree a new
  // one.
  PageId root() { return txn->table_state("t")->root; }

  // Walks from `start`, decoding every entry; returns the ids seen.
  std::vector<std::int64_t> walk_from(std::int64_t start, ReadTally& tally) {
    KeyBuffer key;
    EXPECT_TRUE(encode_key_value(Value::integer(start), key));
    // Starts at the first entry whose key is not below start; when there is none, the cursor is
    // not valid and the walk returns no ids.
    auto cursor = TreeCursor::seek(txn->context(), root(), key);
    EXPECT_TRUE(cursor.has_value());
    const std::vector<std::size_t> all{0, 1};
    // Both columns are decoded: the id comes from the key and the name from the value.
    const DecodePlan plan = plan_column_decode(schema, all, exprs);
    const ColumnEvalContext ctx{exprs, nullptr};
    std::vector<std::int64_t> ids;
    // One buffer for all entries, overwritten by each decode, so the id is copied out before the
    // cursor moves.
    std::vector<Value> row(2);
    while (cursor->valid) {
      // Fetched again for each entry, since the cursor may have moved to another leaf.
      const Page* page = *txn->context().fetch(cursor->leaf);
      const leaf_node::LeafCell cell = leaf_node::cell_at(*page, cursor->index);
      tally.count();
      EXPECT_TRUE(decode_row_with_virtuals(plan, cell.key, cell.value, row, ctx).has_value());
      EXPECT_EQ(row[1].as_text(), name_of(row[0].as_integer()));
      ids.push_back(row[0].as_integer());
      // Moves on within the leaf or to the next one, and clears valid after the last entry, which
      // ends the loop.
      EXPECT_TRUE(cursor->next_entry(txn->context()).has_value());
    }
    return ids;
  }
};

TEST_F(UncommittedRows, cursor_walks_every_uncommitted_row_in_key_order) {
  // With a single leaf the test would pass without ever crossing from one leaf to the next.
  ASSERT_GT(txn->table_state("t")->depth, 1u);  // the walk crosses leaves
  ReadTally tally(*db.manager);
  const std::vector<std::int64_t> ids = walk_from(1, tally);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRows));
  // The ids have to be 1 to 400 without gaps or repeats, although they were inserted from 400
  // down.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(i) + 1);

  // A start inside the tree: 398, 399 and 400 remain. The walk from 401 finds nothing.
  const std::vector<std::int64_t> tail = walk_from(kRows - 2, tally);
  EXPECT_EQ(tail, (std::vector<std::int64_t>{kRows - 2, kRows - 1, kRows}));
  EXPECT_TRUE(walk_from(kRows + 1, tally).empty());
}

TEST_F(UncommittedRows, tally_reports_once_to_the_manager_and_this_threads_counters) {
  // Registered before the walk, so that the tally has a counter of this thread to report to.
  auto [mine, manager_id] = register_scan_counter(*db.manager);
  // The manager's total may not be zero at this point, so only the increase is checked.
  const std::uint64_t before = db.manager->entries_scanned().load();
  {
    // The inner block matters: the tally reports when it is destroyed, at the closing brace.
    ReadTally tally(*db.manager);
    // Starts at 391, which leaves the ten entries 391 to 400.
    walk_from(kRows - 9, tally);
    EXPECT_EQ(tally.entries(), 10u);
    EXPECT_EQ(mine->value.load(), 0u);  // nothing until the walk ends
  }
  EXPECT_EQ(mine->value.load(), 10u);
  EXPECT_EQ(db.manager->entries_scanned().load(), before + 10);
  { ReadTally idle(*db.manager); }
  // A tally that counted nothing adds nothing when it is destroyed.
  EXPECT_EQ(mine->value.load(), 10u);
  // Comes last because mine is read up to the line above.
  unregister_scan_counter(mine, manager_id);
}

}  // namespace
}  // namespace orvanta::sql
