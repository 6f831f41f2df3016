// Atom tables: the shapes' tables and indexes, the key-column check of
// encrypted tables and the shape check of their cursor index.
#include "mem/atoms/atom_tables.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mem/memory_fixture.h"
#include "sql/rows/table_schema.h"

namespace orvanta::mem {
namespace {

// Creates atom tables in an in-memory database and checks what ensure_atom_table and
// ensure_atom_cursor_index build, accept or refuse. The tests look at the schema the database
// reports through index_names and column_type, not only at the returned result. ensure_index turns
// a result into "ok" or its error message, so accepted and refused shapes fit in one table of
// cases.
class AtomTables : public ::testing::Test {
 protected:
  std::vector<std::string> index_names(std::string_view table) {
    std::optional<sql::TableSchema> schema = db_.conn().table_schema(table);
    EXPECT_TRUE(schema) << table;
    std::vector<std::string> names;
    if (schema)
      for (const sql::IndexSchema& index : schema->indexes) names.push_back(index.name);
    // Sorted so that the expected lists do not depend on the order in which the schema reports its
    // indexes.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string column_type(std::string_view table, std::string_view column) {
    std::optional<sql::TableSchema> schema = db_.conn().table_schema(table);
    // An empty string means that the table has no column of this name.
    for (const sql::TableColumn& c : schema->columns)
      if (c.name == column) return c.data_type.to_string();
    return "";
  }
  std::string ensure_index(std::string_view table) {
    auto ensured = ensure_atom_cursor_index(db_.conn(), table);
    return ensured ? "ok" : ensured.error().message();
  }

  test::MemoryDatabase db_{test::MemoryDatabase::in_memory()};
};

TEST_F(AtomTables, EncryptedShapeGetsItsKeyAndCursorIndexes) {
  // Dimension, metric and the encrypted flag make up the table name: 8, L2 and true give
  // memory_atoms_d8_l2_enc. This shape has none of the _ann and _jsonb indexes that the plaintext
  // one gets.
  ASSERT_TRUE(ensure_atom_table(db_.conn(), 8, EmbeddingMetric::L2, true));
  EXPECT_EQ(index_names("memory_atoms_d8_l2_enc"),
            (std::vector<std::string>{"memory_atoms_d8_l2_enc_ri", "memory_atoms_d8_l2_enc_rk"}));
  EXPECT_EQ(column_type("memory_atoms_d8_l2_enc", "sealed"), "BLOB");
  // Ensuring again changes nothing.
  ASSERT_TRUE(ensure_atom_table(db_.conn(), 8, EmbeddingMetric::L2, true));
  EXPECT_EQ(index_names("memory_atoms_d8_l2_enc").size(), 2u);
}

TEST_F(AtomTables, PlaintextShapeIsCreatedOnceAndThenTrusted) {
  ASSERT_TRUE(ensure_atom_table(db_.conn(), 4, EmbeddingMetric::Cosine, false));
  EXPECT_EQ(index_names("memory_atoms_d4_cosine"),
            (std::vector<std::string>{"memory_atoms_d4_cosine_ann", "memory_atoms_d4_cosine_jsonb",
                                      "memory_atoms_d4_cosine_rk"}));
  db_.exec("DROP INDEX memory_atoms_d4_cosine_rk");
  ASSERT_TRUE(ensure_atom_table(db_.conn(), 4, EmbeddingMetric::Cosine, false));
  // The dropped index stays dropped: for a plaintext table that already exists, the second call
  // succeeds without putting its indexes back.
  EXPECT_EQ(index_names("memory_atoms_d4_cosine").size(), 2u);

  // The smallest dimension here and the largest that 16 bits hold; each gets its own table with a
  // vector column of that width.
  for (std::uint16_t dim : {std::uint16_t{1}, std::uint16_t{65535}}) {
    ASSERT_TRUE(ensure_atom_table(db_.conn(), dim, EmbeddingMetric::Inner, false));
    EXPECT_EQ(column_type(fmt::format("memory_atoms_d{}_inner", dim), "embedding"),
              fmt::format("VECTOR({})", dim));
  }
}

TEST_F(AtomTables, EncryptedTablesWithoutKeyColumnsAreRefusedUntouched) {
  db_.exec(
      "CREATE TABLE memory_atoms_d8_l2_enc (id INTEGER PRIMARY KEY, region_id INTEGER, "
      "sealed BLOB)");
  auto refused = ensure_atom_table(db_.conn(), 8, EmbeddingMetric::L2, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "encrypted atoms table 'memory_atoms_d8_l2_enc' is missing key_slot/key_gen columns "
            "(pre-per-atom-erasure schema); recreate the database");
  // The refusal has to come before any index is created, so the old table is left as it was found.
  EXPECT_TRUE(index_names("memory_atoms_d8_l2_enc").empty());
}

TEST_F(AtomTables, CursorIndexMustHaveExactlyItsShape) {
  const std::string refused =
      "atom cursor index 't_ri' must cover (region_id, id) without a predicate";
  struct Case {
    const char* index_sql;  // null: no index beforehand
    std::string outcome;
  };
  // The name t_ri alone is not enough. Uniqueness is allowed, but swapped columns, a predicate, a
  // missing or extra column, or an expression in place of id are each refused.
  const Case cases[] = {
      {nullptr, "ok"},
      {"CREATE INDEX t_ri ON t (region_id, id)", "ok"},
      {"CREATE UNIQUE INDEX t_ri ON t (region_id, id)", "ok"},
      {"CREATE INDEX t_ri ON t (id, region_id)", refused},
      {"CREATE INDEX t_ri ON t (region_id, id) WHERE region_id > 0", refused},
      {"CREATE INDEX t_ri ON t (region_id)", refused},
      {"CREATE INDEX t_ri ON t (region_id, id, kind)", refused},
      {"CREATE INDEX t_ri ON t (region_id, (id + 1))", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index_sql ? c.index_sql : "no index");
    // Dropping the table takes its t_ri index with it, so no case sees the index of the one
    // before.
    db_.exec("DROP TABLE IF EXISTS t");
    db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, region_id INTEGER, kind TEXT)");
    if (c.index_sql) db_.exec(c.index_sql);
    EXPECT_EQ(ensure_index("t"), c.outcome);
  }
  EXPECT_EQ(ensure_index("absent"), "atom table 'absent' is missing");
}

}  // namespace
}  // namespace orvanta::mem
