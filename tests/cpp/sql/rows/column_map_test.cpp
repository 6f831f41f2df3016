// Name resolution through ColumnMap, and the schema's lazily built name map.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sql/rows/column_map.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql {
namespace {

// Checks how ColumnMap turns a bare or qualified name into a column position, and when a
// TableSchema builds, drops or keeps its own map. The helpers build column lists and mark in them
// where the item qualifier ends and whether a dotted name may answer to its last part. Results are
// turned into short texts, so one loop can compare positions and errors alike. Further tests cover
// a wide scope with repeated names, collations by position, and the schema's map under threads,
// copy and move.
std::vector<TableColumn> columns_named(std::initializer_list<const char*> names) {
  std::vector<TableColumn> out;
  for (const char* n : names) {
    TableColumn c;
    c.name = n;
    c.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(c));
  }
  return out;
}

// The columns of a FROM clause's scope, each "alias.column" under its item
// qualifier (up to the first '.'); `stored`: of stored tables, whose names
// are taken whole.
std::vector<TableColumn> scope_of(std::initializer_list<const char*> names, bool stored = false) {
  std::vector<TableColumn> out = columns_named(names);
  for (TableColumn& c : out) {
    // The prefix length includes the dot: "t1.id" gives 3, where id begins. Without a dot, find
    // returns npos and adding 1 wraps to 0, meaning no prefix.
    c.item_prefix = static_cast<std::uint32_t>(c.name.find('.') + 1);
    // The value 0 counts from behind the item prefix, which is why a stored "t.v" still answers to
    // v while "d.x.v" answers to x.v and not to v.
    c.answer_from = stored ? 0 : kAnswerPastLastDot;
  }
  return out;
}

// Columns of a single stored table, without item qualifiers. A dot belongs to the name here, so
// "x.v" must be asked for whole.
std::vector<TableColumn> stored_columns(std::initializer_list<const char*> names) {
  std::vector<TableColumn> out = columns_named(names);
  for (TableColumn& c : out) c.answer_from = 0;
  return out;
}

// "ok:1", "not found:x", "ambiguous:x"
std::string outcome(const Result<std::size_t, SqlError>& r) {
  if (r) return "ok:" + std::to_string(*r);
  // The error's own name field is shown, so the cases also check that it repeats the name as
  // asked, with the qualifier if there was one.
  if (const auto* e = r.error().get_if<SqlError::ColumnNotFound>()) return "not found:" + e->name;
  if (const auto* e = r.error().get_if<SqlError::AmbiguousColumn>()) return "ambiguous:" + e->name;
  // An unexpected kind of error keeps its message, which then appears in the failed comparison.
  return "other:" + r.error().message();
}

