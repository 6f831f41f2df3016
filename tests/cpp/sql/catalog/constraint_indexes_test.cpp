// The constraint-index pass at the end of a write-side catalog load: which
// indexes it creates and names, how it fills them, and that a failure leaves
// both the transaction and the catalog as they were.
#include <gtest/gtest.h>

#include "catalog_test_support.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_row.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {
namespace {

using test::column;
using test::make_table;

// "A" and "a" are different keys in the table's tree but equal under NOCASE. The tree alone cannot
// enforce uniqueness here, which is why such a key needs an equality index.
TableSchema nocase_keyed(std::string name) {
  TableColumn k = column("k", TypeTag::Text, 0, false);
  k.collation = Collation::NoCase;
  return make_table(std::move(name), {k, column("v", TypeTag::Integer, 1)}, {0});
}

// Child columns are given by position, referred columns by name.
ForeignKeyDef fk(std::optional<std::string> name, std::vector<std::uint16_t> cols, std::string table,
                 std::vector<std::string> referred) {
  ForeignKeyDef f;
  f.name = std::move(name);
  f.columns = std::move(cols);
  f.foreign_table = std::move(table);
  f.referred_columns = std::move(referred);
  return f;
}

// store() writes schema rows and data straight into the trees without running the pass, so a test
// can set up a state that lacks its indexes. load() then runs the pass, and the other helpers look
// at the catalog and the trees afterwards.
struct PassDb {
  test::CatalogDb c;
  Catalog catalog;

  // Stores the schema row and the table's tree with the given key values.
  void store(const TableSchema& t, const std::vector<Value>& keys = {}) {
    auto txn = c.db.writer();
    auto created = txn->create_table(kSchemaTree);
    ASSERT_TRUE(created || created.error().is<StorageError::TableAlreadyExists>());
    ASSERT_TRUE(write_schema_row(*txn, t));
    ASSERT_TRUE(txn->create_table(t.name));
    // Indexes already in the schema get a tree too, but it stays empty: the loop below fills only
    // the table's own tree.
    for (const IndexSchema& ix : t.indexes) ASSERT_TRUE(txn->create_table(index_tree_name(t.name, ix.name)));
    for (const Value& k : keys) {
      std::vector<Value> row(t.columns.size());
      // Only the first key column gets a value and the others keep a default Value, so this suits
      // tables with a single-column key.
      row[t.primary_key_positions()[0]] = k;
      Bytes value;
      ASSERT_TRUE(encode_table_row(t, row, value));
      ASSERT_TRUE(txn->table_insert(t.name, *encode_key_values(std::span<const Value>(&k, 1)), value));
    }
    test::commit_ok(std::move(txn));
  }
  // Loads in a write transaction and commits when the load succeeded.
  Result<std::optional<CatalogSnapshot>, SqlError> load() {
    // When the load fails, the transaction is dropped uncommitted, and whatever the pass had
    // written goes with it.
    auto txn = c.db.writer();
    auto loaded = catalog.load(c.engine(), *txn);
    if (loaded) test::commit_ok(std::move(txn));
    return loaded;
  }
  // Counts the entries of a tree. A scan that fails, as for a tree that does not exist, gives the
  // largest size_t value, which keeps it apart from an empty tree's 0.
  std::size_t entries(std::string_view tree) {
    auto txn = c.db.writer();
    std::size_t n = 0;
    auto scanned = scan_named_tree(*txn, tree, [&](EntryBytes, EntryBytes) -> Result<void, SqlError> {
      ++n;
      return {};
    });
    return scanned ? n : static_cast<std::size_t>(-1);
  }
  // The table must be in the catalog, since the lookup is not checked. Names come in the order the
  // schema holds them.
  std::vector<std::string> index_names(std::string_view table) {
    std::vector<std::string> out;
    for (const IndexSchema& ix : catalog.lookup_table(table)->indexes) out.push_back(ix.name);
    return out;
  }
};

TEST(ConstraintIndexes, nocase_primary_key_gets_a_filled_equality_index) {
  PassDb d;
  d.store(nocase_keyed("t"), {Value::text("A"), Value::text("b")});
  auto loaded = d.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());  // the snapshot from before the pass
  // The entry in the snapshot predates the new index and stays without it, while the catalog now
  // holds a replacement.
  EXPECT_TRUE(loaded->value().tables.at("t")->indexes.empty());
  EXPECT_EQ(d.index_names("t"), std::vector<std::string>{"__pk_t"});
  const IndexSchema& ix = d.catalog.lookup_table("t")->indexes[0];
  EXPECT_TRUE(is_pk_equality_index(*d.catalog.lookup_table("t"), ix));
  EXPECT_EQ(ix.columns[0].column()->collation, Collation::NoCase);
  // The tree name joins "__idx_", the table, "_" and the index name "__pk_t", hence the run of
  // underscores. One entry per stored row shows that the index was filled and not just declared.
  EXPECT_EQ(d.entries("__idx_t___pk_t"), 2u);
  EXPECT_FALSE(d.catalog.pk_equality_pending());
  // Stored: a fresh session sees the index; nothing is pending any more.
  auto fresh = d.c.load_read();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->lookup_table("t")->indexes.size(), 1u);
  auto again = d.load();
  ASSERT_TRUE(again);
  // With the index stored by the first load, the pass has nothing to do and hands back no
  // snapshot.
  EXPECT_FALSE(again->has_value());
}

