// ORDER BY v <op> q LIMIT k answered through an ANN index: the shape choice
// (EXPLAIN), the answers against the index searched directly and against the
// exact road, the search passes, appended rows, the exact answers while the
// index is built beside the queries, and the index built from the table's
// rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sql/plan/entry_source.h"
#include "sql/select/vector/ann_index_build.h"
#include "sql/select/vector/ann_topk_scan.h"
#include "core/background_builds.h"
#include "core/database_core.h"
#include "sql_e2e_support.h"
#include "vector/ann_index.h"
#include "xorshift.h"

namespace orvanta::sql::session::test {
namespace {

using select::AnnTopkTrace;
using select::ScopedAnnTopkTrace;

// A reproducible vector of `dim` elements in [-1, 1).
std::vector<float> point(std::uint64_t seed, std::size_t dim) {
  std::vector<float> v(dim);
  ::orvanta::test::Xorshift64 rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  for (float& x : v) x = static_cast<float>(static_cast<double>(rng.next() >> 11) / 9007199254740992.0 * 2 - 1);
  return v;
}

class AnnTopk : public SqlE2e {
 protected:
  // t (id, v VECTOR(dim), category, price, n) with ids first..last, ANN index
  // on v under `metric` filtered by category and n.
  void make_table(std::int64_t first, std::int64_t last, std::size_t dim = 4, const char* metric = "l2") {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(" + std::to_string(dim) +
        "), category TEXT, price REAL, n INTEGER)");
    run(std::string("CREATE INDEX ai ON t USING ann (v) WITH (filters = 'category,n', metric = '") + metric + "')");
    insert_rows(first, last, dim);
  }

  void insert_rows(std::int64_t first, std::int64_t last, std::size_t dim = 4, const char* category = nullptr) {
    run("BEGIN");
    for (std::int64_t id = first; id <= last; ++id) {
      const Value params[] = {Value::integer(id), Value::vector(point(static_cast<std::uint64_t>(id), dim)),
                              Value::text(category != nullptr ? category : (id % 3 == 0 ? "a" : "b")),
                              Value::real(static_cast<double>(id)), Value::integer(id % 5)};
      auto done = connection_.execute_params("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", params);
      ASSERT_TRUE(done) << done.error().message();
    }
    run("COMMIT");
  }

  std::string q(std::string_view sql, std::size_t dim = 4, std::uint64_t seed = 999999) {
    const Value params[] = {Value::vector(point(seed, dim))};
    return rows(sql, params);
  }

  // Waits for the index builds the queries started.
  void settle() { connection_.database().background_builds().wait_idle(); }

