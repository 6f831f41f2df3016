// INSERT ... SELECT whose source is read a few rows at a time, against the
// same statements with the source held whole: the same leaves cell for cell
// in the table and each of its indexes, the same errors with nothing written,
// and a cancelled fill that leaves the table as it was. A chunk of three rows
// and a write page limit of a few pages force many chunks and moved pages.
#include <gtest/gtest.h>

#include "sql/write/insert_source_stream.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

constexpr std::size_t kWhole = 0;
constexpr std::size_t kTinyChunk = 3;

class InsertSelectStream : public SqlE2e {
 protected:
  ~InsertSelectStream() override { write::set_insert_source_chunk_rows(default_chunk_); }

  // 3000 source rows: texts that repeat only by case, NULLs every seventh
  // row, reals, blobs and JSON.
  void fill_source() {
    run("CREATE TABLE src (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, r REAL, b BLOB, j JSON)");
    std::string sql;
    for (int g = 1; g <= 3000; ++g) {
      const std::string text = "'k" + std::to_string(g * 37 % 1500) + "'";
      const std::string s = g % 7 == 0 ? "NULL" : g <= 1500 ? "upper(" + text + ")" : text;
      sql += (sql.empty() ? "INSERT INTO src VALUES (" : ", (") + std::to_string(g * 3 - 4000) + ", " + s + ", " +
             (g % 11 == 0 ? "NULL" : std::to_string(g % 13)) + ", " + std::to_string(g) + ".25, " +
             "X'00ff" + std::to_string(g % 10) + "0', '{\"g\": " + std::to_string(g) + "}')";
      if (g % 500 == 0) {
        run(sql);
        sql.clear();
      }
    }
  }

  bool streamed(const std::string& insert) {
    auto parsed = frontend::parse_statement(insert, false);
    EXPECT_TRUE(parsed) << insert;
    const auto* stmt = parsed ? parsed->as<frontend::InsertStmt>() : nullptr;
    if (stmt == nullptr) return false;
    const auto& catalog = connection_.session_for_internal_use().catalog;
    const TableSchema* target = catalog.lookup_table(stmt->table);
    return target != nullptr && write::streamed_insert_source(catalog, *stmt, *target).has_value();
  }

  // The outcome of `setup` then `insert` on a fresh target u, and the leaves
  // of u and its indexes afterwards; u is dropped again.
  std::pair<std::string, std::vector<std::vector<std::vector<std::uint8_t>>>> fill(const std::string& setup,
                                                                                 const std::string& insert) {
    run(setup);
    std::pair<std::string, std::vector<std::vector<std::vector<std::uint8_t>>>> out;
    out.first = exec(insert);
    out.second.push_back(leaves("u"));
    if (const auto schema = connection_.table_schema("u")) {
      for (const IndexSchema& index : schema->indexes) out.second.push_back(leaves("__idx_u_" + index.name));
    }
    run("DROP TABLE u");
    return out;
  }

  std::vector<std::vector<std::uint8_t>> leaves(std::string_view tree) { return tree_leaves(*db_, tree); }

  const std::size_t default_chunk_ = write::insert_source_chunk_rows();
};

struct FillCase {
  const char* setup;   // creates the target u
  const char* insert;  // its fill from src
  const char* outcome;
};

TEST_F(InsertSelectStream, ChunkedSourceStoresAndFailsAsTheWholeOne) {
  fill_source();
  db_->txn_manager().set_write_page_limit(8);
  const FillCase cases[] = {
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE, n INTEGER)",
       "INSERT INTO u SELECT id, s, n FROM src", "3000 rows"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, r REAL, b BLOB, j JSON);"
       "CREATE INDEX ue ON u ((n * 2 + id % 3)); CREATE INDEX up ON u (s) WHERE n > 4;"
       "CREATE INDEX un ON u (s COLLATE NOCASE, n)",
       "INSERT INTO u SELECT * FROM src", "3000 rows"},
      {"CREATE TABLE u (k TEXT PRIMARY KEY, id INTEGER UNIQUE, t TEXT DEFAULT 'dflt', n INTEGER)",
       "INSERT INTO u (id, k, n) SELECT x.id, x.j, x.id FROM src AS x", "3000 rows"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c INTEGER CHECK (c > -5000))",
       "INSERT INTO u SELECT id, s, s, src.id FROM src", "3000 rows"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT COLLATE NOCASE UNIQUE)",
       "INSERT INTO u SELECT id, s FROM src ON CONFLICT DO NOTHING", "1928 rows"},
      // Errors: nothing of u is left.
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT COLLATE NOCASE UNIQUE)",
       "INSERT INTO u SELECT id, s FROM src", "unique constraint violated on index '__uq_u_0'"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)", "INSERT INTO u SELECT id, n FROM src",
       "NOT NULL constraint failed: n"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT); INSERT INTO u VALUES (4997, 'there')",
       "INSERT INTO u SELECT id, s FROM src", "duplicate primary key"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, r INTEGER)", "INSERT INTO u SELECT id, s FROM src",
       "type mismatch: "},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT)", "INSERT INTO u SELECT id FROM src",
       "invalid value: INSERT ... SELECT column count mismatch: expected 2, got 1"},
  };
  for (const FillCase& c : cases) {
    write::set_insert_source_chunk_rows(kWhole);
    const auto whole = fill(c.setup, c.insert);
    write::set_insert_source_chunk_rows(kTinyChunk);
    run(c.setup);
    EXPECT_TRUE(streamed(c.insert)) << c.insert;
    run("DROP TABLE u");
    const auto chunked = fill(c.setup, c.insert);
    EXPECT_EQ(whole.first.substr(0, std::string_view(c.outcome).size()), c.outcome) << c.insert;
    EXPECT_EQ(chunked.first, whole.first) << c.insert;
    EXPECT_EQ(chunked.second, whole.second) << c.insert;
    if (whole.first.find(" rows") == std::string::npos) {
      // Only what the setup wrote.
      EXPECT_LE(whole.second[0].size(), 1u) << c.insert;
    } else {
      EXPECT_GT(whole.second[0].size(), 4u) << c.insert;
    }
  }
}

