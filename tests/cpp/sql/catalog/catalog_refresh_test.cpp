// The catalog's refresh against write and read transactions: what a full load
// builds, when the fast paths skip reading the catalog trees, and that a
// failed load leaves the catalog as it was.
#include <gtest/gtest.h>

#include "catalog_test_support.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/stored_expr.h"
#include "txn/scan_counter.h"

namespace orvanta::sql::catalog {
namespace {

using test::CatalogDb;
using test::column;
using test::commit_ok;
using test::make_table;

// Both the table and its first column have mixed-case names, so tests can tell the stored spelling
// from the lower-cased lookup key.
TableSchema foo_table() {
  return make_table("Foo", {column("Id", TypeTag::Integer, 0, false), column("name", TypeTag::Text, 1)},
                    {0});
}

TEST(CatalogNames, table_created_as_foo_is_found_in_any_case_and_keyed_lower_case) {
  CatalogDb c;
  c.put_table(foo_table());
  // The "_schema" row sits under the lower-cased name.
  auto txn = c.db.manager->begin_read();
  auto row = txn->table_get(kSchemaTree, test::bytes_of("foo"));
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // the row exists.
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE(*txn->table_get(kSchemaTree, test::bytes_of("Foo")));

  auto catalog = Catalog::load_read(c.registry, *txn);
  ASSERT_TRUE(catalog) << catalog.error().message();
  for (const char* name : {"foo", "FOO", "fOo", "Foo"}) {
    const TableSchema* t = catalog->lookup_table(name);
    ASSERT_NE(t, nullptr) << name;
    // Lookup ignores case but returns the schema with the name as it was created.
    EXPECT_EQ(t->name, "Foo");
  }
  // Only case is folded. A trailing space stays part of the name, so nothing is found.
  EXPECT_EQ(catalog->lookup_table("foo "), nullptr);
  EXPECT_EQ(catalog->tables().count("foo"), 1u);
}

TEST(CatalogNames, temp_alias_then_materialized_view_shadow_a_table) {
  Catalog catalog;
  // The three tables are put straight into a catalog with no database behind it. Their names
  // differ, so the name of the schema that a lookup returns tells which layer answered.
  catalog.put_table(make_table("t", {column("a", TypeTag::Integer, 0)}, {0}));
  catalog.put_table(make_table("__temp_1_t", {column("b", TypeTag::Integer, 0)}, {0}));
  catalog.put_table(make_table("mv_rows", {column("c", TypeTag::Integer, 0)}, {0}));

  const std::uint64_t before = catalog.generation();
  catalog.insert_temp_alias("T", "__temp_1_t");
  // Adding an alias counts as a catalog change and raises the generation by exactly one.
  EXPECT_EQ(catalog.generation(), before + 1);
  EXPECT_EQ(catalog.lookup_table("t")->name, "__temp_1_t");
  EXPECT_EQ(catalog.resolve_temp_name("T"), "__temp_1_t");
  // A name without an alias comes back unchanged, so callers can pass any table name through.
  EXPECT_EQ(catalog.resolve_temp_name("other"), "other");

  // The view "T" has "mv_rows" as its backing table, and lookup returns that table's schema, ahead
  // of the alias set above.
  catalog.insert_matview(MatviewDef{"T", "SELECT 1", "mv_rows", true, 0});
  EXPECT_EQ(catalog.lookup_table("t")->name, "mv_rows");

  // A trigger's transition-table name shadows all three.
  catalog.put_table(make_table("__trans_new", {column("n", TypeTag::Integer, 0)}, {0}));
  {
    // The scope is not given the catalog, yet it changes what lookup returns until the block ends.
    // The check after the block shows that the earlier order is back.
    ScopedTableNames scope(NameMap{{"t", "__trans_new"}});
    EXPECT_EQ(catalog.lookup_table("T")->name, "__trans_new");
  }
  EXPECT_EQ(catalog.lookup_table("T")->name, "mv_rows");

  // Dropping the TEMP table's internal table: the alias no longer resolves.
  Catalog plain;
  plain.put_table(make_table("t", {column("a", TypeTag::Integer, 0)}, {0}));
  plain.put_table(make_table("__temp_1_t", {column("b", TypeTag::Integer, 0)}, {0}));
  plain.insert_temp_alias("t", "__temp_1_t");
  EXPECT_EQ(plain.lookup_table("t")->name, "__temp_1_t");
  EXPECT_TRUE(plain.remove_table("__temp_1_t"));
  // Table "t" is still in this catalog, but the alias left behind hides it. Lookup does not fall
  // back to the plain table when an alias has lost its target.
  EXPECT_EQ(plain.lookup_table("t"), nullptr);
}

TEST(CatalogRefresh, database_without_catalog_trees_loads_empty) {
  CatalogDb c;
  auto read = c.load_read();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->tables().empty());
  EXPECT_TRUE(read->views().empty());
  EXPECT_TRUE(read->table_triggers().empty());
  EXPECT_TRUE(read->materialized_views().empty());
  EXPECT_FALSE(read->legacy_reason());
  EXPECT_FALSE(read->pk_equality_pending());
  // A catalog built by load_read from an empty database has generation 0, whereas load on an
  // existing catalog object, further down, counts as a change and gives 1.
  EXPECT_EQ(read->generation(), 0u);
  ASSERT_TRUE(read->last_check());
  // The check is recorded even though there was nothing to read; an empty stamp stands for a tree
  // that does not exist.
  for (const auto& stamp : read->last_check()->tree_stamps) EXPECT_FALSE(stamp);
  // The system tables do not come from the catalog trees, so all nine are there in an empty
  // database, by either way of loading.
  EXPECT_EQ(read->system_tables().size(), 9u);

