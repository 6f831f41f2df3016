// ALTER TABLE and CREATE TRIGGER through parse_sql.
#include <gtest/gtest.h>

#include <string>

#include "sql/frontend/parse_sql.h"
#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

// Parses ALTER TABLE and CREATE TRIGGER statements and checks either the lowered statement or the
// exact refusal message. The table-driven tests use test::parsed, which gives one text for both
// outcomes, so a case is just a statement and the text wanted from it. Accepted ALTER forms are
// matched by a fragment of that text and refused forms by all of it. The trigger test calls
// parse_sql itself, since it looks at single fields of the statement.
struct AlterCase {
  const char* sql;
  const char* want;
};

TEST(AlterTableLowering, Operations) {
  // Trigger names are folded to lower case (MyTrig becomes mytrig), while table and column names
  // keep their spelling, except for the referenced table P, which becomes p. ALL is a keyword in
  // either case, but Alls is an ordinary trigger name. One statement appears twice to check two
  // fragments of its output.
  const AlterCase cases[] = {
      {"ALTER TABLE T DISABLE TRIGGER ALL", "DisableAllTriggers"},
      {"ALTER TABLE t ENABLE TRIGGER all", "EnableAllTriggers"},
      {"ALTER TABLE t ENABLE TRIGGER MyTrig", "EnableTrigger { name: \"mytrig\" }"},
      {"ALTER TABLE t DISABLE TRIGGER Alls", "DisableTrigger { name: \"alls\" }"},
      {"ALTER TABLE t RENAME COLUMN A TO B", "RenameColumn { old_name: \"A\", new_name: \"B\" }"},
      {"ALTER TABLE t RENAME TO U", "RenameTable { new_name: \"U\" }"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS A", "DropColumn { name: \"A\", if_exists: true }"},
      {"ALTER TABLE T ADD COLUMN X INT NOT NULL", "table: \"T\""},
      {"ALTER TABLE T ADD COLUMN X INT NOT NULL", "name: \"X\""},
      {"ALTER TABLE t ADD COLUMN p INT REFERENCES P(id)", "foreign_table: \"p\""},
  };
  for (const AlterCase& c : cases) {
    const std::string got = test::parsed(c.sql);
    // A search for a fragment, so a case doesn't depend on the other fields that are printed.
    EXPECT_NE(got.find(c.want), std::string::npos) << c.sql << "\n  got: " << got;
  }
}

TEST(AlterTableLowering, RefusedForms) {
  // Two operations in one statement are refused as a whole; the first is not carried out alone.
  const AlterCase cases[] = {
      {"ALTER TABLE t ADD COLUMN a INT, ADD COLUMN b INT", "unsupported: ALTER TABLE with multiple operations"},
      {"ALTER TABLE t DROP COLUMN a, DROP COLUMN b", "unsupported: ALTER TABLE with multiple operations"},
      {"ALTER TABLE t ALTER COLUMN a SET NOT NULL", "unsupported: ALTER TABLE operation: ALTER COLUMN a SET NOT NULL"},
      {"ALTER TABLE t ADD COLUMN a INT GENERATED ALWAYS AS IDENTITY",
       "unsupported: identity column 'a' (GENERATED ... AS IDENTITY); no column numbers its rows by itself: "
       "declare 'a' INTEGER PRIMARY KEY and give each row its value, e.g. INSERT ... SELECT "
       "coalesce(max(a), 0) + 1, ..."},
      // Once accepted as a plain column: the added column silently lacked its constraint.
      {"ALTER TABLE t ADD COLUMN x INT UNIQUE", "unsupported: ALTER TABLE ADD COLUMN ... UNIQUE"},
  };
  // The whole text must match, so a statement that is accepted by mistake fails as well.
  for (const AlterCase& c : cases) EXPECT_EQ(test::parsed(c.sql), c.want) << c.sql;
}

TEST(CreateTriggerLowering, Fields) {
  auto r = parse_sql("CREATE TRIGGER Tr AFTER UPDATE OF A, b ON T WHEN (1 = 1) BEGIN DELETE FROM u; END", false);
  ASSERT_TRUE(r) << r.error().message();
  // The cast gives null for another kind of statement, hence the fatal check before the fields are
  // read.
  const auto* t = (*r)[0].as<CreateTriggerStmt>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "Tr");
  EXPECT_EQ(t->target, "T");
  EXPECT_EQ(t->timing, TriggerTiming::After);
  ASSERT_EQ(t->events.size(), 1u);
  EXPECT_EQ(t->events[0].kind, TriggerEvent::Kind::Update);
  // The columns of UPDATE OF are folded to lower case, unlike the trigger and table names above.
  EXPECT_EQ(t->events[0].columns, (std::vector<std::string>{"a", "b"}));
  // The statement has no FOR EACH clause, so this is the default.
  EXPECT_EQ(t->granularity, TriggerGranularity::ForEachRow);
  // Kept as text, without the parentheses around it.
  EXPECT_EQ(t->when_sql, "1 = 1");
  ASSERT_EQ(t->body.size(), 1u);
  EXPECT_TRUE(t->body[0].as<DeleteStmt>());
  // The body is also kept as text, without BEGIN, END and the last semicolon.
  EXPECT_EQ(t->body_sql, "DELETE FROM u");

  auto two = parse_sql(
      "CREATE TRIGGER tr INSTEAD OF INSERT ON v BEGIN INSERT INTO a VALUES (1); UPDATE b SET c = 2; END", false);
  ASSERT_TRUE(two) << two.error().message();
  const auto* t2 = (*two)[0].as<CreateTriggerStmt>();
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->timing, TriggerTiming::InsteadOf);
  EXPECT_EQ(t2->granularity, TriggerGranularity::ForEachRow);
  // Statements are joined by a bare semicolon, with none after the last. The space that followed
  // it in the source is gone.
  EXPECT_EQ(t2->body_sql, "INSERT INTO a VALUES (1);UPDATE b SET c = 2");
  // The stored text parses back to the same statements.
  auto again = parse_sql(t2->body_sql, false);
  ASSERT_TRUE(again) << again.error().message();
  // A lost separator would make the stored body fail to parse or give a different count.
  EXPECT_EQ(again->size(), 2u);
}

TEST(CreateTriggerLowering, RefusedForms) {
  // The third case has a function call in place of a body, and the last is refused for a statement
  // inside the body, so the body is lowered along with the trigger.
  const AlterCase cases[] = {
      {"CREATE TRIGGER tr AFTER TRUNCATE ON t BEGIN DELETE FROM u; END",
       "unsupported: TRUNCATE triggers are not supported"},
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON v FOR EACH STATEMENT BEGIN DELETE FROM u; END",
       "unsupported: INSTEAD OF triggers must be FOR EACH ROW"},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()",
       "parse error: CREATE TRIGGER body must contain BEGIN ... END or one or more statements"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1 FROM v; END", "unsupported: UPDATE FROM"},
  };
  for (const AlterCase& c : cases) EXPECT_EQ(test::parsed(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::frontend
