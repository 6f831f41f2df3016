// CREATE TABLE through the front end's statement tree: the schema it stores,
// the constraint indexes with their names and trees, and the errors of its
// checks in the order they run.
#include <gtest/gtest.h>

#include "ddl_test_support.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/index_build.h"

namespace orvanta::sql::ddl {
namespace {

using test::DdlDb;

std::vector<std::string> index_names(const TableSchema& t) {
  std::vector<std::string> out;
  for (const IndexSchema& ix : t.indexes) out.push_back(ix.name);
  return out;
}

TEST(CreateTable, unique_columns_get_named_indexes_and_trees) {
  DdlDb d;
  ASSERT_EQ(d.create("CREATE TABLE t (a INT PRIMARY KEY, b TEXT UNIQUE, c TEXT UNIQUE)"), "");
  const TableSchema* t = d.catalog.lookup_table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(index_names(*t), (std::vector<std::string>{"__uq_t_0", "__uq_t_1"}));
  for (const IndexSchema& ix : t->indexes) {
    EXPECT_TRUE(ix.unique);
    EXPECT_TRUE(catalog::is_plain_btree(ix));
  }
  EXPECT_EQ(t->indexes[0].columns[0].column()->position, 1);
  EXPECT_EQ(t->indexes[1].columns[0].column()->position, 2);
  EXPECT_TRUE(d.tree_exists("t"));
  EXPECT_TRUE(d.tree_exists("__idx_t___uq_t_0"));
  EXPECT_TRUE(d.tree_exists("__idx_t___uq_t_1"));

  // The stored row loads back into the same definition in a fresh session.
  auto read = d.db.manager->begin_read();
  auto fresh = catalog::Catalog::load_read(d.registry, *read);
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_NE(fresh->lookup_table("T"), nullptr);
  EXPECT_EQ(index_names(*fresh->lookup_table("T")), index_names(*t));
}

TEST(CreateTable, collated_primary_keys_get_an_equality_index) {
  DdlDb d;
  ASSERT_EQ(d.create("CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY, v INT)"), "");
  const TableSchema* n = d.catalog.lookup_table("n");
  ASSERT_EQ(index_names(*n), std::vector<std::string>{"__pk_n"});
  EXPECT_TRUE(catalog::is_pk_equality_index(*n, n->indexes[0]));
  EXPECT_EQ(n->indexes[0].columns[0].column()->collation, Collation::NoCase);
  EXPECT_TRUE(d.tree_exists("__idx_n___pk_n"));

  ASSERT_EQ(d.create("CREATE TABLE iv (k INTERVAL PRIMARY KEY)"), "");
  const TableSchema* iv = d.catalog.lookup_table("iv");
  ASSERT_EQ(index_names(*iv), std::vector<std::string>{"__pk_iv"});
  EXPECT_EQ(iv->indexes[0].columns[0].column()->collation, Collation::IntervalLength);

  // A binary TEXT or an INTEGER key needs none.
  ASSERT_EQ(d.create("CREATE TABLE b (k TEXT PRIMARY KEY)"), "");
  ASSERT_EQ(d.create("CREATE TABLE i (k INTEGER PRIMARY KEY)"), "");
  EXPECT_TRUE(d.catalog.lookup_table("b")->indexes.empty());
  EXPECT_TRUE(d.catalog.lookup_table("i")->indexes.empty());
  EXPECT_FALSE(d.catalog.pk_equality_pending());
}

TEST(CreateTable, unique_constraint_rules) {
  DdlDb d;
  // On the key itself: none; the same columns twice: one, whatever the name.
  ASSERT_EQ(d.create("CREATE TABLE u (a INT, b INT, c INT, PRIMARY KEY (a), UNIQUE (a), UNIQUE (b, c), "
                     "CONSTRAINT again UNIQUE (b, c), CONSTRAINT Named UNIQUE (c))"),
            "");
  EXPECT_EQ(index_names(*d.catalog.lookup_table("u")), (std::vector<std::string>{"__uq_u_1", "named"}));
  EXPECT_EQ(d.create("CREATE TABLE v (a INT PRIMARY KEY, b INT, c INT, CONSTRAINT x UNIQUE (b), "
                     "CONSTRAINT X UNIQUE (c))"),
            "index 'X' already exists");
  EXPECT_EQ(d.catalog.lookup_table("v"), nullptr);
}

TEST(CreateTable, table_level_key_columns_become_not_null) {
  DdlDb d;
  ASSERT_EQ(d.create("CREATE TABLE Orders (Id INT, Region TEXT, note TEXT, PRIMARY KEY (region, ID))"), "");
  const TableSchema* t = d.catalog.lookup_table("ORDERS");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "orders");
  EXPECT_EQ(t->primary_key, (std::vector<std::uint16_t>{1, 0}));
  EXPECT_FALSE(t->columns[0].nullable);
  EXPECT_FALSE(t->columns[1].nullable);
  EXPECT_TRUE(t->columns[2].nullable);
  EXPECT_EQ(t->columns[1].name, "region");
  EXPECT_TRUE(d.tree_exists("orders"));
}

TEST(CreateTable, checks_fail_in_order_with_their_messages) {
  DdlDb d;
  ASSERT_EQ(d.create("CREATE TABLE p (id INT PRIMARY KEY, code TEXT, tag TEXT UNIQUE)"), "");
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"CREATE TABLE P (x INT PRIMARY KEY)", "table 'P' already exists"},
      {"CREATE TABLE q (x INT)", "primary key required"},
      {"CREATE TABLE q (A INT PRIMARY KEY, a INT)", "duplicate column: a"},
      {"CREATE TABLE q (x INT, PRIMARY KEY (x, X))", "duplicate column: X"},
      {"CREATE TABLE q (x INT, PRIMARY KEY (y))", "column 'y' not found"},
      {"CREATE TABLE q (x INT PRIMARY KEY, a INT, b INT GENERATED ALWAYS AS (a + 1) STORED, "
       "c INT GENERATED ALWAYS AS (b * 2) STORED)",
       "GENERATED column 'c' cannot reference another generated column"},
      {"CREATE TABLE q (x INT PRIMARY KEY, UNIQUE (nope))", "column 'nope' not found"},
      {"CREATE TABLE q (x INT PRIMARY KEY, r INT REFERENCES missing (id))",
       "unsupported: FOREIGN KEY references non-existent table 'missing'"},
      {"CREATE TABLE q (x INT PRIMARY KEY, r TEXT REFERENCES p (code))",
       "unsupported: no compatible unique index backs the referenced columns in 'p'"},
      {"CREATE TABLE q (x INT PRIMARY KEY, r INT REFERENCES p (nope))", "column 'nope' not found"},
      {"CREATE TABLE q (x INT PRIMARY KEY, r INT, s INT, FOREIGN KEY (r, s) REFERENCES p (id))",
       "unsupported: foreign key column count mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.create(c.sql), c.error) << c.sql;
  }
  EXPECT_EQ(d.catalog.lookup_table("q"), nullptr);
  EXPECT_FALSE(d.tree_exists("q"));
  // IF NOT EXISTS over a table in use changes nothing.
  EXPECT_EQ(d.create("CREATE TABLE IF NOT EXISTS p (other INT PRIMARY KEY)"), "");
  EXPECT_EQ(d.catalog.lookup_table("p")->columns[0].name, "id");
}

