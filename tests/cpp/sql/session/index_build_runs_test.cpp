// Index builds past the sort's memory budget, against the same builds held in
// memory: the same leaves cell for cell, the same errors, and nothing left
// behind by a failed or cancelled build. A budget of a few pages forces the
// runs; a write page limit of a few pages moves their chunks out of memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <functional>
#include <string>
#include <utility>

#include "sql/catalog/index_build_runs.h"
#include "sql/ddl/index_ddl.h"
#include "sql/frontend/parse_sql.h"
#include "sql_e2e_support.h"
#include "page/overflow_page.h"
#include "txn/integrity_issue.h"
#include "txn/held_pool.h"
#include "txn/pool_threads.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {
namespace {

constexpr std::size_t kTinyBudget = 4 * 4096;

class IndexBuildRunsTest : public SqlE2e {
 protected:
  ~IndexBuildRunsTest() override {
    catalog::set_index_build_run_budget(default_budget_);
    catalog::set_index_build_sorts_aside(true);
    catalog::set_index_build_merge_words(true);
    catalog::set_index_build_copies_leaves(true);
  }

  // 6000 rows: texts that repeat and differ in case, NULLs every seventh row,
  // and a column unique but for its NULLs.
  void fill() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, u INTEGER)");
    insert_rows(6000, [](int g) {
      const std::string text = "k" + std::to_string(g * 37 % 500);
      const std::string s = g % 7 == 0 ? "NULL" : g % 2 == 0 ? "upper('" + text + "')" : "'" + text + "'";
      const std::string u = g % 5 == 0 ? "NULL" : std::to_string(g * 3);
      return std::to_string(g) + ", " + s + ", " + std::to_string(g % 13) + ", " + u;
    });
  }

  // Rows 1..count of t, each row's values from `values(g)`.
  template <class Values>
  void insert_rows(int count, Values&& values) {
    std::string sql;
    for (int g = 1; g <= count; ++g) {
      sql += (sql.empty() ? "INSERT INTO t VALUES (" : ", (") + values(g) + ")";
      if (g % 500 == 0 || g == count) {
        run(sql);
        sql.clear();
      }
    }
  }

  std::vector<std::vector<std::uint8_t>> leaves(std::string_view tree) { return tree_leaves(*db_, tree); }

  // The leaves of `tree` as tree_leaves gives them, but for the first page of
  // each overflow value's chain (builds place their chains apart), then every
  // entry with its whole value.
  std::vector<std::vector<std::uint8_t>> leaves_and_values(std::string_view tree) {
    std::vector<std::vector<std::uint8_t>> out;
    auto read = db_->txn_manager().begin_read();
    auto pages = read->leaf_pages(tree);
    EXPECT_TRUE(pages);
    if (!pages) return out;
    auto put = [](std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
      to.push_back(static_cast<std::uint8_t>(bytes.size()));
      to.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
      to.insert(to.end(), bytes.begin(), bytes.end());
    };
    for (const SharedPage& leaf : *pages) {
      std::vector<std::uint8_t>& cells = out.emplace_back();
      for (std::size_t slot = 0; slot < leaf->cell_count(); ++slot) {
        const leaf_node::LeafCell cell = leaf_node::cell_at(*leaf, slot);
        put(cells, cell.key);
        cells.push_back(static_cast<std::uint8_t>(cell.value_type));
        if (cell.value_type == ValueType::Overflow) {
          const std::uint32_t length = OverflowRef::decode(cell.value).total_length;
          cells.insert(cells.end(), {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)});
        } else {
          put(cells, cell.value);
        }
      }
    }
    std::vector<std::uint8_t>& entries = out.emplace_back();
    auto scanned = catalog::scan_named_tree_read(*read, tree, [&](catalog::EntryBytes k, catalog::EntryBytes v) {
      put(entries, k);
      put(entries, v);
      return Result<void, SqlError>{};
    });
    EXPECT_TRUE(scanned);
    return out;
  }

  std::string table_sum() {
    return rows("SELECT count(*), sum(id), sum(n), sum(u), sum(length(s)), count(s) FROM t") + " in " +
           std::to_string(leaves("t").size()) + " leaves";
  }

  // Runs `create` (an index "ix" on t) with the default budget, drops it and
  // runs it again with the tiny one, its runs sorted where they are written
  // and then on a pool thread: the same leaves, more than four of them. The
  // index stays; its leaves from the first build are returned.
  std::vector<std::vector<std::uint8_t>> build_twice(const std::string& create) {
    catalog::set_index_build_run_budget(default_budget_);
    EXPECT_EQ(exec(create), "ok") << create;
    const auto in_memory = leaves("__idx_t_ix");
    EXPECT_EQ(exec("DROP INDEX ix"), "ok");
    catalog::set_index_build_run_budget(kTinyBudget);
    catalog::set_index_build_sorts_aside(false);
    EXPECT_EQ(exec(create), "ok") << create;
    EXPECT_EQ(leaves("__idx_t_ix"), in_memory) << create << ", runs sorted in place";
    EXPECT_EQ(exec("DROP INDEX ix"), "ok");
    catalog::set_index_build_sorts_aside(true);
    EXPECT_EQ(exec(create), "ok") << create;
    EXPECT_EQ(leaves("__idx_t_ix"), in_memory) << create << ", runs sorted aside";
    EXPECT_GT(in_memory.size(), 4u) << create;
    auto report = db_->txn_manager().check_integrity();
    EXPECT_TRUE(report && report->issues.empty()) << create;
    return in_memory;
  }

  const std::size_t default_budget_ = catalog::index_build_run_budget();
};

