// CREATE TABLE and column definitions through parse_sql.
#include <gtest/gtest.h>

#include <string>

#include "sql/frontend/parse_sql.h"
#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

const CreateTableStmt& table_of(const Result<std::vector<Statement>, SqlError>& r) {
  static const CreateTableStmt empty;
  if (!r || r->size() != 1 || !(*r)[0].as<CreateTableStmt>()) {
    ADD_FAILURE() << (r ? "not one CREATE TABLE" : r.error().message());
    return empty;
  }
  return *(*r)[0].as<CreateTableStmt>();
}

TEST(CreateTableLowering, ColumnsKeysAndUniqueIndices) {
  const auto r = parse_sql("CREATE TABLE t (Id INT PRIMARY KEY, Name TEXT UNIQUE, u INT UNIQUE PRIMARY KEY, "
                           "a INT NOT NULL NULL, g INT GENERATED ALWAYS AS (Id + 1) STORED, "
                           "v INT GENERATED ALWAYS AS (2), d INT DEFAULT 7, iv INTERVAL, c TEXT COLLATE NOCASE, "
                           "CONSTRAINT ck CHECK (a > 0), CONSTRAINT uq UNIQUE (A, Name), INDEX i (a))", false);
  const CreateTableStmt& t = table_of(r);
  ASSERT_EQ(t.columns.size(), 9u);
  EXPECT_EQ(t.columns[0].name, "Id");
  EXPECT_EQ(t.columns[1].name, "Name");
  EXPECT_EQ(t.primary_key, (std::vector<std::string>{"Id", "u"}));
  ASSERT_EQ(t.unique_indices.size(), 2u);  // Name; u adds nothing as a key column
  EXPECT_FALSE(t.unique_indices[0].name);
  EXPECT_EQ(t.unique_indices[0].columns, std::vector<std::string>{"name"});
  EXPECT_EQ(t.unique_indices[1].name, "uq");
  EXPECT_EQ(t.unique_indices[1].columns, (std::vector<std::string>{"a", "name"}));
  EXPECT_TRUE(t.columns[3].nullable);  // NOT NULL NULL: the later option wins
  EXPECT_EQ(t.columns[4].generated_kind, GeneratedKind::Stored);
  EXPECT_EQ(t.columns[4].generated_sql, "Id + 1");
  EXPECT_EQ(t.columns[5].generated_kind, GeneratedKind::Virtual);
  EXPECT_EQ(t.columns[6].default_sql, "7");
  EXPECT_EQ(t.columns[7].collation, Collation::IntervalLength);
  EXPECT_EQ(t.columns[8].collation, Collation::NoCase);
  EXPECT_EQ(t.columns[0].collation, Collation::Binary);
  ASSERT_EQ(t.check_constraints.size(), 1u);
  EXPECT_EQ(t.check_constraints[0].name, "ck");
  EXPECT_EQ(t.check_constraints[0].sql, "a > 0");
}

