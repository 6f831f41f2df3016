// Row builders of the system tables over small catalogs: the rows, their
// order, generated names, and cancellation.
#include <gtest/gtest.h>

#include <set>

#include "catalog_test_support.h"
#include "sql/catalog/system_tables.h"

namespace orvanta::sql::catalog {
namespace {

using test::column;
using Rows = std::vector<std::vector<std::string>>;

// Values as display texts, NULL as "NULL".
std::string shown(const Value& v) {
  // The NULL test comes first, so the typed accessors below see only values that are present. A
  // type with no branch here, such as an interval or a timestamp, prints as "?", so tests on those
  // columns read the value itself.
  if (v.is_null()) return "NULL";
  if (v.is(TypeTag::Text)) return std::string(v.as_text());
  if (v.is(TypeTag::Integer)) return std::to_string(v.as_integer());
  if (v.is(TypeTag::Boolean)) return v.as_boolean() ? "true" : "false";
  return "?";
}

// The tests that go through read() start from this catalog, because read() finds a table by its
// entry in the registry filled here.
Catalog with_registry() {
  Catalog c;
  register_system_tables(c.system_tables());
  return c;
}

// Looks up the entry, runs its row builder and checks the columns the builder returns against
// those the registry declares, so each test that reads a table also tests its header. A fatal
// gtest assertion needs a void function, hence EXPECT here; callers must pass a registered name.
SystemTableRows read(const Catalog& c, std::string_view table, CancelTokenRef cancel = nullptr) {
  const SystemTableEntry* e = c.lookup_system_table(table);
  EXPECT_NE(e, nullptr) << table;
  auto r = e->table->rows(c, cancel);
  EXPECT_TRUE(r) << table << ": " << r.error().message();
  EXPECT_EQ(r->columns.size(), e->columns.size());
  // Both sizes bound the loop, so a differing column count is reported by the line above and does
  // not lead to an index past the shorter list.
  for (std::size_t i = 0; i < e->columns.size() && i < r->columns.size(); ++i) EXPECT_EQ(r->columns[i], e->columns[i]);
  return std::move(*r);
}

// The chosen columns of every row, as texts.
Rows pick(const SystemTableRows& rows, std::initializer_list<std::string_view> names) {
  // Holds the position of each wanted column in the order asked for, so the expected rows of a
  // test follow its own name list and not the table's column order.
  std::vector<std::size_t> at;
  for (std::string_view n : names) {
    const auto it = std::find(rows.columns.begin(), rows.columns.end(), n);
    EXPECT_NE(it, rows.columns.end()) << n;
    at.push_back(static_cast<std::size_t>(it - rows.columns.begin()));
  }
  Rows out;
  for (const auto& r : rows.rows) {
    std::vector<std::string> line;
    // Relies on each row having one value per column, in header order.
    for (std::size_t i : at) line.push_back(shown(r[i]));
    out.push_back(std::move(line));
  }
  return out;
}

// The key lists columns by zero-based position: {0, 1} makes the first two columns the primary
// key. TableSchema::create may refuse the definition, and its message then appears in the test
// output.
TableSchema schema_of(std::string name, std::vector<TableColumn> cols, std::vector<std::uint16_t> key,
                  std::vector<IndexSchema> indexes = {}, std::vector<TableCheckConstraint> checks = {},
                  std::vector<ForeignKeyDef> fks = {}) {
  auto s = TableSchema::create(std::move(name), std::move(cols), std::move(key), std::move(indexes),
                               std::move(checks), std::move(fks), {});
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// Only the name and uniqueness vary between callers. A unique index turns up as a UNIQUE
// constraint, while a plain one matters only for the hasindexes column of pg_matviews.
IndexSchema index(std::string name, bool unique) {
  IndexSchema ix;
  ix.name = std::move(name);
  ix.unique = unique;
  ix.columns.push_back({IndexKey::Column{0, Collation::Binary}});
  return ix;
}

// Adds one TriggerEvent per kind and keeps the given order, which later decides the order of the
// rows for a trigger with several events.
TriggerDef trigger(std::string name, std::string table, std::vector<TriggerEvent::Kind> events,
                   TriggerTiming timing = TriggerTiming::Before) {
  TriggerDef t;
  t.name = std::move(name);
  t.table_name = std::move(table);
  for (auto k : events) t.events.push_back(TriggerEvent{k, {}});
  t.timing = timing;
  t.body_sql = "SELECT 1";
  // A fixed creation time, so the trigger test can compare the last column with an exact number.
  t.created = 1'000'000;
  return t;
}

// The two time zone tables are left out of the list: they have rows even when the catalog holds no
// relations. The column lists are checked inside read().
TEST(SystemTableRows, an_empty_catalog_gives_full_column_lists_and_no_rows) {
  const Catalog c = with_registry();
  for (std::string_view name :
       {"information_schema.tables", "information_schema.columns", "information_schema.key_column_usage",
        "information_schema.table_constraints", "information_schema.triggers", "orvanta_triggers_status",
        "pg_matviews"}) {
    EXPECT_TRUE(read(c, name).rows.empty()) << name;
  }
}

TEST(SystemTableRows, tables_lists_relations_by_bytes_and_a_matview_once) {
  Catalog c = with_registry();
  // The names go in unsorted, so the sorted result cannot come from insertion order. By bytes, "B"
  // (0x42) comes before "a" (0x61), unlike in a case-blind sort.
  for (const char* n : {"t", "B", "a", "m"}) c.put_table(schema_of(n, {column("x", TypeTag::Integer, 0)}, {0}));
  c.insert_view(ViewDef{"v", "SELECT 1", {}});
  c.insert_view(ViewDef{"a", "SELECT 1", {}});  // same name as a table: table row first
  // Names the table "m" added above as its storage. That table must then show up once, as
  // MATERIALIZED VIEW, with no BASE TABLE row beside it.
  c.insert_matview(MatviewDef{"m", "SELECT x FROM t", "m", true, 0});
  const SystemTableRows rows = read(c, "information_schema.tables");
  EXPECT_EQ(pick(rows, {"table_catalog", "table_schema", "table_name", "table_type"}),
            (Rows{{"orvanta", "public", "B", "BASE TABLE"},
                  {"orvanta", "public", "a", "BASE TABLE"},
                  {"orvanta", "public", "a", "VIEW"},
                  {"orvanta", "public", "m", "MATERIALIZED VIEW"},
                  {"orvanta", "public", "t", "BASE TABLE"},
                  {"orvanta", "public", "v", "VIEW"}}));
  // The table behind the materialized view still has its columns listed.
  EXPECT_EQ(pick(read(c, "information_schema.columns"), {"table_name"}),
            (Rows{{"B"}, {"a"}, {"m"}, {"t"}}));
}

TEST(SystemTableRows, columns_show_position_default_nullability_and_bare_type_names) {
  Catalog c = with_registry();
  // The final false makes the column non-nullable, which gives NO under is_nullable; the other two
  // columns leave the argument out and give YES.
  TableColumn id = column("id", TypeTag::Integer, 0, false);
  TableColumn note = column("note", TypeTag::Text, 1);
  // The default is kept as SQL source, so the quotes are part of the expected text.
  note.default_sql = "'none'";
  // The dimension 384 must not appear in data_type, which shows VECTOR alone.
  TableColumn emb = column("emb", DataType::vector(384), 2);
  c.put_table(schema_of("docs", {id, note, emb}, {0}));
  // Positions are stored from 0 and shown from 1. Rows follow the column position, not the name:
  // sorted by name, emb would come before id.
  EXPECT_EQ(pick(read(c, "information_schema.columns"),
                 {"table_name", "column_name", "ordinal_position", "column_default", "is_nullable", "data_type"}),
            (Rows{{"docs", "id", "1", "NULL", "NO", "INTEGER"},
                  {"docs", "note", "2", "'none'", "YES", "TEXT"},
                  {"docs", "emb", "3", "NULL", "YES", "VECTOR"}}));
}

TEST(SystemTableRows, constraints_and_key_columns_with_generated_names) {
  Catalog c = with_registry();
  TableColumn cc = column("c", TypeTag::Integer, 2);
  // With a check_name the constraint keeps that name, here ck_c. Column d below has none, so its
  // name is built from table and column: t_d_check.
  cc.check_sql = "c > 0";
  cc.check_name = "ck_c";
  TableColumn dd = column("d", TypeTag::Integer, 3);
  dd.check_sql = "d > 0";  // unnamed column CHECK
  // Has no name, so it is listed as t_fkey. Its column position 2 is c, the third column of t.
  ForeignKeyDef fk;
  fk.columns = {2};
  fk.foreign_table = "u";
  fk.referred_columns = {"x"};
  // With referred_columns left empty, referenced_column_name is an empty text and not NULL; NULL
  // is kept for rows that are no foreign key.
  ForeignKeyDef to_pk;  // refers to the other table's primary key
  to_pk.name = "d_ref";
  to_pk.columns = {3};
  to_pk.foreign_table = "u";
  // An unnamed CHECK of the table itself takes only the table name: t_check.
  TableCheckConstraint check;
  check.sql = "a < b";
  c.put_table(schema_of("t", {column("a", TypeTag::Integer, 0), column("b", TypeTag::Integer, 1), cc, dd}, {0, 1},
                    {index("t_u", true), index("t_plain", false)}, {check}, {fk, to_pk}));
  c.put_table(schema_of("u", {column("x", TypeTag::Integer, 0)}, {0}));
  // Within a table the order is primary key, foreign keys, table CHECKs, column CHECKs, then
  // unique indexes. The index t_plain is not unique and so gives no row.
  EXPECT_EQ(pick(read(c, "information_schema.table_constraints"), {"table_name", "constraint_name", "constraint_type"}),
            (Rows{{"t", "t_pkey", "PRIMARY KEY"},
                  {"t", "t_fkey", "FOREIGN KEY"},
                  {"t", "d_ref", "FOREIGN KEY"},
                  {"t", "t_check", "CHECK"},
                  {"t", "ck_c", "CHECK"},
                  {"t", "t_d_check", "CHECK"},
                  {"t", "t_u", "UNIQUE"},
                  {"u", "u_pkey", "PRIMARY KEY"}}));
  // Lists primary and foreign key columns only, so t_u and the CHECKs are absent. The ordinal
  // counts within the constraint: c is the third column of t but number 1 in t_fkey.
  EXPECT_EQ(pick(read(c, "information_schema.key_column_usage"),
                 {"constraint_name", "table_name", "column_name", "ordinal_position", "referenced_table_name",
                  "referenced_column_name"}),
            (Rows{{"t_pkey", "t", "a", "1", "NULL", "NULL"},
                  {"t_pkey", "t", "b", "2", "NULL", "NULL"},
                  {"t_fkey", "t", "c", "1", "u", "x"},
                  {"d_ref", "t", "d", "1", "u", ""},
                  {"u_pkey", "u", "x", "1", "NULL", "NULL"}}));
}

TEST(SystemTableRows, triggers_per_event_with_action_order_and_status) {
  using K = TriggerEvent::Kind;
  // No table is added, so these rows come from the trigger definitions alone.
  Catalog c = with_registry();
  // b_trig goes in before a_trig, yet a_trig must be listed and numbered first: the name decides,
  // not the insertion order.
  c.insert_trigger(trigger("b_trig", "t", {K::Insert}));
  c.insert_trigger(trigger("a_trig", "t", {K::Insert}));
  c.insert_trigger(trigger("after_ins", "t", {K::Insert}, TriggerTiming::After));
  TriggerDef both = trigger("both", "t", {K::Insert, K::Delete});
  // A disabled trigger is still listed and still takes a number in action_order; only
  // orvanta_triggers_status tells that it is off.
  both.enabled = false;
  both.when_sql = "new.a > 0";
  c.insert_trigger(both);
  // Sits on "T", not "t". The upper-case letter sorts first by bytes, which puts stmt at the top
  // of both listings.
  TriggerDef stmt = trigger("stmt", "T", {K::Update}, TriggerTiming::After);
  stmt.granularity = TriggerGranularity::Statement;
  // The first member is the name for the new rows, the second the one for the old rows. The unset
  // one shows as NULL.
  stmt.transition_tables = TransitionTables{"n", std::nullopt};
  c.insert_trigger(stmt);
  const SystemTableRows rows = read(c, "information_schema.triggers");
  // action_order restarts for each table, event and timing. For BEFORE INSERT on t, a_trig is 1,
  // b_trig 2 and both 3; after_ins starts again at 1, and so does the DELETE row of both.
  EXPECT_EQ(pick(rows, {"trigger_name", "event_manipulation", "event_object_table", "action_order", "action_timing",
                        "action_orientation", "action_condition", "action_reference_old_table",
                        "action_reference_new_table"}),
            (Rows{{"stmt", "UPDATE", "T", "1", "AFTER", "STATEMENT", "NULL", "NULL", "n"},
                  {"a_trig", "INSERT", "t", "1", "BEFORE", "ROW", "NULL", "NULL", "NULL"},
                  {"after_ins", "INSERT", "t", "1", "AFTER", "ROW", "NULL", "NULL", "NULL"},
                  {"b_trig", "INSERT", "t", "2", "BEFORE", "ROW", "NULL", "NULL", "NULL"},
                  {"both", "INSERT", "t", "3", "BEFORE", "ROW", "new.a > 0", "NULL", "NULL"},
                  {"both", "DELETE", "t", "1", "BEFORE", "ROW", "new.a > 0", "NULL", "NULL"}}));
  // The creation time is the last column. It is read directly because shown() would give "?" for a
  // timestamp.
  const std::vector<Value>& first = rows.rows.front();
  EXPECT_TRUE(first.back().is(TypeTag::Timestamp));
  EXPECT_EQ(first.back().as_timestamp(), 1'000'000);
  // One row per trigger here, so both appears once despite its two events.
  EXPECT_EQ(pick(read(c, "orvanta_triggers_status"), {"trigger_name", "table_name", "enabled"}),
            (Rows{{"stmt", "T", "true"},
                  {"a_trig", "t", "true"},
                  {"after_ins", "t", "true"},
                  {"b_trig", "t", "true"},
                  {"both", "t", "false"}}));
}

TEST(SystemTableRows, matviews_show_indexes_population_and_definition) {
  Catalog c = with_registry();
  c.put_table(schema_of("idx", {column("x", TypeTag::Integer, 0)}, {0}, {index("idx_x", false)}));
  // Has a primary key but no further index, and still shows hasindexes as false: the key alone
  // does not count.
  c.put_table(schema_of("plain", {column("x", TypeTag::Integer, 0)}, {0}));
  c.insert_matview(MatviewDef{"idx", "SELECT 1", "idx", true, 0});
  c.insert_matview(MatviewDef{"plain", "SELECT 2", "plain", false, 0});
  // Its storage table is not in the catalog. The row must still appear, with hasindexes false,
  // instead of failing the whole read.
  c.insert_matview(MatviewDef{"Gone", "SELECT 3", "missing_table", true, 0});
  EXPECT_EQ(pick(read(c, "pg_matviews"), {"schemaname", "matviewname", "matviewowner", "tablespace", "hasindexes",
                                           "ispopulated", "definition"}),
            (Rows{{"public", "Gone", "orvanta", "NULL", "false", "true", "SELECT 3"},
                  {"public", "idx", "orvanta", "NULL", "true", "true", "SELECT 1"},
                  {"public", "plain", "orvanta", "NULL", "false", "false", "SELECT 2"}}));
}

TEST(SystemTableRows, lookup_matview_ignores_ascii_case) {
  Catalog c;
  EXPECT_EQ(c.lookup_matview("anything"), nullptr);
  c.insert_matview(MatviewDef{"Sales_Summary", "SELECT 1", "sales_summary", true, 0});
  for (const char* n : {"sales_summary", "SALES_SUMMARY", "Sales_Summary"}) {
    ASSERT_NE(c.lookup_matview(n), nullptr) << n;
    // The match ignores case but the definition keeps the spelling it was created with.
    EXPECT_EQ(c.lookup_matview(n)->name, "Sales_Summary");
  }
  // A leading part of a name is not a match.
  EXPECT_EQ(c.lookup_matview("sales"), nullptr);
}

TEST(SystemTableRows, time_zone_tables_list_paris_and_each_abbreviation_once) {
  const Catalog c = with_registry();
  const SystemTableRows names = read(c, "pg_timezone_names");
  bool paris = false;
  for (const auto& r : names.rows) {
    // Column 0 is the zone name, 1 the offset from UTC and 2 the daylight-time flag. The two
    // checks below run for every zone, before the filter on Paris, and require the offset to lie
    // wholly in the microsecond part.
    const Interval& off = r[1].as_interval();
    EXPECT_EQ(off.months, 0);
    EXPECT_EQ(off.days, 0);
    if (r[0].as_text() != "Europe/Paris") continue;
    paris = true;
    // Either season: +01:00 standard time or +02:00 daylight time.
    EXPECT_EQ(off.micros, r[2].as_boolean() ? 7'200'000'000 : 3'600'000'000);
  }
  EXPECT_TRUE(paris);

  const SystemTableRows abbrevs = read(c, "pg_timezone_abbrevs");
  std::set<std::string> seen;
  // insert() reports false in second when the text is already in the set, so a repeated
  // abbreviation fails with its name.
  for (const auto& r : abbrevs.rows) EXPECT_TRUE(seen.insert(std::string(r[0].as_text())).second) << r[0].as_text();
  // Either abbreviation will do, which keeps the test independent of the season in which it runs.
  EXPECT_TRUE(seen.contains("CET") || seen.contains("CEST"));
}

TEST(SystemTableRows, a_tripped_token_fails_every_table_without_rows) {
  Catalog c = with_registry();
  // Gives the table and column listings plenty of rows to build, so a builder that ignored the
  // token would succeed and be noticed.
  for (int i = 0; i < 300; ++i) {
    c.put_table(schema_of("t" + std::to_string(i), {column("x", TypeTag::Integer, 0)}, {0}));
  }
  auto token = std::make_shared<CancelToken>();
  // Tripped before the first call, so every builder starts with the token already set.
  token->trip();
  for (const auto& [name, entry] : c.system_tables()) {
    // Calls the builder directly, since read() expects success. The loop runs over the registry
    // itself, so a newly registered table is covered without a change here.
    auto r = entry.table->rows(c, token);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled") << name;
  }
}

}  // namespace
}  // namespace orvanta::sql::catalog