  Catalog catalog;
  auto txn = c.db.writer();
  auto loaded = catalog.load(c.engine(), *txn);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(catalog.tables().empty());
  EXPECT_EQ(catalog.generation(), 1u);
  EXPECT_EQ(catalog.system_tables().size(), 9u);
}

// Entries of catalog trees visited by this thread's scans.
struct EntryCount {
  std::pair<ScanCounterRef, std::uint64_t> reg;
  // The counter is registered for this object's lifetime, and the destructor hands back the same
  // pair. Tests create it after their setup writes, so that only the refreshes are counted.
  explicit EntryCount(TxnManager& m) : reg(register_scan_counter(m)) {}
  ~EntryCount() { unregister_scan_counter(reg.first, reg.second); }
  // Reading also resets the counter to zero, so each call gives the entries visited since the
  // previous call.
  std::uint64_t take() { return reg.first->value.exchange(0); }
};

TEST(CatalogRefresh, second_refresh_without_commit_reads_nothing) {
  CatalogDb c;
  c.put_table(foo_table());
  c.put_rows(kViewsTree, {{"v", *encode_view_def(ViewDef{"v", "SELECT 1", {}})}});
  EntryCount entries(*c.db.manager);

  Catalog catalog;
  {
    auto txn = c.db.writer();
    ASSERT_TRUE(catalog.load(c.engine(), *txn));
    EXPECT_EQ(entries.take(), 2u);  // one "_schema" row, one "_views" row
    EXPECT_EQ(catalog.generation(), 1u);
    // A second load in the same transaction finds the catalog current: it visits no entries and
    // leaves the generation at 1.
    ASSERT_TRUE(catalog.load(c.engine(), *txn));
    EXPECT_EQ(entries.take(), 0u);
    EXPECT_EQ(catalog.generation(), 1u);
  }
  // Read transactions take the same fast path once the catalog is current.
  auto read = c.db.manager->begin_read();
  // The catalog was loaded through a write transaction, and nothing has been committed since, so a
  // read transaction can use it as it is.
  ASSERT_TRUE(catalog.begin_sql_txn(c.engine(), *read));
  ASSERT_TRUE(catalog.begin_sql_txn(c.engine(), *read));
  EXPECT_EQ(entries.take(), 0u);
  EXPECT_EQ(catalog.generation(), 1u);
  ASSERT_NE(catalog.lookup_table("foo"), nullptr);
  ASSERT_NE(catalog.lookup_view("v"), nullptr);
}

TEST(CatalogRefresh, commit_that_leaves_catalog_trees_alone_keeps_the_catalog) {
  CatalogDb c;
  c.put_table(foo_table());
  Catalog catalog;
  {
    auto txn = c.db.writer();
    ASSERT_TRUE(catalog.load(c.engine(), *txn));
  }
  {
    auto txn = c.db.writer();
    // This creates the table's own data tree. The commit therefore moves the manager's generation
    // on, but the catalog trees stay as they were.
    ASSERT_TRUE(txn->create_table("foo"));
    ASSERT_TRUE(txn->table_insert("foo", test::bytes_of("k"), test::bytes_of("v")));
    commit_ok(std::move(txn));
  }
  EntryCount entries(*c.db.manager);
  auto txn = c.db.writer();
  ASSERT_TRUE(catalog.load(c.engine(), *txn));
  EXPECT_EQ(entries.take(), 0u);
  EXPECT_EQ(catalog.generation(), 1u);
  // The catalog was kept, but its last check moved on to the newest commit. Unchanged trees are
  // enough to confirm a catalog; the commit generation need not match.
  EXPECT_EQ(catalog.last_check()->commit_generation, c.db.manager->generation());
}

TEST(CatalogRefresh, commit_that_changes_a_catalog_tree_reloads_with_generation_plus_one) {
  CatalogDb c;
  c.put_table(foo_table());
  Catalog catalog;
  auto read = c.db.manager->begin_read();
  ASSERT_TRUE(catalog.begin_sql_txn(c.engine(), *read));
  read.reset();
  EXPECT_EQ(catalog.generation(), 1u);
  // This mark is held in the catalog object and not in the trees, so the reload below has to carry
  // it over.
  catalog.note_table_write("Foo");
  catalog.put_table(make_table("__temp_9_x", {column("a", TypeTag::Integer, 0)}, {0}));
  catalog.insert_temp_alias("x", "__temp_9_x");  // its table is not in the trees

  c.put_table(make_table("bar", {column("a", TypeTag::Integer, 0)}, {0}));
  // The generation is taken after the in-memory edits, since adding an alias raises it too. The
  // difference of one then belongs to the reload alone.
  const std::uint64_t before = catalog.generation();
  auto txn = c.db.writer();
  ASSERT_TRUE(catalog.load(c.engine(), *txn));
  EXPECT_EQ(catalog.generation(), before + 1);
  EXPECT_NE(catalog.lookup_table("bar"), nullptr);
  // The write was noted as "Foo" and is found as "foo", so change tracking ignores case as well.
  EXPECT_TRUE(catalog.table_changed("foo"));    // change tracking carried over
  EXPECT_TRUE(catalog.temp_aliases().empty());  // the alias's table is gone
}

TEST(CatalogRefresh, failed_trigger_row_leaves_the_old_catalog_in_place) {
  CatalogDb c;
  c.put_table(foo_table());
  Catalog catalog;
  {
    auto txn = c.db.writer();
    ASSERT_TRUE(catalog.load(c.engine(), *txn));
  }
  TriggerDef trig;
  trig.name = "trg";
  trig.table_name = "foo";
  trig.body_sql = "SELECT 1";
  Bytes bad = *encode_trigger_def(trig);
  bad[1 + 2 + 3] = 3;  // timing byte after version and the short text "trg"
  // The row's key is valid and only its content is bad, so the load fails while decoding, after it
  // has begun to read the trees.
  c.put_rows(kTriggersTree, {{"trg", bad}});
  // A valid new table is committed as well. If a failed load kept part of what it read, "bar"
  // would be found at the end of the test.
  c.put_table(make_table("bar", {column("a", TypeTag::Integer, 0)}, {0}));

  const std::uint64_t before = catalog.generation();
  const auto check = catalog.last_check();
  auto txn = c.db.writer();
  auto r = catalog.load(c.engine(), *txn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: invalid trigger timing tag");
  EXPECT_EQ(catalog.generation(), before);
  // The old check has to stay with the old content. If it moved on, a later refresh could take the
  // outdated catalog for current.
  EXPECT_EQ(catalog.last_check(), check);
  EXPECT_EQ(catalog.lookup_table("bar"), nullptr);
  EXPECT_NE(catalog.lookup_table("foo"), nullptr);
}

TEST(CatalogRefresh, triggers_are_listed_per_lower_cased_table_in_name_order) {
  CatalogDb c;
  std::vector<std::pair<std::string, Bytes>> rows;
  // 21 triggers on one table (the general sort) and two on another whose
  // table names differ only in case (insertion sort).
  for (int i = 20; i >= 0; --i) {
    TriggerDef t;
    t.name = "t" + std::to_string(i);
    t.table_name = "big";
    rows.emplace_back(t.name, *encode_trigger_def(t));
  }
  for (const auto& [name, table] : {std::pair{"ab", "Small"}, std::pair{"a", "SMALL"}}) {
    TriggerDef t;
    t.name = name;
    t.table_name = table;
    // The row key differs from the trigger's name, so the expected order below is that of the
    // names inside the definitions.
    rows.emplace_back(std::string("z") + name, *encode_trigger_def(t));
  }
  c.put_rows(kTriggersTree, rows);
  auto catalog = c.load_read();
  ASSERT_TRUE(catalog) << catalog.error().message();
  // "Small" and "SMALL" end up in one list under the lower-cased name; at() would throw if that
  // key were missing.
  const auto& small = catalog->table_triggers().at("small");
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0].name, "a");
  EXPECT_EQ(small[1].name, "ab");
  const auto& big = catalog->table_triggers().at("big");
  ASSERT_EQ(big.size(), 21u);
  // The strict comparison also rules out a trigger listed twice.
  for (std::size_t i = 1; i < big.size(); ++i) EXPECT_LT(big[i - 1].name, big[i].name);
  EXPECT_EQ(big[0].name, "t0");
  EXPECT_EQ(big[1].name, "t1");
  // Names are ordered as strings and not by number, so "t10" comes before "t2".
  EXPECT_EQ(big[2].name, "t10");
}