TEST_F(IndexBuildRunsTest, RunsBuildTheSameLeavesAsOneSort) {
  fill();
  const char* const indexes[] = {
      "CREATE INDEX ix ON t (s)",
      "CREATE INDEX ix ON t (s COLLATE NOCASE, n)",
      "CREATE INDEX ix ON t ((n * 2 + id % 3))",
      "CREATE INDEX ix ON t (s) WHERE n > 4",
      "CREATE UNIQUE INDEX ix ON t (u)",
      "CREATE INDEX ix ON t (n, s DESC)",
  };
  db_->txn_manager().set_write_page_limit(8);
  for (const char* create : indexes) {
    const auto in_memory = build_twice(create);
    ASSERT_EQ(exec("REINDEX ix"), "ok");
    EXPECT_EQ(leaves("__idx_t_ix"), in_memory) << "REINDEX after " << create;
    ASSERT_EQ(exec("DROP INDEX ix"), "ok");
    // CONCURRENTLY: the snapshot gives its entries up past the budget and
    // the write phase builds through runs; within it, the snapshot's own.
    std::string concurrent = create;
    concurrent.insert(concurrent.find("INDEX") + 5, " CONCURRENTLY");
    for (const std::size_t budget : {kTinyBudget, default_budget_}) {
      catalog::set_index_build_run_budget(budget);
      ASSERT_EQ(exec(concurrent), "ok") << concurrent;
      EXPECT_EQ(leaves("__idx_t_ix"), in_memory) << concurrent << " under a budget of " << budget;
      ASSERT_EQ(exec("DROP INDEX ix"), "ok");
    }
  }
}

// The snapshot phase of CREATE INDEX CONCURRENTLY holds no more than the
// budget: past it nothing is prebuilt, within it every entry is.
TEST_F(IndexBuildRunsTest, SnapshotPhaseKeepsEntriesOnlyWithinTheBudget) {
  fill();
  const catalog::CatalogEngine engine{db_->txn_manager(), nullptr};
  const struct {
    const char* create;
    std::size_t budget;
    std::optional<std::size_t> prebuilt;  // entries, or none
  } cases[] = {
      {"CREATE INDEX CONCURRENTLY ix ON t (s)", kTinyBudget, std::nullopt},
      {"CREATE INDEX CONCURRENTLY ix ON t (s)", default_budget_, 6000},
      {"CREATE INDEX CONCURRENTLY ix ON t (s) WHERE n = 3 AND id < 1000", kTinyBudget, 77},
  };
  for (const auto& c : cases) {
    catalog::set_index_build_run_budget(c.budget);
    auto parsed = frontend::parse_statement(c.create, false);
    ASSERT_TRUE(parsed) << c.create;
    catalog::Catalog catalog;
    auto read = db_->txn_manager().begin_read();
    ASSERT_TRUE(catalog.begin_sql_txn(engine, *read));
    auto prebuilt = ddl::prebuild_index_entries(*read, catalog, *parsed->as<frontend::CreateIndexStmt>());
    ASSERT_TRUE(prebuilt) << prebuilt.error().message();
    std::optional<std::size_t> entries;
    if (*prebuilt) entries = std::get<KeyValueBatch::Ordered>((*prebuilt)->batch.form).entries.size();
    EXPECT_EQ(entries, c.prebuilt) << c.create << " under a budget of " << c.budget;
  }
}