TEST(ConstraintIndexes, duplicates_under_the_collation_undo_the_pass) {
  PassDb d;
  // Both rows fit in the table, since their keys differ in bytes. The clash appears only when the
  // index is filled under NOCASE.
  d.store(nocase_keyed("t"), {Value::text("A"), Value::text("a")});
  auto loaded = d.load();
  ASSERT_FALSE(loaded);
  // The message speaks of the primary key, not of the generated index name, which the user never
  // chose.
  EXPECT_EQ(loaded.error().message(), "unique constraint violated on index 'primary key of 't' under its declared collation'");
  // The table itself is still in the catalog after the failed load. Only the index is missing, so
  // the key stays pending and a later load would try again.
  EXPECT_TRUE(d.catalog.lookup_table("t")->indexes.empty());
  EXPECT_EQ(d.catalog.pk_equality_pending(), std::optional<std::string>("t"));
  EXPECT_EQ(d.entries("__idx_t___pk_t"), static_cast<std::size_t>(-1));
}

TEST(ConstraintIndexes, taken_names_get_a_counter) {
  PassDb d;
  // The names are taken by indexes of another table, so the search for a free one spans the whole
  // catalog: "__pk_t" and "__pk_t_1" are in use, which leaves "__pk_t_2".
  TableSchema other = make_table("o", {column("id", TypeTag::Integer, 0, false), column("x", TypeTag::Integer, 1)}, {0});
  other.indexes.push_back(build_index_column_entries("__pk_t", {1}, {}, false));
  other.indexes.push_back(build_index_column_entries("__pk_t_1", {1}, {}, false));
  d.store(other);
  // NOCASE text is not the only case: an interval key compared by length needs the index too, and
  // the index takes over the collation.
  TableColumn k = column("k", TypeTag::Interval, 0, false);
  k.collation = Collation::IntervalLength;
  d.store(make_table("t", {k}, {0}));
  ASSERT_TRUE(d.load());
  EXPECT_EQ(d.index_names("t"), std::vector<std::string>{"__pk_t_2"});
  EXPECT_EQ(d.catalog.lookup_table("t")->indexes[0].columns[0].column()->collation, Collation::IntervalLength);
}