TEST(CatalogRefresh, view_names_keep_their_case_and_matview_names_are_lowered) {
  CatalogDb c;
  // The row key is lower case while the definition says "MyView". The checks below find the view
  // only under the name in the definition.
  c.put_rows(kViewsTree, {{"myview", *encode_view_def(ViewDef{"MyView", "SELECT 1", {"a"}})}});
  c.put_rows(kMatviewsTree,
             {{"mymv", *encode_matview_def(MatviewDef{"MyMv", "SELECT 2", "mymv_rows", true, 7})}});
  auto catalog = c.load_read();
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->views().count("MyView"), 1u);
  EXPECT_NE(catalog->lookup_view("MyView"), nullptr);
  // Unlike table lookup, view lookup is case-sensitive.
  EXPECT_EQ(catalog->lookup_view("myview"), nullptr);
  EXPECT_EQ(catalog->materialized_views().count("mymv"), 1u);
}

TEST(CatalogRefresh, transaction_of_another_manager_is_refused) {
  CatalogDb c;
  CatalogDb other;
  Catalog catalog;
  auto txn = other.db.writer();
  // The engine belongs to one database and the transaction to the other. Without this check the
  // catalog would be filled from a database that the engine does not serve.
  auto r = catalog.load(c.engine(), *txn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: transaction belongs to a different database manager");
  auto read = other.db.manager->begin_read();
  auto rr = catalog.begin_sql_txn(c.engine(), *read);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().message(), "invalid value: transaction belongs to a different database manager");
  // Neither refused call leaves a trace: the catalog still records no database as its source.
  EXPECT_FALSE(catalog.loaded_from());
}