// Rows whose index key follows the primary key stream straight into the
// index; a table that turns out of order after some budgets were streamed
// goes on with runs, and takes the streamed entries back when later keys
// sort among them. Either way the leaves are those of one sort.
TEST_F(IndexBuildRunsTest, KeyOrderedRowsBuildTheSameLeavesAsOneSort) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, m INTEGER)");
  insert_rows(6000, [](int g) {
    char text[16];
    std::snprintf(text, sizeof text, "user%05d", g);
    return std::to_string(g) + ", '" + text + "', " + std::to_string(g % 13) + ", " + std::to_string(g);
  });
  const char* const indexes[] = {
      "CREATE INDEX ix ON t (s)",
      "CREATE UNIQUE INDEX ix ON t (s)",
      "CREATE INDEX ix ON t (s) WHERE n > 4",
      "CREATE INDEX ix ON t (s DESC)",
      "CREATE UNIQUE INDEX ix ON t (id, n)",
  };
  db_->txn_manager().set_write_page_limit(8);
  // In order throughout; then out of order from row 4000 on (after several
  // budgets were streamed), below the streamed keys or all above them; then
  // out of order only in the last rows; then one late key, in the last row,
  // sorting first or among the streamed keys.
  const std::pair<const char*, const char*> reorders[] = {
      {nullptr, nullptr},
      {"UPDATE t SET s = 'a' || s WHERE id > 4000", "UPDATE t SET s = substr(s, 2) WHERE id > 4000"},
      {"UPDATE t SET s = 'z' || (10000 - id) WHERE id > 4000", "UPDATE t SET s = 'user0' || id WHERE id > 4000"},
      {"UPDATE t SET s = 'a' || s WHERE id > 5990", "UPDATE t SET s = substr(s, 2) WHERE id > 5990"},
      {"UPDATE t SET s = 'user00000' WHERE id = 6000", "UPDATE t SET s = 'user06000' WHERE id = 6000"},
      {"UPDATE t SET s = 'user03000+' WHERE id = 6000", "UPDATE t SET s = 'user06000' WHERE id = 6000"}};
  for (const auto& [reorder, undo] : reorders) {
    if (reorder != nullptr) {
      run(reorder);
    }
    for (const char* create : indexes) {
      SCOPED_TRACE(reorder != nullptr ? reorder : "in order");
      build_twice(create);
      ASSERT_EQ(exec("DROP INDEX ix"), "ok");
    }
    if (undo != nullptr) {
      run(undo);
    }
  }
  // A duplicate that arrives after streamed budgets, or among the last rows
  // held in memory, fails as in memory and leaves nothing.
  for (const char* duplicate : {"UPDATE t SET m = 500 WHERE id = 3500", "UPDATE t SET m = 3500 WHERE id = 5999",
                                "UPDATE t SET m = 1 WHERE id = 6000"}) {
    run(duplicate);
    const std::string before = rows("SELECT count(*), sum(id), sum(m), sum(length(s)) FROM t");
    for (const std::size_t budget : {default_budget_, kTinyBudget}) {
      catalog::set_index_build_run_budget(budget);
      EXPECT_EQ(exec("CREATE UNIQUE INDEX ux ON t (m)"), "unique constraint violated on index 'ux'") << duplicate;
      EXPECT_EQ(tree_entries(*db_, "__idx_t_ux"), std::nullopt);
      EXPECT_EQ(rows("SELECT count(*), sum(id), sum(m), sum(length(s)) FROM t"), before);
    }
    run("UPDATE t SET m = id");
  }
  EXPECT_EQ(connection_.table_schema("t")->indexes.size(), 0u);
}

