// FROM sources: the names that qualify each FROM table, the loading of the
// FROM tables of a join, output collations in a WITH scope, and system
// relations read through the SELECT executor.
#include <gtest/gtest.h>

#include "select_executor_test_util.h"
#include "sql/catalog/system_tables.h"
#include "sql/select/from_source.h"

namespace orvanta::sql::select {
namespace {

using exec_test::ExecDb;
using exec_test::lines;
using exec_test::make_table;
using exec_test::parse_query;
using plan::test::I;
using plan::test::T;

// FROM handling is followed from names to data: which names may qualify each source, where its
// columns start in the joined row, and where its rows are loaded from. The first tests use
// hand-made schemas and a reader callback that records each request, so the lookup order can be
// checked without a database. The last test uses an ExecDb with registered system tables and reads
// them through SELECT and through a transaction. This helper keeps just the name lists, so that
// one comparison covers all sources.
std::vector<std::vector<std::string>> names_of(const std::vector<FromSource>& sources) {
  std::vector<std::vector<std::string>> out;
  for (const FromSource& s : sources) out.push_back(s.names);
  return out;
}

TEST(FromSources, table_names_qualify_only_where_unambiguous) {
  const TableSchema orders = make_table("orders", {{"id", I}, {"Note", T, Collation::NoCase}}, {0});
  const TableSchema items = make_table("items", {{"id", I}}, {0});
  struct Case {
    const char* what;
    std::vector<FromItemDescription> items;
    std::vector<std::vector<std::string>> names;
  };
  // A source gets its alias, and its table name as well unless that name would be ambiguous. In
  // the self join u does not also answer to t, because t is the first source. In the last case the
  // table b aliased as a loses the name b, which is the second source's alias. An alias that
  // differs from the table name only in case is listed once.
  const std::vector<Case> cases = {
      {"aliases", {{"o", "orders", orders.columns}, {"i", "items", items.columns}}, {{"o", "orders"}, {"i", "items"}}},
      {"self join", {{"t", "t", items.columns}, {"u", "t", items.columns}}, {{"t"}, {"u"}}},
      {"alias equal to the name", {{"t", "T", items.columns}}, {{"t"}}},
      {"name used as another alias", {{"a", "b", items.columns}, {"b", "c", items.columns}}, {{"a"}, {"b", "c"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(names_of(build_source_names(c.items)), c.names) << c.what;

  const std::vector<FromSource> s = build_source_names(cases[0].items);
  EXPECT_EQ(s[0].first_column, 0u);
  // Offsets count columns of the joined row: orders has two columns, 0 and 1, so items starts at
  // 2.
  EXPECT_EQ(s[1].first_column, 2u);
  ASSERT_EQ(s[0].columns.size(), 2u);
  // The column declared as Note comes out in lower case, and its collation is carried over.
  EXPECT_EQ(s[0].columns[1].name, "note");
  EXPECT_EQ(s[0].columns[1].collation, Collation::NoCase);
}

TEST(FromSources, join_sources_take_table_names_from_the_select) {
  const TableSchema t = make_table("t", {{"a", I}, {"b", I}}, {0});
  const frontend::SelectQuery q = parse_query("SELECT 1 FROM t JOIN t AS u ON t.a = u.a");
  const auto* select = q.body.as_select();
  ASSERT_NE(select, nullptr);
  // The pairs carry the name each source goes by, not the table behind it. That u is the table t
  // can be learned only from the select, which is why it is passed along. The schema is held by
  // pointer, so t must outlive the list.
  const std::vector<std::pair<std::string, const TableSchema*>> tables = {{"t", &t}, {"u", &t}};
  const std::vector<FromSource> s = join_from_sources(*select, tables);
  EXPECT_EQ(names_of(s), (std::vector<std::vector<std::string>>{{"t"}, {"u"}}));
  EXPECT_EQ(s[1].first_column, 2u);
  // Fewer schemas than FROM items: only those given.
  EXPECT_EQ(join_from_sources(*select, std::span(tables).first(1)).size(), 1u);
}

TEST(FromSources, load_reads_ctes_before_the_reader_and_stops_at_the_first_error) {
  auto cte = std::make_shared<NamedRelation>();
  cte->columns = {"x"};
  cte->rows = {Row{Value::integer(7)}};
  const CteMap ctes = {{"items", cte}};
  // Every name the reader is asked for is recorded, which shows that a source found among the CTEs
  // never reaches it.
  std::vector<std::string> asked;
  // The reader knows any table except "missing" and gives each one a single row, so a failure can
  // come only from that name.
  const RelationReader reader = [&](std::string_view name) -> Result<ScannedRelation, SqlError> {
    asked.emplace_back(name);
    if (name == "missing") return std::unexpected(SqlError::TableNotFound{std::string(name)});
    return ScannedRelation{make_table(std::string(name), {{"id", I}}, {0}), {Row{Value::integer(1)}}};
  };
  // ITEMS matches the CTE key items regardless of case, so only orders, in lower case, is
  // requested from the reader.
  const frontend::SelectQuery q = parse_query("SELECT 1 FROM Orders o JOIN ITEMS ON true");
  auto loaded = load_from_sources(*q.body.as_select(), ctes, reader, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(asked, std::vector<std::string>{"orders"});
  ASSERT_EQ(loaded->names.size(), 2u);
  // The first half is the lower-case name the source goes by, its alias if there is one; the
  // second is the table name as written in the statement.
  EXPECT_EQ(loaded->names[0], (std::pair<std::string, std::string>{"o", "Orders"}));
  EXPECT_EQ(loaded->names[1], (std::pair<std::string, std::string>{"items", "ITEMS"}));
  EXPECT_EQ(loaded->schemas[1].columns.at(0).name, "x");
  // The value 7 comes from the CTE; the reader would have supplied 1.
  EXPECT_EQ(loaded->rows[1].at(0).at(0).as_integer(), 7);

  const frontend::SelectQuery bad = parse_query("SELECT 1 FROM t JOIN missing ON true");
  auto failed = load_from_sources(*bad.body.as_select(), ctes, reader, nullptr);
  ASSERT_FALSE(failed);
  // The reader's error must arrive with its own type, not wrapped in a general one.
  EXPECT_TRUE(failed.error().is<SqlError::TableNotFound>());
}

TEST(FromSources, output_collations_fall_back_to_binary) {
  catalog::Catalog c;
  c.put_table(make_table("t", {{"a", I}, {"b", T, Collation::NoCase}}, {0}));
  EXPECT_EQ(query_output_collations_scoped(c, {}, parse_query("SELECT a, b FROM t"), 2),
            (std::vector<Collation>{Collation::Binary, Collation::NoCase}));
  // The expected width of 3 does not match the two output columns, so the collations found are
  // dropped and all three entries are BINARY.
  EXPECT_EQ(query_output_collations_scoped(c, {}, parse_query("SELECT a, b FROM t"), 3),
            std::vector<Collation>(3, Collation::Binary));
  // An unknown table is no error here; the answer is BINARY for the requested width.
  EXPECT_EQ(query_output_collations_scoped(c, {}, parse_query("SELECT z FROM nowhere"), 1),
            std::vector<Collation>(1, Collation::Binary));
}

TEST(FromSources, names_and_ignore_case_lookups) {
  EXPECT_EQ(table_ref_lower_name("Orders", std::nullopt), "orders");
  // The two helpers treat an alias differently: table_ref_lower_name folds it to "o", while
  // OwnedName keeps "O" as written and folds only a bare table name.
  EXPECT_EQ(table_ref_lower_name("Orders", std::string("O")), "o");
  EXPECT_EQ(OwnedName::from(std::string("O"), "Orders").text, "O");
  EXPECT_EQ(OwnedName::from(std::nullopt, "Orders").text, "orders");
  const catalog::NameMap names = {{"Alpha", "x"}};
  EXPECT_TRUE(contains_ignore_case(names, "ALPHA"));
  // Only whole names match; a prefix such as "alph" does not.
  EXPECT_FALSE(contains_ignore_case(names, "alph"));
}

TEST(SystemRelations, information_schema_and_zone_tables_read_through_select) {
  ExecDb db;
  // The system relations have to be registered in this catalog before the statements below can
  // find them.
  catalog::register_system_tables(db.catalog.system_tables());
  db.add(make_table("b_items", {{"id", I}, {"label", T}}, {0}));
  db.add(make_table("A_orders", {{"id", I}}, {0}));
  // Schema and relation names match in any case, and also when each part is quoted.
  for (const char* sql : {"SELECT table_name, table_type FROM information_schema.tables",
                          "SELECT table_name, table_type FROM INFORMATION_SCHEMA.TABLES",
                          "SELECT table_name, table_type FROM \"information_schema\".\"tables\""}) {
    auto r = db.read(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
    // Tables are listed with the spelling they were created with. A_orders comes first although it
    // was added second and the statement has no ORDER BY.
    EXPECT_EQ(lines(*r), (std::vector<std::string>{"A_orders|BASE TABLE", "b_items|BASE TABLE"})) << sql;
  }
  auto cols = db.read(
      "SELECT column_name, ordinal_position, data_type FROM information_schema.columns "
      "WHERE table_name = 'b_items' ORDER BY ordinal_position DESC");
  ASSERT_TRUE(cols) << cols.error().message();
  // Ordinal positions start at 1, so id is 1 and label is 2, shown here in descending order.
  EXPECT_EQ(lines(*cols), (std::vector<std::string>{"label|2|TEXT", "id|1|INTEGER"}));

  auto paris = db.read("SELECT name FROM timezone_names WHERE name = 'Europe/Paris'");
  ASSERT_TRUE(paris) << paris.error().message();
  EXPECT_EQ(lines(*paris), std::vector<std::string>{"Europe/Paris"});

  // The FROM tables of a join, loaded in the transaction: a table, then a
  // system relation reached by its short name.
  {
    // The read transaction must outlive source, which is built on it. The enclosing block ends
    // both before the next table is added.
    auto txn = db.data.db.manager->begin_read();
    plan::ReadSource source(*txn);
    const SelectEnv env{source, db.catalog, TxnForm::Read, nullptr, nullptr};
    const frontend::SelectQuery q = parse_query("SELECT 1 FROM b_items b JOIN timezone_abbrevs ON true");
    auto loaded = load_from_sources(env, *q.body.as_select(), {});
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->schemas.size(), 2u);
    EXPECT_EQ(loaded->names[0], (std::pair<std::string, std::string>{"b", "b_items"}));
    // The user table was created without rows, so it loads as a schema alone, while the system
    // relation brings its own rows.
    EXPECT_TRUE(loaded->rows[0].empty());
    EXPECT_EQ(loaded->schemas[1].columns.at(0).name, "abbrev");
    EXPECT_FALSE(loaded->rows[1].empty());
  }

  // A user table of the same name hides the system relation.
  db.add(make_table("pg_timezone_names", {{"name", T}}, {0}));
  auto hidden = db.read("SELECT name FROM pg_timezone_names");
  ASSERT_TRUE(hidden) << hidden.error().message();
  // An empty result shows that the user table answered, since no row was ever put into it.
  EXPECT_TRUE(hidden->rows.empty());
  // No search path: the bare name is a missing table.
  EXPECT_FALSE(db.read("SELECT * FROM tables"));
}

}  // namespace
}  // namespace orvanta::sql::select
