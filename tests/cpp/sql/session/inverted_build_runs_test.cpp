// GIN and full-text index builds past the sort's memory budget, against the
// same builds held in memory: the same leaves cell for cell, the same answers,
// the same cells as the row-by-row upkeep of an index made before the rows,
// and nothing left behind by a cancelled build. A budget of a few pages forces
// the runs; a write page limit of a few pages moves their chunks out of
// memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sql/catalog/index_build_runs.h"
#include "sql_e2e_support.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {
namespace {

constexpr std::size_t kInvertedTinyBudget = 4 * 4096;

// The column list of the documents table, without its name.
constexpr const char* kDocsColumns =
    "(g TEXT, id INTEGER, j JSONB, body TEXT, v TSVECTOR, n INTEGER, PRIMARY KEY (g, id))";

// The values of document row `id`: JSON documents (NULL every 11th, empty
// every 13th) sharing the member "all" and, in half the rows, a member whose
// name holds the separator byte 0x1F right after the name of another member
// (its term extends that member's term past the separator); texts (NULL every
// 9th, empty every 10th) all holding the word "shared", so its posting list
// spans every run; the texts' vectors; a number for the partial indexes.
std::string inverted_docs_row(int id) {
  static const char* const words[] = {"river", "stone", "light", "garden", "winter", "paper", "engine",
                                      "silver", "forest", "window", "market", "candle", "thunder"};
  std::string json;
  if (id % 11 == 0) {
    json = "NULL";
  } else if (id % 13 == 0) {
    json = "'{}'";
  } else {
    json = R"('{"all":1,"k":"v)" + std::to_string(id % 50) + R"(","tags":["t)" + std::to_string(id % 7) + R"(",)" +
           std::to_string(id % 3) + "]" + (id % 2 == 0 ? R"(,"a":{"b":true})" : R"(,"a\u001f\u0001":2)") + "}'";
  }
  std::string body;
  if (id % 9 == 0) {
    body = "NULL";
  } else if (id % 10 == 0) {
    body = "''";
  } else {
    body = "'shared";
    for (int w = 0; w < 1 + id % 4; ++w) body += std::string(" ") + words[(id * 7 + w * 5) % 13];
    body += " " + std::to_string(id % 97) + "'";
  }
  const std::string vector = body == "NULL" ? "NULL" : "to_tsvector('english', " + body + ")";
  return "'grp" + std::to_string(id % 5) + "', " + std::to_string(id) + ", " + json + ", " + body + ", " + vector +
         ", " + std::to_string(id % 13);
}

class InvertedBuildRunsTest : public SqlE2e {
 protected:
  ~InvertedBuildRunsTest() override { catalog::set_index_build_run_budget(default_budget_); }

  // Rows 1..count of `table` (made with the documents' columns).
  void fill_docs(const std::string& table, int count) {
    run("CREATE TABLE " + table + " " + kDocsColumns);
    std::string sql;
    for (int id = 1; id <= count; ++id) {
      sql += (sql.empty() ? "INSERT INTO " + table + " VALUES (" : ", (") + inverted_docs_row(id) + ")";
      if (id % 500 == 0 || id == count) {
        run(sql);
        sql.clear();
      }
    }
  }

  std::vector<std::vector<std::uint8_t>> leaves(std::string_view tree) { return tree_leaves(*db_, tree); }

  // Every cell of a tree's leaves, back to back: the entries regardless of
  // how they were cut into pages.
  std::vector<std::uint8_t> cells(std::string_view tree) {
    std::vector<std::uint8_t> out;
    for (const auto& leaf : leaves(tree)) out.insert(out.end(), leaf.begin(), leaf.end());
    return out;
  }