TEST(ConstraintIndexes, foreign_keys_get_child_side_indexes_named_by_name_or_position) {
  PassDb d;
  d.store(make_table("p", {column("id", TypeTag::Integer, 0, false)}, {0}));
  TableSchema c = make_table("c", {column("id", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1),
                                   column("b", TypeTag::Integer, 2)},
                             {0});
  // The first key is named after its constraint. The second has no name and uses its place in this
  // list, 1, not its column position, 2. The third also covers column 1, so the first key's index
  // serves it, and "ID" matches "id" regardless of case.
  c.foreign_keys = {fk("fk1", {1}, "p", {"id"}), fk(std::nullopt, {2}, "p", {"id"}),
                    fk(std::nullopt, {1}, "p", {"ID"})};  // same columns as the first: no second index
  d.store(c, {Value::integer(1)});
  ASSERT_TRUE(d.load());
  EXPECT_EQ(d.index_names("c"), (std::vector<std::string>{"__fk_c_fk1", "__fk_c_1"}));
  // The row left its foreign key columns at a default Value and still has an entry in the index.
  EXPECT_EQ(d.entries("__idx_c___fk_c_fk1"), 1u);
  EXPECT_FALSE(d.catalog.fk_equality_pending());
}

TEST(ConstraintIndexes, broken_foreign_keys_fail_the_load) {
  struct Case {
    ForeignKeyDef key;
    const char* error;
  };
  // The cases fail at different checks: too many referred columns, none at all, an unknown column,
  // and a column that exists but is not unique.
  const Case cases[] = {
      {fk(std::nullopt, {1}, "p", {"id", "id"}), "FOREIGN KEY constraint violated: foreign key column count mismatch"},
      {fk(std::nullopt, {1}, "p", {}), "FOREIGN KEY constraint violated: foreign key column count mismatch"},
      {fk(std::nullopt, {1}, "p", {"nope"}), "column 'nope' not found"},
      {fk(std::nullopt, {1}, "p", {"v"}),
       "FOREIGN KEY constraint violated: no compatible unique index backs the referenced columns in 'p'"},
  };
  for (const Case& k : cases) {
    // A fresh database for each case, since a broken table that is already stored would make the
    // next load fail for the wrong reason.
    PassDb d;
    d.store(make_table("p", {column("id", TypeTag::Integer, 0, false), column("v", TypeTag::Integer, 1)}, {0}));
    TableSchema c = make_table("c", {column("id", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1)}, {0});
    c.foreign_keys = {k.key};
    d.store(c);
    auto loaded = d.load();
    ASSERT_FALSE(loaded) << k.error;
    EXPECT_EQ(loaded.error().message(), k.error);
    EXPECT_TRUE(d.catalog.lookup_table("c")->indexes.empty());
  }
}

// A key whose table is gone (a TEMP table's, from before such keys were
// refused) has nothing to index: the load goes on without it.
TEST(ConstraintIndexes, a_key_whose_table_is_gone_does_not_fail_the_load) {
  PassDb d;
  TableSchema c = make_table("c", {column("id", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1)}, {0});
  // A missing table is skipped, unlike a missing column in a table that exists, which fails the
  // load in the test above.
  c.foreign_keys = {fk(std::nullopt, {1}, "gone", {"id"})};
  d.store(c);
  ASSERT_TRUE(d.load());
  EXPECT_TRUE(d.catalog.lookup_table("c")->indexes.empty());
}

TEST(ConstraintIndexes, self_reference_resolves_against_the_table_itself) {
  PassDb d;
  TableSchema t = make_table("t", {column("id", TypeTag::Integer, 0, false), column("up", TypeTag::Integer, 1)}, {0});
  // The primary key on "id" backs the reference, so the pass only adds the child-side index on
  // "up". The key is unnamed and first in the list, which gives the suffix 0.
  t.foreign_keys = {fk(std::nullopt, {1}, "t", {"id"})};
  d.store(t);
  ASSERT_TRUE(d.load());
  EXPECT_EQ(d.index_names("t"), std::vector<std::string>{"__fk_t_0"});
}

}  // namespace
}  // namespace orvanta::sql::catalog