  // A query that finds no index starts its build; once settled the index is cached.
  void warm(std::size_t dim = 4) {
    q("SELECT id FROM t ORDER BY v <-> $1 LIMIT 1", dim);
    settle();
  }
};

TEST_F(AnnTopk, explain_shows_the_approximate_shape_only_where_it_applies) {
  make_table(1, 20);
  run("CREATE TABLE tk (k TEXT PRIMARY KEY, v VECTOR(4)); CREATE INDEX ak ON tk USING ann (v);"
      "CREATE TABLE t2 (a INTEGER, b INTEGER, v VECTOR(4), PRIMARY KEY (a, b)); CREATE INDEX a2 ON t2 USING ann (v)");
  const char* ann = "ANN TOP-K (approximate index) over SCAN TABLE t rows=20, LIMIT";
  const char* exact = "VECTOR TOP-K (exact, streaming) over SCAN TABLE t rows=20, LIMIT";
  expect_rows({
      {"EXPLAIN SELECT id FROM t ORDER BY v <-> '[1,2,3,4]'::VECTOR(4) LIMIT 3", ann},
      {"EXPLAIN SELECT id FROM t WHERE category = 'a' AND price > 10 ORDER BY v <-> '[1,2,3,4]'::VECTOR(4) LIMIT 3", ann},
      {"EXPLAIN SELECT id FROM t ORDER BY v <#> '[1,2,3,4]'::VECTOR(4) LIMIT 3", exact},
      {"EXPLAIN SELECT id FROM t ORDER BY v <-> '[1,2,3,4]'::VECTOR(4) LIMIT 0", "SCAN TABLE t rows=20, SORT, LIMIT 0"},
      {"EXPLAIN SELECT id FROM t WHERE price < 10 ORDER BY v <-> '[1,2,3,4]'::VECTOR(4) LIMIT 3",
       exact},
      {"EXPLAIN SELECT k FROM tk ORDER BY v <-> '[1,2,3,4]'::VECTOR(4) LIMIT 3",
       "VECTOR TOP-K (exact, streaming) over SCAN TABLE tk rows=0, LIMIT"},
      {"EXPLAIN SELECT a FROM t2 ORDER BY v <-> '[1,2,3,4]'::VECTOR(4) LIMIT 3",
       "VECTOR TOP-K (exact, streaming) over SCAN TABLE t2 rows=0, LIMIT"},
      {"SELECT id FROM t ORDER BY v <-> '[1,2,3]'::VECTOR(3) LIMIT 3",
       "invalid value: ANN query vector dim 3 does not match column dim 4"},
      {"EXPLAIN SELECT id FROM t ORDER BY v <-> '[1,2,3]'::VECTOR(3) LIMIT 3",
       "invalid value: ANN query vector dim 3 does not match column dim 4"},
  });
  run("BEGIN");
  EXPECT_EQ(rows("EXPLAIN SELECT id FROM t ORDER BY v <-> '[1,2,3,4]'::VECTOR(4) LIMIT 3"), exact);
  run("ROLLBACK");
}

// The SQL answer is the index's own answer over the same rows at width 128.
TEST_F(AnnTopk, answers_what_the_index_answers_over_the_same_rows) {
  constexpr std::size_t kDim = 8;
  make_table(1, 3000, kDim);
  std::vector<vector::AnnBuildRow> rows;
  for (std::int64_t id = 1; id <= 3000; ++id) {
    vector::AnnBuildRow row;
    const auto v = point(static_cast<std::uint64_t>(id), kDim);
    row.vector.assign(v.begin(), v.end());
    row.row_id = static_cast<std::uint64_t>(id);
    rows.push_back(std::move(row));
  }
  auto index = vector::AnnIndex::build(std::move(rows), 0, vector::AnnMetric::L2, kDim);
  ASSERT_TRUE(index);
  warm(kDim);
  for (std::uint64_t seed = 5000; seed < 5010; ++seed) {
    const auto query = point(seed, kDim);
    auto hits = index->search(query, 10, 128, {});
    ASSERT_TRUE(hits);
    std::string expected;
    for (const auto& h : *hits) expected += (expected.empty() ? "" : ", ") + std::to_string(h.row_id);
    EXPECT_EQ(q("SELECT id FROM t ORDER BY v <-> $1 LIMIT 10", kDim, seed), expected) << seed;
  }
}

// The approximate answer on small tables is the exact one: compared with the
// same ORDER BY written so that no vector shape applies.
TEST_F(AnnTopk, agrees_with_the_exact_order_under_every_metric_and_filter) {
  for (const char* metric : {"l2", "inner", "cosine"}) {
    run("DROP TABLE IF EXISTS t");
    make_table(1, 150, 4, metric);
    const std::string op = std::string(metric) == "l2" ? "<->" : std::string(metric) == "inner" ? "<#>" : "<=>";
    for (const char* where : {"", "WHERE category = 'a'", "WHERE category IN ('a', 'b') AND n = 2",
                              "WHERE n = 3.0 AND price > 50", "WHERE category = 'a' AND id % 2 = 0"}) {
      const std::string tail = std::string(" FROM t ") + where + " ORDER BY ";
      const std::string approx = "SELECT id, v " + op + " $1" + tail + "v " + op + " $1 LIMIT 7 OFFSET 2";
      const std::string exact = "SELECT id, v " + op + " $1" + tail + "(v " + op + " $1) + 0, id LIMIT 7 OFFSET 2";
      EXPECT_EQ(q(approx), q(exact)) << metric << " " << where;
    }
  }
}

// Rows carry what the select list and the residual read, whatever they are.
TEST_F(AnnTopk, select_lists_read_the_columns_they_name) {
  make_table(1, 120);
  for (const char* items : {"*", "price * 2, category", "n, id", "upper(category) AS c, v"}) {
    const std::string tail = std::string(" FROM t WHERE n IN (1, 2) AND price > 30 ORDER BY ");
    EXPECT_EQ(q(std::string("SELECT ") + items + tail + "v <-> $1 LIMIT 6"),
              q(std::string("SELECT ") + items + tail + "(v <-> $1) + 0, id LIMIT 6"))
        << items;
  }
}

TEST_F(AnnTopk, passes_ask_for_limit_plus_offset_and_double_while_the_residual_rejects) {
  make_table(1, 200);
  struct Case {
    const char* sql;
    std::vector<std::uint64_t> searches;
  };
  const Case cases[] = {
      {"SELECT id FROM t ORDER BY v <-> $1 LIMIT 5 OFFSET 3", {8}},
      // Only 40 rows have n = 1: the index answers fewer than asked and the passes end.
      {"SELECT id FROM t WHERE n = 1 AND id % 50 = 0 ORDER BY v <-> $1 LIMIT 5 OFFSET 3", {8, 16, 32, 64}},
      {"SELECT id FROM t WHERE category IN ('a', 'b') AND id % 50 = 0 ORDER BY v <-> $1 LIMIT 5 OFFSET 3",
       {8, 16, 32, 64, 128, 200}},
  };
  warm();
  for (const Case& c : cases) {
    AnnTopkTrace trace;
    {
      ScopedAnnTopkTrace scope(trace);
      q(c.sql);
    }
    EXPECT_EQ(trace.searches, c.searches) << c.sql;
  }
  // Rows 50, 100, 150 and 200 pass: all four, in distance order, after OFFSET 3 only one.
  EXPECT_EQ(q("SELECT count(*) FROM (SELECT id FROM t WHERE category IN ('a', 'b') AND id % 50 = 0 "
              "ORDER BY v <-> $1 LIMIT 5) s"),
            "4");
}

// The rows are fetched in key order a block at a time, yet exactly the rows
// a fetch in hit order reads: per pass, hits in distance order until LIMIT
// of them pass the residual (here reconstructed from the exact order, which
// the index's answers match at this size).
TEST_F(AnnTopk, fetches_read_the_rows_a_fetch_in_hit_order_reads) {
  make_table(1, 300);
  warm();  // the index built, so the traced queries search it
  for (const char* residual : {"id % 3 = 0", "id % 7 < 2", "price > 250", "id % 2 = 1 OR id < 40"}) {
    const std::string where = std::string("WHERE n = 1 AND (") + residual + ")";
    AnnTopkTrace trace;
    std::string approx;
    {
      ScopedAnnTopkTrace scope(trace);
      approx = q("SELECT id FROM t " + where + " ORDER BY v <-> $1 LIMIT 6");
    }
    EXPECT_EQ(approx, q("SELECT id FROM t " + where + " ORDER BY (v <-> $1) + 0, id LIMIT 6")) << residual;
    // 1 where a hit passes the residual, 0 where not, in distance order.
    const std::string passing_text = q(std::string("SELECT CASE WHEN ") + residual +
                                       " THEN 1 ELSE 0 END FROM t WHERE n = 1 ORDER BY (v <-> $1) + 0, id");
    std::vector<bool> passing;
    for (char c : passing_text) {
      if (c == '0' || c == '1') passing.push_back(c == '1');
    }
    std::uint64_t expected = 0;
    for (const std::uint64_t k : trace.searches) {
      std::uint64_t passed = 0;
      for (std::uint64_t i = 0; i < k && i < passing.size() && passed < 6; ++i, ++expected) passed += passing[i];
    }
    EXPECT_GT(trace.searches.size(), 1u) << residual;
    EXPECT_EQ(trace.fetches, expected) << residual;
  }
}

TEST_F(AnnTopk, appended_rows_are_scored_exactly_and_merged) {
  make_table(1, 200);
  warm();
  insert_rows(201, 230, 4, "none");
  AnnTopkTrace trace;
  {
    ScopedAnnTopkTrace scope(trace);
    // A value the index has never seen admits only appended rows.
    EXPECT_EQ(q("SELECT count(*) FROM (SELECT id FROM t WHERE category = 'none' ORDER BY v <-> $1 LIMIT 50) s"),
              "30");
    EXPECT_EQ(q("SELECT id, v <-> $1 FROM t ORDER BY v <-> $1 LIMIT 20"),
              q("SELECT id, v <-> $1 FROM t ORDER BY (v <-> $1) + 0, id LIMIT 20"));
  }
  EXPECT_EQ(trace.builds, 0u);  // the cached index served both, the tail read exactly
  EXPECT_EQ(trace.tail_rows, 30u);
}

// No query waits for an index build: with no index, past the tail budget or
// after a change other than appends and deletes, the query is answered by an
// exact scan of every row (the exact top-k) and the index is built beside it,
// to serve the queries after the build. After a delete the cached index goes
// on serving.
TEST_F(AnnTopk, a_missing_or_stale_index_is_built_beside_queries_answered_exactly) {
  make_table(1, 100);
  const char* approx = "SELECT id, v <-> $1 FROM t ORDER BY v <-> $1 LIMIT 10";
  const char* exact = "SELECT id, v <-> $1 FROM t WHERE v IS NOT NULL ORDER BY (v <-> $1) + 0, id LIMIT 10";
  struct Change {
    const char* sql;
    std::uint32_t exact_scans;  // of the first query after it
    std::uint64_t first_search;  // candidates the index is asked for once built
  };
  const Change changes[] = {
      {"", 1, 10},  // none: the first query finds no index
      {"INSERT INTO t SELECT id + 100, v, category, price, n FROM t WHERE id <= 100", 1, 10},  // beyond a quarter
      // The cached index serves on, asked for one more than the ten for the row gone.
      {"DELETE FROM t WHERE id = 7", 0, 11},
      {"UPDATE t SET v = '[9,9,9,9]'::VECTOR(4) WHERE id = 3", 1, 10},
      {"INSERT INTO t VALUES (0, '[0.5,0.5,0.5,0.5]'::VECTOR(4), 'a', 1, 1)", 1, 10},
  };
  for (const auto& [change, exact_scans, first_search] : changes) {
    if (*change != 0) run(change);
    AnnTopkTrace first;
    {
      ScopedAnnTopkTrace scope(first);
      EXPECT_EQ(q(approx), q(exact)) << change;
    }
    EXPECT_EQ(first.exact_scans, exact_scans) << change;
    settle();
    AnnTopkTrace after;
    std::string indexed;
    {
      ScopedAnnTopkTrace scope(after);
      indexed = q(approx);
    }
    EXPECT_EQ(indexed, q(exact)) << change;
    EXPECT_EQ(after.builds, 0u) << change;
    EXPECT_EQ(after.exact_scans, 0u) << change;
    // One pass, and one more where copied rows put a run of equal distances
    // across its edge.
    ASSERT_FALSE(after.searches.empty()) << change;
    EXPECT_EQ(after.searches.front(), first_search) << change;
    EXPECT_LE(after.searches.size(), 2u) << change;
  }
}

// The fixture's database goes while the build the query started reads its
// snapshot: the close cancels the build and waits for its lease.
TEST_F(AnnTopk, closing_the_database_while_an_index_is_built) {
  make_table(1, 3000, 16);
  EXPECT_EQ(q("SELECT id FROM t ORDER BY v <-> $1 LIMIT 3", 16),
            q("SELECT id FROM t ORDER BY (v <-> $1) + 0, id LIMIT 3", 16));
}

// A select list of the key alone is answered from the index's ids while the
// index's rows are those of the table: it was built from this state, or only
// appends or deletes committed since (the cached index survives them, and
// passes the deleted rows over). Any other change brings a new index.
TEST_F(AnnTopk, key_only_answers_skip_the_row_fetch_only_while_the_indexed_rows_are_unchanged) {
  make_table(1, 200);
  warm();
  const std::string nearest = q("SELECT id FROM t ORDER BY (v <-> $1) + 0, id LIMIT 3");
  struct Case {
    std::string change;
    const char* items;
    const char* where;
    std::uint64_t fetches;
  };
  const Case cases[] = {
      {"", "id", "", 0},
      {"", "id * 2 - id AS twice", "WHERE category = 'a'", 0},
      {"", "id, price - price + id", "", 10},
      {"", "id", "WHERE n = 1 AND price > 0", 10},
      // Appends keep the cached index and the rows it holds.
      {"INSERT INTO t VALUES (500, '[0.1,0.2,0.3,0.4]'::VECTOR(4), 'a', 1, 1)", "id", "", 0},
      {"INSERT INTO t VALUES (501, '[0.1,0.2,0.3,0.5]'::VECTOR(4), 'b', 1, 2)", "id", "WHERE category = 'b'", 0},
      {"", "id, price", "", 10},
      // After deleting the nearest rows the cached index goes on serving,
      // asked for three more hits: the three gone are passed over and the
      // rest are still the table's, so no row is fetched.
      {"DELETE FROM t WHERE id IN (" + nearest + ")", "id", "", 0},
      {"", "id, price", "", 10},
  };
  for (const Case& c : cases) {
    if (!c.change.empty()) run(c.change);
    const std::string head = std::string("SELECT ") + c.items + " FROM t " + c.where;
    AnnTopkTrace trace;
    std::string approx;
    {
      ScopedAnnTopkTrace scope(trace);
      approx = q(head + " ORDER BY v <-> $1 LIMIT 10");
    }
    EXPECT_EQ(approx, q(head + (*c.where ? " AND" : " WHERE") + " v IS NOT NULL ORDER BY (v <-> $1) + 0, id LIMIT 10"))
        << c.change << " " << head;
    EXPECT_EQ(trace.fetches, c.fetches) << c.change << " " << head;
  }
}

// Deletes keep the cached index and the exact copy serving; every answer
// equals the exact road's, a deleted row never comes back, a key put back
// with another vector is found where its new vector lies. Only commits that
// delete alone keep the index: a delete beside an update or an insert below
// the index's keys in the same commit, or a deleted key inserted again, has
// it rebuilt.
TEST_F(AnnTopk, deletes_keep_the_cached_index_serving_with_exact_answers) {
  struct Case {
    const char* change;
    bool keeps_index;
  };
  const Case cases[] = {
      {"DELETE FROM t WHERE id = 7", true},
      {"DELETE FROM t WHERE id IN (3, 40, 41, 150)", true},
      {"DELETE FROM t WHERE id >= 60 AND id < 90", true},
      {"DELETE FROM t WHERE category = 'a'", true},
      {"DELETE FROM t WHERE id = 5; DELETE FROM t WHERE id = 6", true},
      {"BEGIN; DELETE FROM t WHERE id = 8; INSERT INTO t VALUES (300, '[0.1,0.1,0.1,0.1]'::VECTOR(4), 'a', 1, 1); "
       "COMMIT",
       false},
      {"BEGIN; DELETE FROM t WHERE id = 9; UPDATE t SET v = '[9,9,9,9]'::VECTOR(4) WHERE id = 10; COMMIT", false},
      {"DELETE FROM t WHERE id = 7; INSERT INTO t VALUES (7, '[0.11,0.12,0.13,0.14]'::VECTOR(4), 'b', 1, 1)", false},
  };
  const char* heads[] = {"SELECT id FROM t", "SELECT id, v <-> $1, category FROM t", "SELECT id FROM t WHERE category = 'b'"};
  const auto check = [&](const std::string& change) {
    for (const char* head : heads) {
      const std::string where = std::strstr(head, "WHERE") != nullptr ? " AND" : " WHERE";
      EXPECT_EQ(q(std::string(head) + " ORDER BY v <-> $1 LIMIT 10"),
                q(std::string(head) + where + " v IS NOT NULL ORDER BY (v <-> $1) + 0, id LIMIT 10"))
          << change << " | " << head;
    }
  };
  for (const Case& c : cases) {
    settle();  // a build of the last table's index would hold off the next one's
    run("DROP TABLE IF EXISTS t");
    make_table(1, 200);
    warm();
    run(c.change);
    AnnTopkTrace trace;
    {
      ScopedAnnTopkTrace scope(trace);
      check(c.change);
    }
    EXPECT_EQ(trace.builds == 0, c.keeps_index) << c.change;
    EXPECT_EQ(trace.exact_scans == 0, c.keeps_index) << c.change;
  }

  // A snapshot taken before a delete still holds the rows deleted: the
  // cached index answers it with them, and the snapshots after without.
  settle();
  run("DROP TABLE t");
  make_table(1, 200);
  warm();
  const std::string nearest = q("SELECT id FROM t ORDER BY (v <-> $1) + 0, id LIMIT 3");
  const std::string before = q("SELECT id FROM t ORDER BY v <-> $1 LIMIT 10");
  Connection other = connect(db_);
  run("BEGIN READ ONLY");
  ASSERT_TRUE(other.execute("DELETE FROM t WHERE id IN (" + nearest + ")"));
  AnnTopkTrace during;
  {
    ScopedAnnTopkTrace scope(during);
    EXPECT_EQ(q("SELECT id FROM t ORDER BY v <-> $1 LIMIT 10"), before);
  }
  run("COMMIT");
  AnnTopkTrace after;
  {
    ScopedAnnTopkTrace scope(after);
    check("after the other connection's delete");
  }
  EXPECT_EQ(during.builds, 0u);
  EXPECT_EQ(after.builds, 0u);

  // Ties at the answer's edge: the nearest rows each twice (the copy under
  // a key above), then one of a pair, both of another and single rows
  // between them deleted; each cut of the answer is the exact road's.
  settle();
  run("DROP TABLE t");
  make_table(1, 200);
  const std::string near = q("SELECT id FROM t ORDER BY (v <-> $1) + 0, id LIMIT 6");
  run("INSERT INTO t SELECT id + 1000, v, category, price, n FROM t WHERE id IN (" + near + ")");
  warm();
  std::vector<std::string> nearest_ids;
  for (std::size_t at = 0; at <= near.size();) {
    const std::size_t end = std::min(near.find_first_of(", \n", at), near.size());
    if (end > at) nearest_ids.push_back(near.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(nearest_ids.size(), 4u) << near;
  const std::string tie_deletes[] = {
      "DELETE FROM t WHERE id = " + nearest_ids[0],
      "DELETE FROM t WHERE id IN (" + nearest_ids[1] + ", " + std::to_string(1000 + std::stoll(nearest_ids[1])) + ")",
      "DELETE FROM t WHERE id = " + std::to_string(1000 + std::stoll(nearest_ids[2])),
  };
  for (const std::string& change : tie_deletes) {
    run(change);
    AnnTopkTrace ties;
    {
      ScopedAnnTopkTrace scope(ties);
      for (const int limit : {1, 2, 3, 5, 10}) {
        const std::string cut = " LIMIT " + std::to_string(limit);
        EXPECT_EQ(q("SELECT id, v <-> $1 FROM t ORDER BY v <-> $1" + cut),
                  q("SELECT id, v <-> $1 FROM t WHERE v IS NOT NULL ORDER BY (v <-> $1) + 0, id" + cut))
            << change << cut;
      }
    }
    EXPECT_EQ(ties.builds, 0u) << change;
  }
}

// A select list of the key column alone is answered from the candidates'
// ids without building or projecting rows: the same column name and values
// as the exact road's projection of the same list, through cached, fetched,
// appended and exactly scored candidates.
TEST_F(AnnTopk, key_alone_answers_name_and_fill_the_column_as_the_projection_does) {
  make_table(1, 300);
  warm();
  const auto answer = [&](const std::string& sql) {
    const Value params[] = {Value::vector(point(999999, 4))};
    auto result = connection_.query(sql, params);
    EXPECT_TRUE(result) << sql << ": " << result.error().message();
    return result ? std::move(*result) : QueryResult{};
  };
  const char* const items[] = {"id", "t.id", "ID", "id AS k", "t.id AS \"Key\""};
  const char* const changes[] = {
      "",
      // Appended rows are scored exactly beside the cached index.
      "INSERT INTO t VALUES (900, '[0.1,0.2,0.3,0.4]'::VECTOR(4), 'a', 1, 1)",
      // A deleted nearest row: answered exactly while the index is rebuilt.
      "DELETE FROM t WHERE id = 900",
  };
  for (const char* change : changes) {
    if (*change != 0) run(change);
    for (const char* item : items) {
      for (const char* tail : {"LIMIT 10", "LIMIT 5 OFFSET 3"}) {
        for (const char* where : {"", "WHERE category = 'a' "}) {
          const std::string head = std::string("SELECT ") + item + " FROM t " + where;
          const QueryResult fast = answer(head + "ORDER BY v <-> $1 " + tail);
          const QueryResult exact =
              answer(head + (*where ? "AND" : "WHERE") + " v IS NOT NULL ORDER BY (v <-> $1) + 0, id " + tail);
          EXPECT_EQ(fast.columns, exact.columns) << change << " " << head << tail;
          ASSERT_EQ(fast.rows.size(), exact.rows.size()) << change << " " << head << tail;
          for (std::size_t i = 0; i < fast.rows.size(); ++i) {
            ASSERT_EQ(fast.rows[i].size(), 1u);
            ASSERT_TRUE(fast.rows[i][0].is(TypeTag::Integer));
            ASSERT_TRUE(exact.rows[i][0].is(TypeTag::Integer));
            EXPECT_EQ(fast.rows[i][0].as_integer(), exact.rows[i][0].as_integer())
                << change << " " << head << tail << " #" << i;
          }
        }
      }
    }
    settle();
  }
}

// The index a persist builds is offered to the cache as the table's current
// one: key-only answers read no row after it, as after a background build.
TEST_F(AnnTopk, key_only_answers_skip_the_row_fetch_after_a_persist) {
  make_table(1, 200);
  ASSERT_TRUE(connection_.persist_ann_index("t", "v"));
  AnnTopkTrace trace;
  std::string approx;
  {
    ScopedAnnTopkTrace scope(trace);
    approx = q("SELECT id FROM t ORDER BY v <-> $1 LIMIT 10");
  }
  EXPECT_EQ(approx, q("SELECT id FROM t ORDER BY (v <-> $1) + 0, id LIMIT 10"));
  EXPECT_EQ(trace.builds, 0u);
  EXPECT_EQ(trace.fetches, 0u);
}

TEST_F(AnnTopk, ties_null_vectors_and_zero_vectors) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2)); CREATE INDEX ai ON t USING ann (v) WITH (metric = 'cosine');"
      "INSERT INTO t VALUES (5, '[1,0]'::VECTOR(2)), (2, '[2,0]'::VECTOR(2)), (9, '[1,0]'::VECTOR(2)), (3, NULL), (1, '[0,1]'::VECTOR(2))");
  // Far rows, so that three appended rows stay within the tail budget.
  for (int id = 20; id < 40; ++id) run("INSERT INTO t VALUES (" + std::to_string(id) + ", '[-1,0]'::VECTOR(2))");
  expect_rows({
      // Equal distances in key order; NULL vectors never come back.
      {"SELECT id FROM t ORDER BY v <=> '[1,0]'::VECTOR(2) LIMIT 5", "2, 5, 9, 1, 20"},
  });
  // Appended: a zero vector (no cosine), a NULL, and a tie scored exactly.
  run("INSERT INTO t VALUES (10, '[0,0]'::VECTOR(2)), (11, NULL), (12, '[3,0]'::VECTOR(2))");
  expect_rows({{"SELECT id FROM t ORDER BY v <=> '[1,0]'::VECTOR(2) LIMIT 5", "2, 5, 9, 12, 1"}});
  // The exact road (in a write transaction) keeps NULL distances first.
  run("BEGIN");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY v <=> '[1,0]'::VECTOR(2) LIMIT 3"), "3, 10, 11");
  run("ROLLBACK");
}