TEST(CreateTableLowering, ForeignKeys) {
  const auto r = parse_sql(
      "CREATE TABLE t (a INT REFERENCES Parent(ID) ON DELETE CASCADE, b INT, "
      "CONSTRAINT fk FOREIGN KEY (B) REFERENCES P2 (X) ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED)", false);
  const CreateTableStmt& t = table_of(r);
  ASSERT_EQ(t.foreign_keys.size(), 2u);
  const ForeignKeyDef& col = t.foreign_keys[0];
  EXPECT_EQ(col.columns, std::vector<std::string>{"a"});
  EXPECT_EQ(col.foreign_table, "parent");
  EXPECT_EQ(col.referred_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(col.on_delete, ForeignKeyAction::Cascade);
  EXPECT_EQ(col.on_update, ForeignKeyAction::NoAction);
  EXPECT_FALSE(col.deferrable);
  const ForeignKeyDef& tab = t.foreign_keys[1];
  EXPECT_EQ(tab.name, "fk");
  EXPECT_EQ(tab.columns, std::vector<std::string>{"b"});
  EXPECT_EQ(tab.foreign_table, "p2");
  EXPECT_EQ(tab.on_update, ForeignKeyAction::SetNull);
  EXPECT_TRUE(tab.deferrable);
  EXPECT_TRUE(tab.initially_deferred);
}

// A key column once stayed nullable when named in another case or followed
// by NULL, and NULL would then have been stored as a key.
TEST(CreateTableLowering, EveryPrimaryKeyColumnIsNotNull) {
  for (const char* sql : {"CREATE TABLE t (ID INT, PRIMARY KEY (id))", "CREATE TABLE t (ID INT PRIMARY KEY NULL)",
                          "CREATE TABLE t (ID INT NULL, PRIMARY KEY (Id))"}) {
    const auto r = parse_sql(sql, false);
    const CreateTableStmt& t = table_of(r);
    ASSERT_EQ(t.columns.size(), 1u) << sql;
    EXPECT_FALSE(t.columns[0].nullable) << sql;
    EXPECT_TRUE(t.columns[0].is_primary_key) << sql;
    EXPECT_EQ(t.primary_key.size(), 1u) << sql;
  }
}

TEST(CreateTableLowering, RefusedForms) {
  const struct {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE TABLE t (a INT GENERATED ALWAYS AS IDENTITY)",
       "unsupported: identity column 'a' (GENERATED ... AS IDENTITY); no column numbers its rows by itself: "
       "declare 'a' INTEGER PRIMARY KEY and give each row its value, e.g. INSERT ... SELECT "
       "coalesce(max(a), 0) + 1, ..."},
      {"CREATE TABLE t (a INT, UNIQUE (a) NULLS NOT DISTINCT)", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      {"CREATE TABLE t (a INT DEFAULT (SELECT 1))", "unsupported: subquery in DEFAULT expression"},
      {"CREATE TABLE t (a INT DEFAULT 1 + (SELECT max(id) FROM u))", "unsupported: subquery in DEFAULT expression"},
      {"CREATE TABLE t (a INT DEFAULT 1 GENERATED ALWAYS AS (2))",
       "unsupported: DEFAULT and GENERATED cannot be combined"},
      {"CREATE TABLE t (a INT GENERATED ALWAYS AS (2) DEFAULT 1)",
       "unsupported: DEFAULT and GENERATED cannot be combined"},
      {"CREATE TABLE t (a INT PRIMARY KEY GENERATED ALWAYS AS (2))",
       "unsupported: GENERATED column cannot be PRIMARY KEY"},
      {"CREATE TABLE t (a INTERVAL COLLATE NOCASE)", "unsupported: collations are not supported by type INTERVAL"},
      {"CREATE TABLE t (a INT CHECK (a IN (SELECT 1)))", "unsupported: subquery in CHECK constraint"},
      {"CREATE TABLE t (a INT, CHECK (EXISTS (SELECT 1)))", "unsupported: subquery in CHECK constraint"},
      {"CREATE TABLE t (a INT GENERATED ALWAYS AS ((SELECT 1)))", "unsupported: subquery in GENERATED expression"},
      {"CREATE TABLE t (a INT GENERATED ALWAYS AS (count(*)))",
       "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CREATE TABLE t (a TIMESTAMP GENERATED ALWAYS AS (now()))",
       "unsupported: volatile function NOW() not allowed in GENERATED expression"},
      // A stored $n would read whatever the running statement binds.
      {"CREATE TABLE t (a INT DEFAULT $1)", "unsupported: DEFAULT expression cannot contain bound parameters"},
      {"CREATE TABLE t (a INT CHECK (a > $1))", "unsupported: CHECK constraint cannot contain bound parameters"},
      {"CREATE TABLE t (a INT, CHECK (a > $1))", "unsupported: CHECK constraint cannot contain bound parameters"},
      {"CREATE TABLE t (a INT GENERATED ALWAYS AS ($1))",
       "unsupported: GENERATED expression cannot contain bound parameters"},
      // Both were once accepted and the table created without its rows or columns.
      {"CREATE TABLE t AS SELECT 1 AS a", "unsupported: CREATE TABLE ... AS"},
      {"CREATE TABLE t LIKE other", "unsupported: CREATE TABLE ... LIKE"},
      // Inside the column list the parser reads LIKE as a column of type "other".
      {"CREATE TABLE t (a INT, LIKE other)", "unsupported: data type: Custom(other)"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::parsed(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::frontend
