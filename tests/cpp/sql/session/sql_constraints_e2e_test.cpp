// Constraint indexes and foreign keys as SQL text through a connection: the
// indexes CREATE TABLE makes, the errors of bad foreign-key definitions,
// deferred checks at COMMIT, and TEMP tables with foreign keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Takes its argument by value, so the caller's string keeps its case. The cast to unsigned char is
// needed because std::tolower is undefined for negative values other than EOF, which a plain char
// can hold.
std::string lowercase_copy(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class SqlConstraints : public SqlE2e {
 protected:
  // Reads the names from the connection's schema of the table and gives an empty list when no
  // schema comes back. Sorting makes comparisons independent of the order in which the indexes are
  // stored.
  std::vector<std::string> index_names(std::string_view table) {
    std::vector<std::string> names;
    auto schema = connection_.table_schema(table);
    if (schema) {
      for (const IndexSchema& ix : schema->indexes) names.push_back(ix.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SqlConstraints, CreateTableMakesTheConstraintIndexes) {
  run("CREATE TABLE t (a INT PRIMARY KEY, b TEXT UNIQUE, c TEXT UNIQUE);"
      "CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY)");
  // The INT primary key adds no entry here, so only the two UNIQUE columns show, numbered from 0.
  // The NOCASE text key of n does get an index of its own.
  EXPECT_EQ(index_names("t"), (std::vector<std::string>{"__uq_t_0", "__uq_t_1"}));
  EXPECT_EQ(index_names("n"), (std::vector<std::string>{"__pk_n"}));
  // The two constraint names differ only in case and still collide; the message quotes the second
  // spelling.
  EXPECT_EQ(exec("CREATE TABLE d (a INT PRIMARY KEY, b INT, c INT, CONSTRAINT dup UNIQUE (b), "
                 "CONSTRAINT DUP UNIQUE (c))"),
            "index 'DUP' already exists");
  // The refused statement must leave no table behind, not even one without the second index.
  EXPECT_FALSE(connection_.table_schema("d"));
  // The NOCASE key refuses a second spelling of a stored key.
  EXPECT_EQ(exec("INSERT INTO n VALUES ('Key')"), "1 rows");
  EXPECT_EQ(exec("INSERT INTO n VALUES ('KEY')"), "duplicate primary key");
  EXPECT_EQ(rows("SELECT k FROM n"), "Key");
}

TEST_F(SqlConstraints, ForeignKeyDefinitionErrors) {
  run("CREATE TABLE p (id INT PRIMARY KEY, v INT, u INT UNIQUE)");
  // v has no unique index, so c2 is refused, while u is backed by its UNIQUE. c4 reaches the
  // primary key although table and column are written in the other case.
  const std::vector<SqlCase> cases = {
      {"CREATE TABLE c1 (a INT PRIMARY KEY, r INT REFERENCES nope (id))",
       "unsupported: FOREIGN KEY references non-existent table 'nope'"},
      {"CREATE TABLE c2 (a INT PRIMARY KEY, r INT REFERENCES p (v))",
       "unsupported: no compatible unique index backs the referenced columns in 'p'"},
      {"CREATE TABLE c3 (a INT PRIMARY KEY, r INT REFERENCES p (u))", "ok"},
      {"CREATE TABLE c4 (a INT PRIMARY KEY, r INT REFERENCES P (ID))", "ok"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  EXPECT_FALSE(connection_.table_schema("c1"));
  EXPECT_FALSE(connection_.table_schema("c2"));
  // p is empty, so 5 has no parent. An unnamed constraint is reported by the parent table's name,
  // in lower case even for c4, which wrote P.
  EXPECT_EQ(exec("INSERT INTO c3 VALUES (1, 5)"), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(exec("INSERT INTO c4 VALUES (1, 5)"), "FOREIGN KEY constraint violated: p");
}

TEST_F(SqlConstraints, NamedForeignKeyConstraintsInAnyCase) {
  run("CREATE TABLE p (id INT PRIMARY KEY); INSERT INTO p VALUES (1)");
  for (const char* sql : {"CREATE TABLE lower_c (a INT PRIMARY KEY, r INT, CONSTRAINT child_fk FOREIGN KEY (r) REFERENCES p (id))",
                          "CREATE TABLE upper_c (a INT PRIMARY KEY, r INT, CONSTRAINT Child_FK FOREIGN KEY (r) REFERENCES p (id))"}) {
    ASSERT_EQ(exec(sql), "ok") << sql;
  }
  for (const char* table : {"lower_c", "upper_c"}) {
    SCOPED_TRACE(table);
    const std::string t = table;
    EXPECT_EQ(exec("INSERT INTO " + t + " VALUES (1, 1)"), "1 rows");
    // The error repeats the constraint name as declared, unlike the index names checked below,
    // which must be lower-case.
    const std::string constraint = t == "lower_c" ? "child_fk" : "Child_FK";
    EXPECT_EQ(exec("INSERT INTO " + t + " VALUES (2, 7)"), "FOREIGN KEY constraint violated: " + constraint);
    EXPECT_EQ(rows("SELECT a FROM " + t + " WHERE r = 1"), "1");
    for (const std::string& name : index_names(table)) {
      EXPECT_EQ(name, lowercase_copy(name)) << "index names are stored lower-case";
    }
  }
  // A reopened catalog still finds the index of the capitalised name.
  Connection other = connect(db_);
  // Keys 3 and 4 are unused in upper_c, so only the foreign key decides: parent 1 exists and 9
  // does not.
  EXPECT_EQ(outcome(other.execute("INSERT INTO upper_c VALUES (3, 1)")), "ok");
  EXPECT_EQ(outcome(other.execute("INSERT INTO upper_c VALUES (4, 9)")), "FOREIGN KEY constraint violated: Child_FK");
}

TEST_F(SqlConstraints, DeferredForeignKeyAtCommit) {
  run("CREATE TABLE p (id INT PRIMARY KEY);"
      "CREATE TABLE c (a INT PRIMARY KEY, r INT REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
  ASSERT_EQ(exec("BEGIN"), "ok");
  EXPECT_EQ(exec("INSERT INTO c VALUES (1, 10)"), "1 rows");
  // 99 is a valid row but not the parent 10 that c waits for, so COMMIT fails. Its absence
  // afterwards shows that the whole transaction is undone, not just the offending row.
  EXPECT_EQ(exec("INSERT INTO p VALUES (99)"), "1 rows");
  EXPECT_EQ(exec("COMMIT"), "FOREIGN KEY constraint violated: p");
  // The failed COMMIT also ends the transaction, which lets the next BEGIN succeed.
  EXPECT_FALSE(connection_.in_transaction());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM c"), "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM p"), "0");

  // The parent arriving later in the same transaction satisfies the check.
  ASSERT_EQ(exec("BEGIN"), "ok");
  EXPECT_EQ(exec("INSERT INTO c VALUES (2, 20)"), "1 rows");
  EXPECT_EQ(exec("INSERT INTO p VALUES (20)"), "1 rows");
  EXPECT_EQ(exec("COMMIT"), "ok");
  EXPECT_EQ(rows("SELECT a, r FROM c"), "2|20");
}

TEST_F(SqlConstraints, TempTableForeignKeyToItself) {
  // Each table references itself while it is being created, so the name must resolve to the table
  // under definition, in Node's case across different spellings.
  const std::vector<SqlCase> cases = {
      {"CREATE TEMP TABLE tree (id INT PRIMARY KEY, parent INT REFERENCES tree (id))", "ok"},
      {"CREATE TEMP TABLE Node (id INT PRIMARY KEY, up INT REFERENCES NODE (id))", "ok"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  // A NULL parent is not checked, which is how the first row gets in; row 2 then finds parent 1,
  // while 7 matches nothing.
  EXPECT_EQ(exec("INSERT INTO tree VALUES (1, NULL)"), "1 rows");
  EXPECT_EQ(exec("INSERT INTO tree VALUES (2, 1)"), "1 rows");
  EXPECT_EQ(exec("INSERT INTO tree VALUES (3, 7)"), "FOREIGN KEY constraint violated: tree");
  EXPECT_EQ(rows("SELECT id, parent FROM tree ORDER BY id"), "1|NULL, 2|1");
  EXPECT_EQ(exec("INSERT INTO node VALUES (1, 1)"), "1 rows");
  // A row referencing its own key passes whatever letter case names the table.
  run("CREATE TABLE Perm (id INT PRIMARY KEY, up INT REFERENCES PERM (id))");
  EXPECT_EQ(exec("INSERT INTO perm VALUES (1, 1)"), "1 rows");
  // 3 is neither a stored key nor this row's own key 2, so the self-reference allowance does not
  // cover it.
  EXPECT_EQ(exec("INSERT INTO perm VALUES (2, 3)"), "FOREIGN KEY constraint violated: perm");
}

}  // namespace
}  // namespace orvanta::sql::session::test