TEST_F(AnnTopk, no_vectors_no_rows_and_negative_keys_return_each_row_once) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2)); CREATE INDEX ai ON t USING ann (v);"
      "INSERT INTO t VALUES (1, NULL), (2, NULL)");
  EXPECT_EQ(columns("SELECT id AS k FROM t ORDER BY v <-> '[1,1]'::VECTOR(2) LIMIT 3"), "k");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY v <-> '[1,1]'::VECTOR(2) LIMIT 3"), "");
  run("INSERT INTO t VALUES (-5, '[1,1]'::VECTOR(2)), (10, '[2,2]'::VECTOR(2))");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY v <-> '[1,1]'::VECTOR(2) LIMIT 5"), "-5, 10");
  run("INSERT INTO t VALUES (11, '[3,3]'::VECTOR(2))");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY v <-> '[1,1]'::VECTOR(2) LIMIT 5"), "-5, 10, 11");
}

// The index built from the rows, read through a snapshot of the table.
class AnnBuildFromRows : public SqlE2e {
 protected:
  Result<select::SqlAnnBuildInput, SqlError> collect(std::string_view table, select::SqlAnnIndexSpec spec) {
    auto schema = connection_.table_schema(table);
    EXPECT_TRUE(schema);
    auto read = db_->txn_manager().begin_read();
    plan::ReadSource source(*read);
    return select::collect_sql_ann_input(source, *schema, spec, nullptr);
  }
  Result<std::shared_ptr<select::SqlAnnCacheEntry>, SqlError> rebuild(std::string_view table,
                                                                      select::SqlAnnIndexSpec spec) {
    auto schema = connection_.table_schema(table);
    EXPECT_TRUE(schema);
    auto read = db_->txn_manager().begin_read();
    plan::ReadSource source(*read);
    return select::rebuild_sql_ann_index(source, *schema, spec, std::nullopt, 1, nullptr);
  }
};

