// INSERT ... SELECT with its ordered-index entries deferred past the rows,
// against the same statements row by row: the same rows, the same index
// entries byte for byte, the same answers and the same errors (which row and
// which index fails first), outside and inside BEGIN, with keys scrambled,
// nearly sorted or repeated. A budget of a few pages forces sorted runs; a
// write page limit of a few pages moves their chunks out of memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sql/catalog/index_build_runs.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/write/deferred_index_entries.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

constexpr std::size_t kFewPages = 4 * 4096;
constexpr std::size_t kSourceRows = 4000;

using Entries = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;

// How the source's text keys follow its ids.
enum class KeyOrder { Scrambled, NearlySorted };

class InsertSelectIndexEntries : public SqlE2e {
 protected:
  ~InsertSelectIndexEntries() override {
    catalog::set_index_build_run_budget(default_budget_);
    catalog::set_index_build_sorts_aside(true);
    write::set_defer_index_entries(true);
  }

  // src(id, s, n, m): s unique texts in the given order, n small repeating
  // numbers, m the id but NULL every ninth row.
  void fill_source(KeyOrder order) {
    std::vector<std::size_t> numbers(kSourceRows);
    for (std::size_t g = 0; g < kSourceRows; ++g) {
      numbers[g] = order == KeyOrder::Scrambled ? g * 7919 % kSourceRows : g + 1;
    }
    if (order == KeyOrder::NearlySorted) {
      numbers[kSourceRows - 1] = 0;  // one late key
      for (std::size_t g = 0; g < kSourceRows - 1; g += 37) {
        std::swap(numbers[g], numbers[(g * 101 + 7) % (kSourceRows - 1)]);
      }
    }
    run("CREATE TABLE src (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, m INTEGER)");
    std::string sql;
    for (std::size_t g = 0; g < kSourceRows; ++g) {
      char text[16];
      std::snprintf(text, sizeof text, "user%05zu", numbers[g]);
      sql += (sql.empty() ? "INSERT INTO src VALUES (" : ", (") + std::to_string(g) + ", '" + text + "', " +
             std::to_string(g % 13) + ", " + (g % 9 == 0 ? "NULL" : std::to_string(g)) + ")";
      if (g % 500 == 499) {
        run(sql);
        sql.clear();
      }
    }
  }

  Entries entries(std::string_view tree) {
    Entries out;
    auto read = db_->txn_manager().begin_read();
    auto scanned = catalog::scan_named_tree_read(*read, tree, [&](catalog::EntryBytes k, catalog::EntryBytes v) {
      out.emplace_back(std::vector<std::uint8_t>(k.begin(), k.end()), std::vector<std::uint8_t>(v.begin(), v.end()));
      return Result<void, SqlError>{};
    });
    EXPECT_TRUE(scanned) << scanned.error().message();
    return out;
  }

  // What a fill leaves: the outcomes of the statements, u's rows, every index
  // tree's entries and an answer through each index; u is dropped again.
  struct Seen {
    std::vector<std::string> outcomes;
    std::vector<RowText> rows;
    std::vector<Entries> indexes;

    bool operator==(const Seen&) const = default;
  };

  // `setup` creates u; the fill runs on its own, or inside BEGIN after a
  // SAVEPOINT that a failure rolls back to before the COMMIT.
  Seen fill(const std::string& setup, const std::string& insert, bool in_transaction) {
    run(setup);
    Seen seen;
    if (!in_transaction) {
      seen.outcomes.push_back(exec(insert));
    } else {
      run("BEGIN; INSERT INTO u (id, s) VALUES (-1, 'first in the transaction'); SAVEPOINT sp");
      seen.outcomes.push_back(exec(insert));
      seen.outcomes.push_back(rows("SELECT count(*) FROM u"));
      if (seen.outcomes[0].find(" rows") == std::string::npos) seen.outcomes.push_back(exec("ROLLBACK TO sp"));
      seen.outcomes.push_back(exec("COMMIT"));
    }
    seen.rows = stored_rows(*db_, connection_, "u");
    seen.outcomes.push_back(rows("SELECT count(*), min(s), max(s) FROM u WHERE s > 'user01000'"));
    seen.outcomes.push_back(rows("SELECT id FROM u WHERE s = 'user02345'"));
    if (const auto schema = connection_.table_schema("u")) {
      for (const IndexSchema& index : schema->indexes) seen.indexes.push_back(entries("__idx_u_" + index.name));
    }
    run("DROP TABLE u");
    return seen;
  }

  const std::size_t default_budget_ = catalog::index_build_run_budget();
};

struct DeferredFill {
  const char* setup;   // creates u (and may fill it)
  const char* insert;  // its fill from src
  const char* outcome;
};