TEST(CreateTable, foreign_keys_get_child_side_indexes) {
  DdlDb d;
  ASSERT_EQ(d.create("CREATE TABLE p (id INT PRIMARY KEY, tag TEXT COLLATE NOCASE UNIQUE)"), "");
  ASSERT_EQ(d.create("CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p (id), "
                     "ptag TEXT, CONSTRAINT fk1 FOREIGN KEY (ptag) REFERENCES p (tag), "
                     "FOREIGN KEY (pid) REFERENCES p (id))"),
            "");
  const TableSchema* c = d.catalog.lookup_table("c");
  // The third key covers the same columns as the first: no second index.
  ASSERT_EQ(index_names(*c), (std::vector<std::string>{"__fk_c_0", "__fk_c_fk1"}));
  EXPECT_FALSE(c->indexes[0].unique);
  EXPECT_EQ(c->indexes[1].columns[0].column()->collation, Collation::NoCase);
  EXPECT_TRUE(d.tree_exists("__idx_c___fk_c_0"));
  EXPECT_TRUE(d.tree_exists("__idx_c___fk_c_fk1"));
  EXPECT_FALSE(d.catalog.fk_equality_pending());

  // A name used by any table's index takes the next suffix; a self-reference
  // to the new table's own key is fine.
  ASSERT_EQ(d.create("CREATE TABLE s (id INT PRIMARY KEY, x INT, CONSTRAINT __fk_k_0 UNIQUE (x))"), "");
  ASSERT_EQ(d.create("CREATE TABLE k (id INT PRIMARY KEY, parent INT REFERENCES k (id))"), "");
  EXPECT_EQ(index_names(*d.catalog.lookup_table("k")), std::vector<std::string>{"__fk_k_0_1"});
}

}  // namespace
}  // namespace orvanta::sql::ddl