TEST_F(AnnBuildFromRows, null_vectors_count_in_the_fingerprint_but_build_nothing) {
  run("CREATE TABLE a (id INTEGER PRIMARY KEY, v VECTOR(2)); INSERT INTO a VALUES (1, NULL), (2, NULL)");
  const select::SqlAnnIndexSpec spec{{}, 1, 2, 0};
  auto built = rebuild("a", spec);
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, nullptr);
  auto before = collect("a", spec);
  ASSERT_TRUE(before);
  run("INSERT INTO a VALUES (3, NULL)");
  auto after = collect("a", spec);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_NE(before->content_fingerprint, after->content_fingerprint);
}

TEST_F(AnnBuildFromRows, filter_codes_follow_collation_and_key_order) {
  run("CREATE TABLE f (id INTEGER PRIMARY KEY, v VECTOR(2), nc TEXT COLLATE NOCASE, b TEXT);"
      "INSERT INTO f VALUES (1, '[1,0]'::VECTOR(2), 'a', 'a'), (2, '[0,1]'::VECTOR(2), 'A', 'A'), (3, NULL, 'z', 'z'), (4, '[1,1]'::VECTOR(2), 'q', 'a')");
  auto input = collect("f", {{2, 3}, 1, 2, 0});
  ASSERT_TRUE(input);
  ASSERT_EQ(input->size(), 3u);
  EXPECT_EQ(input->row_ids, (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(input->vectors.size(), 6u);
  // NOCASE: 'a' and 'A' share code 0; BINARY: 'a' 0, 'A' 1; the NULL-vector row gets no code.
  const ann::AttributeColumns codes = {{0, 0, 1}, {0, 1, 0}};
  EXPECT_EQ(input->codes, codes);
  EXPECT_EQ(input->dictionaries[0].size(), 2u);
  EXPECT_EQ(input->dictionaries[1].size(), 2u);
  // A filter on the key column takes its value from the key.
  auto keyed = collect("f", {{0}, 1, 2, 0});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->dictionaries[0].size(), 3u);
  EXPECT_EQ(keyed->codes[0][2], 2u);
}

TEST_F(AnnBuildFromRows, refusals) {
  run("CREATE TABLE tk (k TEXT PRIMARY KEY, v VECTOR(2)); INSERT INTO tk VALUES ('x', '[1,2]'::VECTOR(2));"
      "CREATE TABLE s (id INTEGER PRIMARY KEY, v VECTOR(3)); INSERT INTO s VALUES (1, '[1,2,3]'::VECTOR(3))");
  struct Case {
    const char* table;
    select::SqlAnnIndexSpec spec;
    const char* error;
  };
  const Case cases[] = {
      {"tk", {{}, 1, 2, 0}, "invalid value: not an integer key"},
      {"tk", {{0}, 1, 2, 0}, "invalid value: not an integer key"},
      {"tk", {{}, 0, 2, 0}, "invalid value: vector column must be non-PK for ANN build"},
      {"s", {{}, 1, 4, 0},
       "invalid value: ANN build failed: ANN build vector dim mismatch: expected 4, got 3 for row_id 1"},
  };
  for (const Case& c : cases) {
    auto built = rebuild(c.table, c.spec);
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error().message(), c.error);
  }
}