// The merge decides most matches on eight key bytes past the prefix that
// its least and greatest key share, and whole keys decide the rest. Keys
// whose bytes tie there (a long common start, zero bytes against a shorter
// key's padding), and the least or greatest key found only among the entries
// left in memory or in the streamed tree, build the leaves of one sort with
// the bytes and without them, and a duplicate fails alike.
TEST_F(IndexBuildRunsTest, MergeWordsOrderAsWholeKeys) {
  auto text = [](const char* format, int n) {
    char out[64];
    std::snprintf(out, sizeof out, format, n);
    return std::string(out);
  };
  auto blob = [](int g) {
    // 0 to 3 zero bytes, then nothing or one of 01, 02.
    std::string hex(static_cast<std::size_t>(2 * (g % 4)), '0');
    if (g % 3 != 0) hex += g % 3 == 1 ? "01" : "02";
    return "x'" + hex + "'";
  };
  const struct {
    const char* label;
    std::function<std::string(int)> s;  // the key text of row g, as SQL
  } cases[] = {
      {"long common start", [&](int g) { return text("'a rather long common start %05d'", g * 7919 % 6000); }},
      {"long common start, repeated", [&](int g) { return text("'a rather long common start %05d'", g * 7919 % 3000); }},
      {"least and greatest held last",
       [&](int g) {
         return g <= 5990 ? text("'k%05d'", g * 7919 % 6000) : text(g % 2 == 0 ? "'a%d'" : "'z%d'", g);
       }},
      {"held close together, runs far apart",
       [&](int g) { return g <= 5000 ? text("'k%05d'", g * 7919 % 6000) : text("'k99999 %05d'", g * 7919 % 6000); }},
      {"streamed, then least and greatest held",
       [&](int g) { return g == 5999 ? "'user00000'" : g == 6000 ? "'user99999'" : text("'user%05d'", g); }},
      {"streamed, then one least", [&](int g) { return g == 6000 ? "'user'" : text("'user%05d'", g); }},
      {"streamed, then one among the last", [&](int g) { return g == 6000 ? "'user05900+'" : text("'user%05d'", g); }},
  };
  const char* const indexes[] = {"CREATE INDEX ix ON t (s)", "CREATE UNIQUE INDEX ix ON t (s)",
                                 "CREATE INDEX ix ON t (b)", "CREATE INDEX ix ON t (n)"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB, n INTEGER)");
    insert_rows(6000, [&](int g) {
      return std::to_string(g) + ", " + c.s(g) + ", " + blob(g * 7919 % 6000) + ", " +
             std::to_string(g * 7919 % 6000 - 3000);
    });
    db_->txn_manager().set_write_page_limit(8);
    for (const char* create : indexes) {
      catalog::set_index_build_run_budget(default_budget_);
      const std::string in_memory_outcome = exec(create);
      // A failed build leaves no tree.
      auto built = [&] {
        return in_memory_outcome == "ok" ? leaves("__idx_t_ix") : std::vector<std::vector<std::uint8_t>>();
      };
      const auto in_memory = built();
      if (in_memory_outcome != "ok") {
        EXPECT_EQ(tree_entries(*db_, "__idx_t_ix"), std::nullopt) << create;
      }
      if (in_memory_outcome == "ok") {
        ASSERT_EQ(exec("DROP INDEX ix"), "ok");
      }
      catalog::set_index_build_run_budget(kTinyBudget);
      for (const bool words : {false, true}) {
        catalog::set_index_build_merge_words(words);
        EXPECT_EQ(exec(create), in_memory_outcome) << create << (words ? ", words" : ", whole keys");
        EXPECT_EQ(built(), in_memory) << create << (words ? ", words" : ", whole keys");
        if (in_memory_outcome != "ok") {
          EXPECT_EQ(tree_entries(*db_, "__idx_t_ix"), std::nullopt) << create;
        }
        auto report = db_->txn_manager().check_integrity();
        EXPECT_TRUE(report && report->issues.empty()) << create;
        if (in_memory_outcome == "ok") {
          ASSERT_EQ(exec("DROP INDEX ix"), "ok");
        }
      }
    }
    catalog::set_index_build_merge_words(true);
    ASSERT_EQ(exec("DROP TABLE t"), "ok");
  }
}