const DeferredFill kFills[] = {
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE, n INTEGER); CREATE INDEX un ON u (n)",
     "INSERT INTO u SELECT id, s, n FROM src", "4000 rows"},
    // A query held whole (WHERE), expression, partial, collated and inverted
    // indexes, and entries already in the indexes.
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, m INTEGER UNIQUE);"
     "CREATE INDEX ue ON u ((n * 2 + id % 3)); CREATE INDEX up ON u (s) WHERE n > 4;"
     "CREATE INDEX uc ON u (s COLLATE NOCASE, n DESC); CREATE INDEX uf ON u USING fts (s);"
     "INSERT INTO u VALUES (100000, 'user02000x', 3, -5), (100001, 'USER00001', 9, NULL)",
     "INSERT INTO u SELECT id, s, n, m FROM src WHERE n <> 5", "3692 rows"},
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, UNIQUE (n, s))",
     "INSERT INTO u SELECT id, upper(s), n FROM src", "4000 rows"},
    // Errors, each as the row-by-row road meets it first.
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT, n INTEGER UNIQUE)", "INSERT INTO u SELECT id, s, n FROM src",
     "unique constraint violated on index '__uq_u_0'"},
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE, n INTEGER); INSERT INTO u VALUES (99999, 'user03999', 0)",
     "INSERT INTO u SELECT id, s, n FROM src", "unique constraint violated on index '__uq_u_0'"},
    // A repeated key in row 20, a NULL for NOT NULL in row 27: the key first.
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE, m INTEGER NOT NULL DEFAULT 0)",
     "INSERT INTO u SELECT id, CASE WHEN id = 20 THEN (SELECT s FROM src WHERE id = 3) ELSE s END, "
     "CASE WHEN id = 27 THEN NULL ELSE id END FROM src",
     "unique constraint violated on index '__uq_u_0'"},
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE, m INTEGER NOT NULL DEFAULT 0)",
     "INSERT INTO u SELECT id, CASE WHEN id = 27 THEN (SELECT s FROM src WHERE id = 3) ELSE s END, "
     "CASE WHEN id = 20 THEN NULL ELSE id END FROM src",
     "NOT NULL constraint failed: m"},
    // Row 30 repeats a key of the second index, row 40 one of the first.
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE, m INTEGER UNIQUE)",
     "INSERT INTO u SELECT id, CASE WHEN id = 40 THEN (SELECT s FROM src WHERE id = 3) ELSE s END, "
     "CASE WHEN id = 30 THEN 1 ELSE id END FROM src",
     "unique constraint violated on index '__uq_u_1'"},
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE); INSERT INTO u VALUES (3999, 'taken')",
     "INSERT INTO u SELECT id, s FROM src", "duplicate primary key"},
};

TEST_F(InsertSelectIndexEntries, DeferredEntriesStoreAndFailAsRowByRow) {
  for (const KeyOrder order : {KeyOrder::Scrambled, KeyOrder::NearlySorted}) {
    fill_source(order);
    db_->txn_manager().set_write_page_limit(8);
    for (const DeferredFill& c : kFills) {
      for (const bool in_transaction : {false, true}) {
        SCOPED_TRACE(std::string(c.insert) + (in_transaction ? " inside BEGIN" : "") +
                     (order == KeyOrder::Scrambled ? ", scrambled" : ", nearly sorted"));
        write::set_defer_index_entries(false);
        catalog::set_index_build_run_budget(default_budget_);
        const Seen row_by_row = fill(c.setup, c.insert, in_transaction);
        EXPECT_EQ(row_by_row.outcomes[0].substr(0, std::string_view(c.outcome).size()), c.outcome);
        write::set_defer_index_entries(true);
        // Runs sorted on a pool thread and runs sorted where they are written.
        const std::pair<std::size_t, bool> roads[] = {{default_budget_, true}, {kFewPages, true}, {kFewPages, false}};
        for (const auto& [budget, aside] : roads) {
          catalog::set_index_build_run_budget(budget);
          catalog::set_index_build_sorts_aside(aside);
          EXPECT_TRUE(fill(c.setup, c.insert, in_transaction) == row_by_row)
              << "budget " << budget << (aside ? ", sorted aside" : ", sorted in place");
        }
        catalog::set_index_build_sorts_aside(true);
      }
    }
    run("DROP TABLE src");
  }
}

// Deferred entries go into the index in key order, as an index build writes
// them: the same leaves as CREATE INDEX over the source, where entries put
// one by one at scattered places leave half-filled leaves.
TEST_F(InsertSelectIndexEntries, ScrambledFillWritesTheLeavesOfOneSortedPass) {
  fill_source(KeyOrder::Scrambled);
  run("CREATE UNIQUE INDEX us ON src (s); CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE)");
  ASSERT_EQ(exec("INSERT INTO u SELECT id, s FROM src"), "4000 rows");
  const auto built = tree_leaves(*db_, "__idx_src_us");
  EXPECT_GT(built.size(), 4u);
  EXPECT_EQ(tree_leaves(*db_, "__idx_u___uq_u_0"), built);
}

}  // namespace
}  // namespace orvanta::sql::session::test