// Under cosine a zero vector has no direction: whether it was in the table
// when the index was built or appended after (a short tail, so the index is
// built again from the rows), it is never a candidate; other metrics keep it.
TEST_F(AnnTopk, a_zero_vector_is_no_cosine_candidate_before_or_after_the_build) {
  run("CREATE TABLE vc (id INTEGER PRIMARY KEY, e VECTOR(2));"
      "INSERT INTO vc VALUES (1, '[1,0]'::VECTOR(2)), (2, '[0,1]'::VECTOR(2));"
      "CREATE INDEX vci ON vc USING ann (e) WITH (metric = 'cosine');"
      "CREATE TABLE vl (id INTEGER PRIMARY KEY, e VECTOR(2));"
      "INSERT INTO vl VALUES (1, '[1,0]'::VECTOR(2)), (2, '[0,1]'::VECTOR(2));"
      "CREATE INDEX vli ON vl USING ann (e) WITH (metric = 'l2');");
  EXPECT_EQ(rows("SELECT id FROM vc ORDER BY e <=> '[1,0]'::VECTOR(2) LIMIT 5"), "1, 2");
  run("INSERT INTO vc VALUES (3, '[0,0]'::VECTOR(2)); INSERT INTO vl VALUES (3, '[0,0]'::VECTOR(2))");
  EXPECT_EQ(rows("SELECT id FROM vc ORDER BY e <=> '[1,0]'::VECTOR(2) LIMIT 5"), "1, 2");
  EXPECT_EQ(rows("SELECT id FROM vc ORDER BY e <=> '[1,0]'::VECTOR(2) LIMIT 5"), "1, 2");  // from the cache
  EXPECT_EQ(rows("SELECT id FROM vl ORDER BY e <-> '[1,0]'::VECTOR(2) LIMIT 5"), "1, 3, 2");
  // A tail long enough to be read exactly leaves the cached index in place.
  run("BEGIN");
  for (int id = 4; id <= 40; ++id) {
    run("INSERT INTO vc VALUES (" + std::to_string(id) + ", '[" + std::to_string(id) + ",1]'::VECTOR(2))");
  }
  run("COMMIT");
  EXPECT_EQ(rows("SELECT id FROM vc ORDER BY e <=> '[1,0]'::VECTOR(2) LIMIT 3"), "1, 40, 39");
  run("INSERT INTO vc VALUES (41, '[0,0]'::VECTOR(2))");
  EXPECT_EQ(rows("SELECT count(*) FROM (SELECT id FROM vc ORDER BY e <=> '[1,0]'::VECTOR(2) LIMIT 100) s "
                 "WHERE id IN (3, 41)"),
            "0");
}

}  // namespace
}  // namespace orvanta::sql::session::test