// Keys in order but for a few late ones among the last rows: the streamed
// tree and the late keys merge into a fresh tree, its cells copied a leaf at
// a time between two late keys, or entry by entry. Both build the leaves of
// one sort, and a late duplicate fails alike. Many late keys write runs and
// take the entry road. Values past the inline size (a unique index on a wide
// key) are written anew on either road.
TEST_F(IndexBuildRunsTest, LateKeysMergeWithTheStreamedLeavesAsOneSort) {
  auto text = [](const char* format, int n) {
    char out[32];
    std::snprintf(out, sizeof out, format, n);
    return std::string(out);
  };
  auto in_order = [&](int g) { return text("'user%05d'", g); };
  const struct {
    const char* label;
    int rows;
    std::function<std::string(int)> s;  // the key text of row g, as SQL
    int key_width = 5;                  // characters of the primary key
  } cases[] = {
      {"one late key sorting first", 6000, [&](int g) { return g == 6000 ? "'user'" : in_order(g); }},
      {"one late NULL", 6000, [&](int g) { return g == 6000 ? "NULL" : in_order(g); }},
      {"one late key in the middle", 6000, [&](int g) { return g == 6000 ? "'user03000+'" : in_order(g); }},
      {"one late key among the last leaf", 6000, [&](int g) { return g == 6000 ? "'user05990+'" : in_order(g); }},
      {"late keys spread over the tree", 6000,
       [&](int g) { return g > 5990 ? text("'user%05d+'", (g - 5990) * 590) : in_order(g); }},
      {"a late key equal to a streamed one", 6000, [&](int g) { return g == 6000 ? "'user03000'" : in_order(g); }},
      {"late keys equal to each other", 6000, [&](int g) { return g >= 5998 ? "'user01000+'" : in_order(g); }},
      {"many late keys", 6000, [&](int g) { return g > 3000 ? text("'user%05d+'", 6000 - g) : in_order(g); }},
      {"late keys, values past the inline size", 1502,
       [&](int g) { return g == 1502 ? "'user'" : g == 1501 ? "'user00700+'" : in_order(g); }, 1950},
  };
  const char* const indexes[] = {"CREATE INDEX ix ON t (s)", "CREATE UNIQUE INDEX ix ON t (s)"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run("CREATE TABLE t (k TEXT PRIMARY KEY, s TEXT)");
    std::string sql;
    for (int g = 1; g <= c.rows; ++g) {
      // Primary keys ascend with g: the rows are scanned in that order.
      const std::string key = text("%05d", g) + std::string(static_cast<std::size_t>(c.key_width - 5), 'x');
      sql += (sql.empty() ? "INSERT INTO t VALUES (" : ", (") + ("'" + key + "', ") + c.s(g) + ")";
      if (g % 250 == 0 || g == c.rows) {
        run(sql);
        sql.clear();
      }
    }
    db_->txn_manager().set_write_page_limit(8);
    for (const char* create : indexes) {
      catalog::set_index_build_run_budget(default_budget_);
      const std::string in_memory_outcome = exec(create);
      auto built = [&] {
        return in_memory_outcome == "ok" ? leaves_and_values("__idx_t_ix") : std::vector<std::vector<std::uint8_t>>();
      };
      const auto in_memory = built();
      if (in_memory_outcome == "ok") {
        ASSERT_EQ(exec("DROP INDEX ix"), "ok");
        EXPECT_GT(in_memory.size(), 5u) << create;
      }
      catalog::set_index_build_run_budget(kTinyBudget);
      for (const bool copies : {false, true}) {
        catalog::set_index_build_copies_leaves(copies);
        const char* road = copies ? ", leaves copied" : ", entry by entry";
        EXPECT_EQ(exec(create), in_memory_outcome) << create << road;
        EXPECT_EQ(built(), in_memory) << create << road;
        if (in_memory_outcome != "ok") {
          EXPECT_EQ(tree_entries(*db_, "__idx_t_ix"), std::nullopt) << create << road;
        }
        auto report = db_->txn_manager().check_integrity();
        EXPECT_TRUE(report && report->issues.empty()) << create << road;
        if (in_memory_outcome == "ok") {
          ASSERT_EQ(exec("DROP INDEX ix"), "ok");
        }
      }
    }
    catalog::set_index_build_copies_leaves(true);
    ASSERT_EQ(exec("DROP TABLE t"), "ok");
  }
}