TEST(CatalogRefresh, primary_key_needing_an_equality_index_is_reported) {
  TableColumn key = column("k", TypeTag::Text, 0, false);
  key.collation = Collation::NoCase;
  // The key column compares without case and the table has no index at all, so equality on the key
  // has no index to use.
  EXPECT_TRUE(lacks_equality_index(make_table("t", {key}, {0})));

  for (Collation c : {Collation::NoCase, Collation::Binary}) {
    IndexSchema ix;
    ix.name = "k_eq";
    ix.unique = true;
    ix.columns.push_back({IndexKey::Column{0, c}});
    auto s = TableSchema::create("t", {key}, {0}, {ix}, {}, {}, {});
    // A unique index on the key column helps only if it has the column's own collation. The NoCase
    // index meets the need; the Binary one would treat "A" and "a" as different keys.
    EXPECT_EQ(lacks_equality_index(*s), c != Collation::NoCase);
  }
}

TEST(CatalogRefresh, stored_volatile_expressions_put_the_catalog_into_legacy_recovery) {
  TableColumn d = column("d", TypeTag::Real, 1);
  d.default_sql = "random()";  // DEFAULTs may call volatile functions
  // The walker reports lowered names, which are upper case.
  TableColumn g = column("g", TypeTag::Real, 2);
  g.generated_sql = "random() + 1";
  g.generated_kind = GeneratedKind::Stored;
  Catalog catalog;
  catalog.put_table(make_table("ok", {column("a", TypeTag::Integer, 0), d}, {0}));
  // The table has a volatile DEFAULT and nothing else of note, which is not a reason for legacy
  // recovery.
  EXPECT_FALSE(catalog.legacy_reason());
  catalog.put_table(make_table("Gen", {column("a", TypeTag::Integer, 0), d, g}, {0}));
  // The same DEFAULT column is present again, but the reason names only the stored generated
  // column, with the table's name in its created spelling.
  EXPECT_EQ(catalog.legacy_reason(), "generated column \"Gen.g\" calls volatile function RANDOM()");
  ASSERT_TRUE(catalog.remove_table("gen"));
  // The reason follows the tables now in the catalog: once the offending table is removed, it is
  // gone.
  EXPECT_FALSE(catalog.legacy_reason());

  IndexSchema by_expr;
  by_expr.name = "ix";
  by_expr.columns.push_back({IndexKey::Expression{*parse_stored_expr("now()"), "now()"}});
  IndexSchema partial;
  partial.name = "px";
  // The key is a plain column, so the predicate is the only part of this index that can give a
  // reason.
  partial.columns.push_back({IndexKey::Column{0, Collation::Binary}});
  partial.predicate_sql = "a > RANDOM()";
  partial.predicate_expr = *parse_stored_expr(*partial.predicate_sql);
  const struct {
    IndexSchema index;
    const char* reason;
  } cases[] = {
      {by_expr, "expression key of index \"ix\" on table \"t\" calls volatile function NOW()"},
      {partial, "predicate of partial index \"px\" on table \"t\" calls volatile function RANDOM()"},
  };
  for (const auto& c : cases) {
    auto s = TableSchema::create("t", {column("a", TypeTag::Integer, 0)}, {}, {c.index}, {}, {}, {});
    // Each case gets a new catalog, so the reason can come only from that case's index.
    Catalog with_index;
    with_index.put_table(std::move(*s));
    EXPECT_EQ(with_index.legacy_reason(), c.reason);
  }
}

}  // namespace
}  // namespace orvanta::sql::catalog
