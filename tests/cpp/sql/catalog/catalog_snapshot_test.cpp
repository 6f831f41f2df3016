// Snapshots put the catalog back exactly; the change tracking travels alone.
#include <gtest/gtest.h>

#include "catalog_test_support.h"

namespace orvanta::sql::catalog {
namespace {

using test::CatalogDb;
using test::column;
using test::make_table;

// The base table is committed before the load, so the later restore has a stored table to keep and
// a newly created one to drop. The test follows the generation as well as the tables: going back
// in content still moves the generation forward.
TEST(CatalogSnapshot, restore_after_create_drops_the_table_and_forces_a_reload) {
  CatalogDb c;
  c.put_table(make_table("base", {column("a", TypeTag::Integer, 0)}, {0}));
  Catalog catalog;
  {
    // The block ends this transaction before the test opens its second writer further down.
    auto txn = c.db.writer();
    ASSERT_TRUE(catalog.load(c.engine(), *txn));
  }
  const std::size_t system_tables = catalog.system_tables().size();
  CatalogSnapshot snap = catalog.snapshot();
  catalog.put_table(make_table("added", {column("a", TypeTag::Integer, 0)}, {0}));
  const std::uint64_t after_create = catalog.generation();
  catalog.restore(std::move(snap));
  EXPECT_EQ(catalog.lookup_table("added"), nullptr);
  EXPECT_NE(catalog.lookup_table("base"), nullptr);
  // The restore takes a new number instead of returning to the old one. If the create left the
  // generation at 5, the restore makes it 6, so nothing remembered under 5 can pass for the
  // restored state.
  EXPECT_EQ(catalog.generation(), after_create + 1);
  EXPECT_EQ(catalog.system_tables().size(), system_tables);

  // The restored check no longer matches the generation: the trees are read.
  auto [counter, id] = register_scan_counter(*c.db.manager);
  auto txn = c.db.writer();
  ASSERT_TRUE(catalog.load(c.engine(), *txn));
  // The counter was registered after the first load, so the 1 belongs to the second load alone. A
  // 0 would mean that the load had trusted the restored check and skipped the trees.
  EXPECT_EQ(counter->value.load(), 1u);
  unregister_scan_counter(counter, id);
}

TEST(CatalogSnapshot, restore_without_change_keeps_the_generation_and_the_fast_path) {
  CatalogDb c;
  Catalog catalog;
  auto txn = c.db.writer();
  ASSERT_TRUE(catalog.load(c.engine(), *txn));
  const std::uint64_t g = catalog.generation();
  // Nothing changed between taking the snapshot and restoring it, so this restore must not raise
  // the generation. The last check then still names the current one.
  catalog.restore(catalog.snapshot());
  EXPECT_EQ(catalog.generation(), g);
  EXPECT_EQ(catalog.last_check()->catalog_generation, g);
}

TEST(CatalogSnapshot, change_tracking_comes_back_as_it_was) {
  Catalog catalog;
  catalog.note_table_write("A");
  catalog.store_insert_cache("b", 7);
  CatalogSnapshot snap = catalog.snapshot();
  // Taken while the tracking holds the write to "A" and the value 7 for "b". The snapshot covers
  // the same state, and the two are restored separately below.
  const ChangeTracking saved = catalog.save_change_tracking();
  catalog.note_table_write("later");
  catalog.note_table_write("B");  // recording a write drops the insert-cache entry
  EXPECT_FALSE(catalog.insert_cache_value("b"));
  catalog.restore(std::move(snap));
  // Noted as "A" and asked for as "a": names are matched without regard to case.
  EXPECT_TRUE(catalog.table_changed("a"));
  EXPECT_FALSE(catalog.table_changed("later"));
  EXPECT_EQ(catalog.insert_cache_value("B"), 7u);

  catalog.note_table_write("other");
  catalog.restore_change_tracking(saved);
  EXPECT_FALSE(catalog.table_changed("other"));
  EXPECT_TRUE(catalog.table_changed("a"));
}

// The state epoch moves with every change a memo of the tracking may have
// read, and stays when a note changes nothing.
TEST(CatalogSnapshot, the_state_epoch_moves_exactly_when_the_tracking_changes) {
  Catalog catalog;
  std::uint64_t epoch = catalog.state_epoch();
  // Each call also moves the remembered epoch up to the current one, so it reports only what
  // happened since the previous call. Leaving out a call would blend two steps into one answer.
  const auto moved = [&] {
    const bool differs = catalog.state_epoch() != epoch;
    epoch = catalog.state_epoch();
    return differs;
  };
  catalog.note_table_write("A");
  EXPECT_TRUE(moved());
  catalog.note_table_write("a");
  EXPECT_FALSE(moved());
  catalog.store_insert_cache("b", 7);
  EXPECT_TRUE(moved());
  catalog.note_table_write("B");  // first note of b, and its cache entry goes
  EXPECT_TRUE(moved());
  EXPECT_FALSE(catalog.insert_cache_value("b"));
  catalog.note_table_write("b");
  EXPECT_FALSE(moved());
  catalog.store_insert_cache("a", 3);
  EXPECT_TRUE(moved());
  catalog.note_table_write("A");  // noted already, but the cache entry goes
  EXPECT_TRUE(moved());
  EXPECT_FALSE(catalog.insert_cache_value("a"));
  (void)catalog.take_change_tracking();
  EXPECT_TRUE(moved());
  // Taking the tracking emptied it, so "a" counts as a first note again, although it was noted
  // earlier in the test.
  catalog.note_table_write("a");
  EXPECT_TRUE(moved());
}

TEST(CatalogSnapshot, copied_schemas_do_not_share_changes) {
  Catalog catalog;
  catalog.put_table(make_table("t", {column("a", TypeTag::Integer, 0)}, {0}));
  TableSchema copy = *catalog.lookup_table("t");
  copy.columns.push_back(column("b", TypeTag::Text, 1));
  copy.columns[0].name = "renamed";
  EXPECT_EQ(catalog.lookup_table("t")->columns.size(), 1u);
  EXPECT_EQ(catalog.lookup_table("t")->columns[0].name, "a");

  CatalogSnapshot snap = catalog.snapshot();
  // Entries are shared and immutable: a holder changes its copy by replacing it.
  auto changed = std::make_shared<TableSchema>(*snap.tables.at("t"));
  changed->columns[0].name = "changed in snapshot";
  // Only the pointer in the snapshot's map is swapped. The catalog's own map still points to the
  // old entry.
  snap.tables.at("t") = std::move(changed);
  EXPECT_EQ(catalog.lookup_table("t")->columns[0].name, "a");
}

TEST(CatalogBorrow, writing_a_field_while_it_is_read_is_an_internal_error) {
  BorrowCell<int> cell(1);
  {
    // Readers may overlap, but a writer is refused while one is alive. The inner block ends both
    // guards, which is what lets the write after it succeed.
    auto reader = cell.read();
    auto second = cell.read();
    EXPECT_EQ(*second, 1);
    bool thrown = false;
    try {
      auto writer = cell.write();
    } catch (const InternalError& e) {
      thrown = e.message.starts_with(kInternalErrorPrefix);
    }
    EXPECT_TRUE(thrown);
  }
  *cell.write() = 2;
  EXPECT_EQ(*cell.read(), 2);
}

}  // namespace
}  // namespace orvanta::sql::catalog