TEST_F(IndexBuildRunsTest, DuplicatesFailAlikeAndLeaveNothing) {
  fill();
  const std::string before = table_sum();
  for (const std::size_t budget : {default_budget_, kTinyBudget}) {
    catalog::set_index_build_run_budget(budget);
    EXPECT_EQ(exec("CREATE UNIQUE INDEX ux ON t (s)"), "unique constraint violated on index 'ux'");
    EXPECT_EQ(exec("CREATE UNIQUE INDEX ux ON t (n, id % 2)"), "unique constraint violated on index 'ux'");
    EXPECT_EQ(tree_entries(*db_, "__idx_t_ux"), std::nullopt);
    EXPECT_EQ(table_sum(), before);
  }
  EXPECT_EQ(connection_.table_schema("t")->indexes.size(), 0u);
}

TEST_F(IndexBuildRunsTest, CancelledBuildLeavesTheTableAsItWas) {
  const std::size_t page_limit = db_->txn_manager().write_page_limit();
  // Texts out of key order (runs and a merge), then in key order (streamed).
  for (const int step : {7919, 1}) {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
    insert_rows(40000, [&](int g) {
      char text[24];
      std::snprintf(text, sizeof text, "row %05d", g * step % 40000);
      return std::to_string(g) + ", '" + text + "'";
    });
    const std::string before = rows("SELECT count(*), sum(length(s)) FROM t") + std::to_string(leaves("t").size());
    catalog::set_index_build_run_budget(kTinyBudget);
    db_->txn_manager().set_write_page_limit(8);
    // The cancel lands at a point of the build that the delay picks: before
    // the walk, inside it, or in the merge. Each cancelled build must leave
    // neither an index nor a changed table.
    int cancelled = 0;
    run_with_cancel_delays(*db_, [&] { return exec("CREATE INDEX cx ON t (s)"); }, [&](const std::string& outcome) {
      if (outcome == "ok") {
        ASSERT_EQ(exec("DROP INDEX cx"), "ok");
        return;
      }
      ++cancelled;
      EXPECT_EQ(outcome, "storage error: the operation was cancelled");
      EXPECT_EQ(tree_entries(*db_, "__idx_t_cx"), std::nullopt);
      EXPECT_EQ(rows("SELECT count(*), sum(length(s)) FROM t") + std::to_string(leaves("t").size()), before);
    });
    EXPECT_GT(cancelled, 0) << "step " << step;
    catalog::set_index_build_run_budget(default_budget_);
    db_->txn_manager().set_write_page_limit(page_limit);
    ASSERT_EQ(exec("DROP TABLE t"), "ok");
  }
}

// Runs sorted aside while every pool thread is held by work elsewhere: the
// build's thread sorts each run nobody has claimed itself instead of waiting
// for a thread to come free, and builds the same leaves.
TEST_F(IndexBuildRunsTest, RunsSortedAsideNeedNoFreePoolThread) {
  if (!pool_has_threads()) GTEST_SKIP() << "no pool threads";
  fill();
  ASSERT_EQ(exec("CREATE INDEX ix ON t (s)"), "ok");
  const auto in_memory = leaves("__idx_t_ix");
  ASSERT_EQ(exec("DROP INDEX ix"), "ok");
  catalog::set_index_build_run_budget(kTinyBudget);
  auto held = std::make_unique<orvanta::test::HeldPool>();
  if (!held->all_held(std::chrono::seconds(30))) GTEST_SKIP() << "the pool's threads did not all come";
  auto built = std::async(std::launch::async, [&] { return exec("CREATE INDEX ix ON t (s)"); });
  const bool finished = built.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.reset();  // the pool comes free, and a build waiting for it with it
  EXPECT_TRUE(finished) << "the build waited for a pool thread to come free";
  ASSERT_EQ(built.get(), "ok");
  EXPECT_EQ(leaves("__idx_t_ix"), in_memory);
}

}  // namespace
}  // namespace orvanta::sql::session::test