TEST_F(InsertSelectStream, SourcesThatMayChangeUnderTheInsertAreReadWhole) {
  fill_source();
  run("CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE); CREATE TABLE seen (id INTEGER PRIMARY KEY);"
      "CREATE TABLE v (id INTEGER PRIMARY KEY, s TEXT);"
      "CREATE TRIGGER seen_v AFTER INSERT ON v FOR EACH ROW BEGIN INSERT INTO seen VALUES (NEW.id); END");
  write::set_insert_source_chunk_rows(kTinyChunk);
  EXPECT_TRUE(streamed("INSERT INTO u SELECT id, s FROM src"));
  for (const char* whole : {
           "INSERT INTO src (id, s) SELECT id + 1, s FROM src",  // reads the table it writes
           "INSERT INTO v SELECT id, s FROM src",                // the trigger may write anything
           "INSERT INTO u SELECT id, s FROM src ON CONFLICT (s) DO UPDATE SET id = excluded.id",
           "INSERT INTO u SELECT id, s FROM src WHERE n > 3",
           "INSERT INTO u SELECT id, lower(s) FROM src",
           "INSERT INTO u SELECT id, s FROM src ORDER BY s",
           "WITH w AS (SELECT id, s FROM src) INSERT INTO u SELECT id, s FROM w",
       }) {
    EXPECT_FALSE(streamed(whole)) << whole;
  }
  // The chunks read the transaction's own earlier rows.
  run("BEGIN; INSERT INTO src (id, s) VALUES (90000, 'late')");
  EXPECT_EQ(exec("INSERT INTO u SELECT id, s FROM src"), "3001 rows");
  EXPECT_EQ(rows("SELECT s FROM u WHERE id = 90000"), "late");
  run("ROLLBACK");
  // The source never sees the rows the statement adds to it.
  EXPECT_EQ(exec("INSERT INTO src (id, s) SELECT id + 100000, s FROM src"), "3000 rows");
  EXPECT_EQ(rows("SELECT count(*) FROM src"), "6000");
}

TEST_F(InsertSelectStream, CancelledFillLeavesTheTargetAsItWas) {
  run("CREATE TABLE src (id INTEGER PRIMARY KEY, s TEXT); CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE)");
  for (int from = 0; from < 40000; from += 2000) {
    std::string sql;
    for (int g = from; g < from + 2000; ++g) {
      sql += (sql.empty() ? "INSERT INTO src VALUES (" : ", (") + std::to_string(g) + ", 'row " +
             std::to_string(g * 7919 % 40000) + "')";
    }
    run(sql);
  }
  write::set_insert_source_chunk_rows(64);
  db_->txn_manager().set_write_page_limit(8);
  int cancelled = 0;
  run_with_cancel_delays(*db_, [&] { return exec("INSERT INTO u SELECT id, s FROM src"); },
                         [&](const std::string& outcome) {
                           if (outcome == "40000 rows") {
                             ASSERT_EQ(exec("DELETE FROM u"), "40000 rows");
                             return;
                           }
                           ++cancelled;
                           EXPECT_EQ(outcome, "storage error: the operation was cancelled");
                           EXPECT_EQ(tree_entries(*db_, "u"), 0u);
                           EXPECT_EQ(tree_entries(*db_, "__idx_u___uq_u_0"), 0u);
                         });
  EXPECT_GT(cancelled, 0);
}

}  // namespace
}  // namespace orvanta::sql::session::test
