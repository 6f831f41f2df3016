/*
 * Checks which VIRTUAL generated columns an INSERT has to compute before the row is written and
 * which after it, and how statements borrow a reusable working context. The planning cases create
 * a table, place triggers straight into the catalog, then parse an INSERT without running it and
 * hand the parsed statement to the planner. The context test follows one shared context through
 * nested and successive leases, so its blocks must stay in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/write/statement_context.h"
#include "sql/write/virtual_columns.h"
#include "sql/write/write_test_support.h"

namespace orvanta::sql::write::test {
namespace {

using catalog::TriggerDef;
using catalog::TriggerEvent;
using catalog::TriggerGranularity;
using catalog::TriggerTiming;

// The table name is fixed to "v", the table every planning case creates, so these triggers apply
// to no other table.
TriggerDef trigger(std::string name, TriggerTiming timing, TriggerGranularity level,
                   TriggerEvent::Kind event, bool enabled = true) {
  TriggerDef t;
  t.name = std::move(name);
  t.table_name = "v";
  t.timing = timing;
  t.granularity = level;
  t.events = {TriggerEvent{event, {}}};
  t.enabled = enabled;
  return t;
}

// v(a key, b, then VIRTUAL columns of the case); returns (before, after) of an
// INSERT with the given RETURNING, after adding the case's triggers.
struct NeedsCase {
  const char* name;
  const char* virtuals;   // column definitions after "a INTEGER PRIMARY KEY, b INTEGER, "
  const char* extra_ddl;  // an index, or ""
  const char* returning;  // "" or " RETURNING ..."
  std::vector<TriggerDef> triggers;
  std::vector<std::size_t> before;
  std::vector<std::size_t> after;
};

// Columns are named by position: a is 0, b is 1, x is 2. A column needed before the write is not
// listed again after it: RETURNING x alone gives {} and {2}, but with an index on (x * 2) the
// result is {2} and {}. Reading old.x or old.* marks nothing, as the expected lists of that case
// show.
TEST(VirtualColumnNeeds, EachReaderPutsTheColumnInItsGroup) {
  const char* plain = "x INTEGER GENERATED ALWAYS AS (b + 1) VIRTUAL";
  const std::vector<NeedsCase> cases = {
      {"no virtual columns", "s INTEGER GENERATED ALWAYS AS (b) STORED", "", " RETURNING *", {}, {}, {}},
      {"nothing reads it", plain, "", "", {}, {}, {}},
      {"NOT NULL", "x INTEGER NOT NULL GENERATED ALWAYS AS (b + 1) VIRTUAL", "", "", {}, {2}, {}},
      {"RETURNING only", plain, "", " RETURNING X", {}, {}, {2}},
      {"RETURNING and an index", plain, "CREATE INDEX vx ON v ((x * 2))", " RETURNING x", {}, {2}, {}},
      {"RETURNING old.x", plain, "", " RETURNING old.x, old.*", {}, {}, {}},
      {"RETURNING new.*", plain, "", " RETURNING new.*", {}, {}, {2}},
      {"CHECK reads it", "x INTEGER GENERATED ALWAYS AS (b + 1) VIRTUAL CHECK (x > 0)", "", "", {}, {2}, {}},
      {"BEFORE ROW trigger", plain, "", "",
       {trigger("t1", TriggerTiming::Before, TriggerGranularity::Row, TriggerEvent::Kind::Insert)}, {2}, {}},
      {"disabled or non-INSERT or statement BEFORE triggers", plain, "", "",
       {trigger("t1", TriggerTiming::Before, TriggerGranularity::Row, TriggerEvent::Kind::Insert, false),
        trigger("t2", TriggerTiming::Before, TriggerGranularity::Row, TriggerEvent::Kind::Update),
        trigger("t3", TriggerTiming::Before, TriggerGranularity::Statement, TriggerEvent::Kind::Insert),
        trigger("t4", TriggerTiming::InsteadOf, TriggerGranularity::Row, TriggerEvent::Kind::Insert)},
       {}, {}},
      {"AFTER STATEMENT trigger", plain, "", "",
       {trigger("t1", TriggerTiming::After, TriggerGranularity::Statement, TriggerEvent::Kind::Insert)}, {}, {2}},
  };
  for (const NeedsCase& c : cases) {
    // Each case gets its own database and catalog, so table v and the triggers of one case cannot
    // reach the next.
    SqlBench b;
    b.ok(std::string("CREATE TABLE v (a INTEGER PRIMARY KEY, b INTEGER, ") + c.virtuals + ")");
    // For "" the first character is the terminating zero, so cases without an index skip this
    // statement.
    if (*c.extra_ddl) b.ok(c.extra_ddl);
    for (const TriggerDef& t : c.triggers) b.catalog.insert_trigger(t);
    // The INSERT is only parsed. The needs follow from the statement and the catalog, so no row is
    // stored.
    auto parsed = frontend::parse_statement(std::string("INSERT INTO v (a, b) VALUES (1, 2)") + c.returning, false);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message();
    const VirtualColumnNeeds needs =
        virtual_column_needs(b.catalog, *b.catalog.lookup_table("v"), *parsed->as<frontend::InsertStmt>());
    EXPECT_EQ(needs.before_write, c.before) << c.name;
    EXPECT_EQ(needs.after_write, c.after) << c.name;
  }
}

// o.X belongs to another table, yet it marks column x of v: the match is by name, ignoring case
// and the qualifier. The table "other" is never created, so marking does not depend on its schema.
TEST(VirtualColumnNeeds, SubqueryReferencesToLikeNamedColumnsMark) {
  SqlBench b;
  b.ok("CREATE TABLE v (a INTEGER PRIMARY KEY, b INTEGER, x INTEGER GENERATED ALWAYS AS (b) VIRTUAL)");
  auto expr = frontend::parse_statement("INSERT INTO v (a) VALUES ((SELECT max(o.X) FROM other o))", false);
  ASSERT_TRUE(expr.has_value()) << expr.error().message();
  const TableSchema& s = *b.catalog.lookup_table("v");
  std::vector<bool> marks(s.columns.size(), false);
  // This reference points into the parsed statement, so expr has to stay alive while values is
  // used.
  const auto& values = std::get<frontend::InsertSource::Values>(expr->as<frontend::InsertStmt>()->source.source);
  mark_referenced_columns(values.rows[0][0], s, marks, true);
  EXPECT_EQ(marks, (std::vector<bool>{false, false, true}));
}

// The outermost lease gets the shared context. A lease taken while it is held gets a separate one,
// so a nested statement cannot overwrite the row of the statement around it.
TEST(StatementContext, NestedLeasesGetAPrivateContextAndBigUpsertBuffersAreTrimmed) {
  StatementContext* shared = nullptr;
  {
    StatementContextLease outer;
    EXPECT_TRUE(outer.shared());
    // The address is kept beyond this lease so that the next block can check that it gets the same
    // context back.
    shared = &outer.get();
    outer.get().row.assign(3, Value::integer(1));
    {
      StatementContextLease inner;
      EXPECT_FALSE(inner.shared());
      EXPECT_NE(&inner.get(), shared);
      EXPECT_TRUE(inner.get().row.empty());
      EXPECT_GE(inner.get().row_buffer.capacity(), 256u);
    }
    EXPECT_EQ(outer.get().row.size(), 3u);  // untouched by the nested statement
    outer.get().upsert_buffer.resize(1920);
  }
  {
    StatementContextLease again;
    EXPECT_EQ(&again.get(), shared);
    EXPECT_GE(again.get().upsert_buffer.capacity(), 1920u);  // at the limit: kept
    // One element more than the 1920 that were kept above, which puts the buffer just over the
    // limit.
    again.get().upsert_buffer.resize(1921);
  }
  StatementContextLease last;
  // A capacity of 0 shows that the memory itself was given up; merely clearing the vector would
  // have left the capacity in place.
  EXPECT_EQ(last.get().upsert_buffer.capacity(), 0u);
}

}  // namespace
}  // namespace orvanta::sql::write::test