  const std::size_t default_budget_ = catalog::index_build_run_budget();
};

TEST_F(InvertedBuildRunsTest, RunsBuildTheSameTreeAsTheBuildInMemory) {
  fill_docs("d", 3000);
  const struct {
    const char* create;  // an index "ix" on d
    const char* query;   // answered through it
  } cases[] = {
      {"CREATE INDEX ix ON d USING gin (j)", "SELECT count(*), sum(id) FROM d WHERE j @> '{\"k\": \"v3\"}'"},
      {"CREATE INDEX ix ON d USING gin (j) WITH (ops = jsonb_path_ops)",
       "SELECT count(*), sum(id) FROM d WHERE j @> '{\"tags\": [\"t2\"]}'"},
      {"CREATE INDEX ix ON d USING fts (body)",
       "SELECT count(*), sum(id) FROM d WHERE body @@ to_tsquery('english', 'shared & forest')"},
      {"CREATE INDEX ix ON d USING fts (body) WITH (config = 'simple')",
       "SELECT count(*), sum(id) FROM d WHERE body @@ to_tsquery('simple', 'gardens | 42')"},
      {"CREATE INDEX ix ON d USING fts (v)",
       "SELECT count(*), sum(id) FROM d WHERE v @@ to_tsquery('english', 'window & !paper')"},
      {"CREATE INDEX ix ON d USING gin (j) WHERE n > 4", "SELECT count(*), sum(id) FROM d WHERE j ? 'all' AND n > 4"},
      {"CREATE INDEX ix ON d USING fts (body) WHERE n % 3 = 0",
       "SELECT count(*), sum(id) FROM d WHERE body @@ to_tsquery('english', 'shared') AND n % 3 = 0"},
  };
  db_->txn_manager().set_write_page_limit(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    catalog::set_index_build_run_budget(default_budget_);
    ASSERT_EQ(exec(c.create), "ok");
    const auto in_memory = leaves("__idx_d_ix");
    const std::string answer = rows(c.query);
    EXPECT_GT(in_memory.size(), 4u);
    EXPECT_NE(answer.substr(0, 2), "0|");
    // The same index kept up row by row from an empty table holds the same
    // cells (in other pages).
    const std::string upkept = std::string(c.create).replace(std::string(c.create).find(" d "), 3, " e ");
    fill_docs("e", 0);
    ASSERT_EQ(exec(upkept), "ok");
    ASSERT_EQ(exec("INSERT INTO e SELECT * FROM d"), "3000 rows");
    EXPECT_EQ(cells("__idx_e_ix"), cells("__idx_d_ix"));
    ASSERT_EQ(exec("DROP TABLE e"), "ok");

    ASSERT_EQ(exec("DROP INDEX ix"), "ok");
    catalog::set_index_build_run_budget(kInvertedTinyBudget);
    ASSERT_EQ(exec(c.create), "ok");
    EXPECT_EQ(leaves("__idx_d_ix"), in_memory);
    EXPECT_EQ(rows(c.query), answer);
    ASSERT_EQ(exec("REINDEX ix"), "ok");
    EXPECT_EQ(leaves("__idx_d_ix"), in_memory) << "REINDEX";
    ASSERT_EQ(exec("DROP INDEX ix"), "ok");
    // CONCURRENTLY: the snapshot gives its entries up past the budget and
    // the write phase builds through runs; within it, the snapshot's own.
    std::string concurrent = c.create;
    concurrent.insert(concurrent.find("INDEX") + 5, " CONCURRENTLY");
    for (const std::size_t budget : {kInvertedTinyBudget, default_budget_}) {
      catalog::set_index_build_run_budget(budget);
      ASSERT_EQ(exec(concurrent), "ok");
      EXPECT_EQ(leaves("__idx_d_ix"), in_memory) << "CONCURRENTLY under a budget of " << budget;
      EXPECT_EQ(rows(c.query), answer);
      ASSERT_EQ(exec("DROP INDEX ix"), "ok");
    }
  }
}

// Rows whose terms first ascend row after row, for more entries than a
// budget checks at once, then sort before them: the build's first entries
// look like a stream of an ordered index, yet the tree holds the same cells
// as the row-by-row upkeep, at the default budget and at a tiny one.
TEST_F(InvertedBuildRunsTest, TermsAscendingForAWhileBuildTheSameCells) {
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, body TEXT)");
  run("CREATE TABLE e (id INTEGER PRIMARY KEY, body TEXT)");
  run("CREATE INDEX ex ON e USING fts (body) WITH (config = 'simple')");
  std::string sql;
  for (int id = 1; id <= 16000; ++id) {
    char word[16];
    std::snprintf(word, sizeof word, id <= 14000 ? "w%05d" : "a%05d", id);
    sql += (sql.empty() ? "INSERT INTO d VALUES (" : ", (") + std::to_string(id) + ", '" + word + "')";
    if (id % 500 == 0) {
      run(sql);
      sql.clear();
    }
  }
  ASSERT_EQ(exec("INSERT INTO e SELECT * FROM d"), "16000 rows");
  for (const std::size_t budget : {default_budget_, kInvertedTinyBudget}) {
    catalog::set_index_build_run_budget(budget);
    ASSERT_EQ(exec("CREATE INDEX ix ON d USING fts (body) WITH (config = 'simple')"), "ok") << budget;
    EXPECT_EQ(cells("__idx_d_ix"), cells("__idx_e_ex")) << budget;
    EXPECT_EQ(rows("SELECT count(*), sum(id) FROM d WHERE body @@ to_tsquery('simple', 'a15000 | w00007')"),
              "2|15007");
    ASSERT_EQ(exec("DROP INDEX ix"), "ok");
  }
}

TEST_F(InvertedBuildRunsTest, CancelledBuildLeavesTheTableAsItWas) {
  fill_docs("d", 20000);
  auto table_state = [&] {
    return rows("SELECT count(*), sum(id), sum(length(body)), count(j) FROM d") + " in " +
           std::to_string(leaves("d").size()) + " leaves";
  };
  const std::string before = table_state();
  const std::size_t indexes = connection_.table_schema("d")->indexes.size();
  const std::size_t page_limit = db_->txn_manager().write_page_limit();
  catalog::set_index_build_run_budget(kInvertedTinyBudget);
  db_->txn_manager().set_write_page_limit(8);
  for (const char* create : {"CREATE INDEX cx ON d USING gin (j)", "CREATE INDEX cx ON d USING fts (body)"}) {
    // The cancel lands where the delay puts it: before the walk, inside it,
    // or in the merge. Each cancelled build leaves neither an index nor a
    // changed table.
    int cancelled = 0;
    run_with_cancel_delays(*db_, [&] { return exec(create); }, [&](const std::string& outcome) {
      if (outcome == "ok") {
        ASSERT_EQ(exec("DROP INDEX cx"), "ok");
        return;
      }
      ++cancelled;
      EXPECT_EQ(outcome, "storage error: the operation was cancelled");
      EXPECT_EQ(tree_entries(*db_, "__idx_d_cx"), std::nullopt);
      EXPECT_EQ(table_state(), before);
    });
    EXPECT_GT(cancelled, 0) << create;
  }
  db_->txn_manager().set_write_page_limit(page_limit);
  EXPECT_EQ(connection_.table_schema("d")->indexes.size(), indexes);
}

}  // namespace
}  // namespace orvanta::sql::session::test
