// The system-table registry and the rule by which a FROM name reaches it.
#include <gtest/gtest.h>

#include "catalog_test_support.h"
#include "sql/catalog/system_tables.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"

namespace orvanta::sql::catalog {
namespace {

using test::column;
using test::make_table;

TEST(SystemTables, registry_holds_nine_tables_under_their_names_with_fixed_columns) {
  SystemTableMap registry;
  register_system_tables(registry);
  ASSERT_EQ(registry.size(), 9u);
  // The key repeats the name held by the table object; lookup uses the first and the object
  // reports the second, so they must agree.
  for (const auto& [key, entry] : registry) EXPECT_EQ(key, entry.table->name());
  const SystemTableEntry& triggers = registry.at("information_schema.triggers");
  // A fatal check, because the next line indexes into the list and needs it to be long enough.
  ASSERT_EQ(triggers.columns.size(), 17u);
  EXPECT_EQ(triggers.columns[2], "trigger_name");
  EXPECT_EQ(registry.at("pg_matviews").columns[1], "matviewname");

  // Registering again replaces the entries with new objects.
  const auto before = registry.at("pg_matviews").table;
  register_system_tables(registry);
  EXPECT_EQ(registry.size(), 9u);
  EXPECT_NE(registry.at("pg_matviews").table, before);
}

// An information_schema table is reached only by its full name, so the bare word "tables" stays
// free for users. A pg_catalog prefix is not stripped either, while timezone_names does stand for
// pg_timezone_names.
TEST(SystemTables, tables_and_views_hide_system_tables_and_zone_names_have_short_forms) {
  Catalog catalog;
  register_system_tables(catalog.system_tables());
  EXPECT_NE(resolve_relation_name("information_schema.tables", catalog), nullptr);
  EXPECT_EQ(resolve_relation_name("tables", catalog), nullptr);
  EXPECT_EQ(resolve_relation_name("pg_catalog.pg_matviews", catalog), nullptr);
  const SystemTableEntry* zones = resolve_relation_name("timezone_names", catalog);
  ASSERT_NE(zones, nullptr);
  EXPECT_EQ(zones->table->name(), "pg_timezone_names");

  // A user table of the same name wins, which resolve_relation_name reports as null. The registry
  // entry stays in place: once the table is removed, the name reaches the system table again. A
  // view hides it in the same way.
  catalog.put_table(make_table("pg_matviews", {column("a", TypeTag::Integer, 0)}, {0}));
  EXPECT_EQ(resolve_relation_name("pg_matviews", catalog), nullptr);
  ASSERT_TRUE(catalog.remove_table("pg_matviews"));
  EXPECT_NE(resolve_relation_name("pg_matviews", catalog), nullptr);
  catalog.insert_view(ViewDef{"pg_matviews", "SELECT 1", {}});
  EXPECT_EQ(resolve_relation_name("pg_matviews", catalog), nullptr);
}

TEST(SystemTables, a_set_cancel_token_is_reported_before_anything_else) {
  SystemTableMap registry;
  register_system_tables(registry);
  // Nothing is in this catalog, so a token check made only once per row would never run. The error
  // must come from a check ahead of the row loop.
  Catalog catalog;
  auto token = std::make_shared<CancelToken>();
  token->trip();
  auto r = registry.at("information_schema.tables").table->rows(catalog, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
}

TEST(SystemTables, registry_entries_survive_a_refresh_and_a_restore) {
  test::CatalogDb c;
  Catalog catalog;
  {
    // The inner scope ends this transaction before the table is added and the second writer is
    // opened.
    auto txn = c.db.writer();
    ASSERT_TRUE(catalog.load(c.engine(), *txn));
  }
  // Found without a call to register_system_tables in this test, so load() itself fills the
  // registry.
  const auto shared = catalog.system_tables().at("pg_matviews").table;
  c.put_table(make_table("t", {column("a", TypeTag::Integer, 0)}, {0}));
  auto txn = c.db.writer();
  ASSERT_TRUE(catalog.load(c.engine(), *txn));
  // One step per load: the second load makes it 2.
  EXPECT_EQ(catalog.generation(), 2u);
  EXPECT_EQ(catalog.system_tables().at("pg_matviews").table, shared);  // carried over
}

TEST(DataModifying, insert_update_delete_and_set_operations_over_them) {
  using frontend::CompoundSelect;
  using frontend::QueryBody;
  const QueryBody select{frontend::SelectStmt{}};
  const QueryBody insert{frontend::boxed(frontend::InsertStmt{})};
  const QueryBody del{frontend::boxed(frontend::DeleteStmt{})};
  // Boxes both operands into a set operation. The result is a QueryBody again, so calls can be
  // nested to any depth.
  auto compound = [](const QueryBody& l, const QueryBody& r) {
    CompoundSelect c;
    c.left = frontend::boxed(l);
    c.right = frontend::boxed(r);
    return QueryBody{std::move(c)};
  };
  EXPECT_FALSE(is_data_modifying(select));
  EXPECT_TRUE(is_data_modifying(insert));
  EXPECT_TRUE(is_data_modifying(del));
  EXPECT_FALSE(is_data_modifying(compound(select, select)));
  // The INSERT sits two levels down on the right, and in the next check the DELETE two levels down
  // on the left, so the search must descend into both operands at every level.
  EXPECT_TRUE(is_data_modifying(compound(select, compound(select, insert))));
  EXPECT_TRUE(is_data_modifying(compound(compound(del, select), select)));
}

TEST(ScopedNames, transition_table_names_resolve_through_the_transient_map) {
  Catalog catalog;
  catalog.put_table(make_table("new_rows", {column("a", TypeTag::Integer, 0)}, {0}));
  // Registered by pointer, and the lookup below returns that same address. The schema therefore
  // has to outlive its registration.
  const TableSchema transition = make_table("__trans_1", {column("t", TypeTag::Integer, 0)}, {0});
  catalog.register_transient_table("__trans_1", &transition);
  {
    ScopedTableNames outer(NameMap{{"new_rows", "__other"}});
    // The innermost scope decides: new_rows means __trans_1 here, although the outer scope maps it
    // to __other.
    ScopedTableNames inner(NameMap{{"new_rows", "__trans_1"}});
    // The mapped name is matched without regard to case, and the transient table wins over the
    // ordinary table new_rows.
    EXPECT_EQ(catalog.lookup_table("NEW_ROWS"), &transition);
  }
  // Both scopes have ended, so the name means the ordinary table again.
  EXPECT_EQ(catalog.lookup_table("new_rows")->name, "new_rows");
  catalog.unregister_transient_table("__trans_1");
  // The mapping exists but its target was just unregistered, so the lookup must fall back and not
  // return null.
  ScopedTableNames scope(NameMap{{"new_rows", "__trans_1"}});
  EXPECT_EQ(catalog.lookup_table("new_rows")->name, "new_rows");  // no hit: the plain name
}

}  // namespace
}  // namespace orvanta::sql::catalog