TEST(ColumnMapResolve, bare_and_qualified_names_follow_the_lookup_order) {
  struct Case {
    const char* name;
    std::vector<TableColumn> scope;
    const char* qualifier;  // null: bare
    const char* column;
    const char* expected;
  };
  // The number after "ok:" is the position in the scope list, counted from 0. A qualifier that
  // names no item falls back to the short name if one item alone has it, so zz.x finds t1.x; over
  // two ids it is not found, not ambiguous. A qualifier that does name an item gets no such
  // fallback: x.g fails although a has g.
  const Case cases[] = {
      // One item's columns (a table's, or a query's output named by item text).
      {"bare unqualified", columns_named({"a", "b"}), nullptr, "a", "ok:0"},
      {"qualified finds an unqualified column", columns_named({"a", "b"}), "t", "b", "ok:1"},
      {"same name twice", columns_named({"a", "a"}), nullptr, "a", "ambiguous:a"},
      {"same name twice, qualified", columns_named({"a", "a"}), "t", "a", "ambiguous:t.a"},
      {"upper-case column resolves lower-case", columns_named({"Name"}), nullptr, "name", "ok:0"},
      {"resolve does not fold case", columns_named({"Name"}), nullptr, "Name", "not found:Name"},
      {"several dots: the short key is the last part", columns_named({"s.t.c"}), nullptr, "c", "ok:0"},
      {"whole dotted name", columns_named({"s.t.c"}), "s.t", "c", "ok:0"},
      {"missing", columns_named({"a"}), nullptr, "b", "not found:b"},
      // x of (SELECT b.id, b.v AS id ...) x: both columns answer to id.
      {"a qualified text and a name alike", columns_named({"b.id", "id"}), "x", "id", "ambiguous:x.id"},
      {"a qualified text answers to its last part", columns_named({"b.id", "v"}), "x", "id", "ok:0"},
      // A stored column named "x.v" answers to x.v only.
      {"stored dotted name, qualified by its last part", stored_columns({"id", "x.v"}), "d", "v",
       "not found:d.v"},
      {"stored dotted name, bare last part", stored_columns({"id", "x.v"}), nullptr, "v", "not found:v"},
      {"stored dotted name, qualified whole", stored_columns({"id", "x.v"}), "d", "x.v", "ok:1"},
      {"stored dotted name, bare whole", stored_columns({"id", "x.v"}), nullptr, "x.v", "ok:1"},
      // A join's scope: a qualifier naming an item reads that item only.
      {"two tables' ids are ambiguous bare", scope_of({"t1.id", "t2.id"}), nullptr, "id", "ambiguous:id"},
      {"qualified picks its table", scope_of({"t1.id", "t2.id"}), "t2", "id", "ok:1"},
      {"unknown qualifier over an ambiguous short name", scope_of({"t1.id", "t2.id"}), "t3", "id",
       "not found:t3.id"},
      {"unknown qualifier reads a column one item has", scope_of({"t1.x", "t2.y"}), "zz", "x", "ok:0"},
      {"an item without the column", scope_of({"a.id", "a.v", "x.v"}), "x", "id", "not found:x.id"},
      {"an item without the column, another has it once", scope_of({"a.id", "a.g", "x.k"}), "x", "g",
       "not found:x.g"},
      // A derived table's column named by its qualified source ("x.b.id")
      // answers to x.id, beside another table's id; x.g stays unknown.
      {"derived column by its source key", scope_of({"a.id", "x.b.id"}), "x", "id", "ok:1"},
      {"source key keeps its qualifier", scope_of({"a.id", "x.b.id"}), "a", "id", "ok:0"},
      {"source key of another alias", scope_of({"a.id", "x.b.id"}), "y", "id", "not found:y.id"},
      {"two source keys alike", scope_of({"a.id", "x.b.id", "x.c.id"}), "x", "id", "ambiguous:x.id"},
      {"a name and a source key alike", scope_of({"x.id", "x.b.id"}), "x", "id", "ambiguous:x.id"},
      {"source key in upper case", scope_of({"a.ID", "X.B.Id"}), "x", "id", "ok:1"},
      // Stored tables in a join: d's "x.v" is d.x.v, never d.v or v.
      {"stored dotted name in a join", scope_of({"d.id", "d.x.v", "t.v"}, true), "d", "v", "not found:d.v"},
      {"stored dotted name in a join, whole", scope_of({"d.id", "d.x.v", "t.v"}, true), "d", "x.v", "ok:1"},
      {"stored dotted name in a join, bare", scope_of({"d.id", "d.x.v", "t.v"}, true), nullptr, "v", "ok:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ColumnMap map(c.scope);
    // A null qualifier selects the bare lookup; the two entry points share the table of cases
    // because they report errors in the same form.
    const auto r = c.qualifier ? map.resolve_qualified(c.qualifier, c.column) : map.resolve(c.column);
    EXPECT_EQ(outcome(r), c.expected);
  }
  // The empty map must answer lookups with an ordinary "not found".
  EXPECT_EQ(ColumnMap::empty().size(), 0u);
  EXPECT_EQ(outcome(ColumnMap::empty().resolve("a")), "not found:a");
}

TEST(ColumnMapResolve, every_name_of_a_wide_scope_resolves_to_its_first_position) {
  // Wide enough that keys share probe chains; every fifth short name repeats.
  std::vector<TableColumn> scope;
  for (int i = 0; i < 300; ++i) {
    TableColumn c;
    // For example, 8 gives "T1.C8" and 10 gives "T3.C0". The names are in upper case while the
    // lookups below are in lower case, so folding of the stored names is exercised too.
    c.name = "T" + std::to_string(i % 7) + ".C" + std::to_string(i % 5 == 0 ? 0 : i);
    scope.push_back(std::move(c));
  }
  const ColumnMap map(scope);
  // The size counts columns, not distinct names, so repeated names do not shrink it.
  ASSERT_EQ(map.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const std::string column = "c" + std::to_string(i % 5 == 0 ? 0 : i);
    const std::string qualifier = "t" + std::to_string(i % 7);
    if (i % 5 == 0) {
      // Each t<k>.c0 occurs several times, as does c0.
      EXPECT_EQ(outcome(map.resolve(column)), "ambiguous:c0");
      // Qualifying does not help here: T0.C0, for one, stands at positions 0, 35, 70 and so on.
      EXPECT_EQ(outcome(map.resolve_qualified(qualifier, column)),
                "ambiguous:" + qualifier + "." + column);
    } else {
      EXPECT_EQ(outcome(map.resolve(column)), "ok:" + std::to_string(i));
      // The full dotted text given as one name must reach the same column as the qualifier and
      // column given apart.
      EXPECT_EQ(outcome(map.resolve(qualifier + "." + column)), "ok:" + std::to_string(i));
      EXPECT_EQ(outcome(map.resolve_qualified(qualifier, column)), "ok:" + std::to_string(i));
    }
  }
  // One past the largest number in use: a name that is absent must end its search even where many
  // keys share a chain.
  EXPECT_EQ(outcome(map.resolve("c300")), "not found:c300");
}

TEST(ColumnMapResolve, collations_are_kept_per_position) {
  auto cols = columns_named({"a", "b", "c"});
  cols[1].collation = Collation::IntervalLength;
  const ColumnMap interval_only(cols);
  // IntervalLength is recorded for its column but does not count as a collation for this flag,
  // whereas the NoCase added further down does.
  EXPECT_FALSE(interval_only.has_collations());
  EXPECT_EQ(interval_only.collation(1), Collation::IntervalLength);
  // Position 7 lies beyond the three columns and must yield the default, Binary, instead of an
  // out-of-range read.
  EXPECT_EQ(interval_only.collation(7), Collation::Binary);

  cols[2].collation = Collation::NoCase;
  EXPECT_TRUE(ColumnMap(cols).has_collations());
}

TEST(SchemaNameMap, is_built_once_on_first_use_and_not_copied) {
  auto schema = TableSchema::create("t", columns_named({"k", "v"}), {0}, {}, {}, {}, {});
  ASSERT_TRUE(schema.has_value());
  // Creating the schema must not build the map; the first call of column_map does.
  EXPECT_FALSE(schema->column_map_built());

  std::vector<const ColumnMap*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Several threads may race to be the first caller. Each writes its own element of a vector
    // sized beforehand, and the results are read after the joins, so the test adds no data race of
    // its own.
    threads.emplace_back([&, i] { seen[i] = &schema->column_map(); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses show that the callers share one map and that no caller got a map which was
  // later replaced.
  for (const ColumnMap* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_TRUE(schema->column_map_built());
  EXPECT_EQ(*schema->column_map().resolve("v"), 1u);

  TableSchema copy = *schema;
  // The copy starts without a map, so the rename that follows is picked up when its map is built.
  // A map carried over from the original would still know the column as "v".
  EXPECT_FALSE(copy.column_map_built());
  copy.columns[1].name = "w";
  EXPECT_EQ(*copy.column_map().resolve("w"), 1u);
  EXPECT_NE(&copy.column_map(), &schema->column_map());

  TableSchema moved = std::move(copy);
  // A move, unlike a copy, takes the built map along, because the columns it describes move with
  // it.
  EXPECT_TRUE(moved.column_map_built());
}

}  // namespace
}  // namespace orvanta::sql
