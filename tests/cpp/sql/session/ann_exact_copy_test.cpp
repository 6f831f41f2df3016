// The exact road of an ANN top-k while its index is being built: the copy of
// the table's vectors it ranks against the table walk it replaces (the same
// rows in the same order for every metric, filter, residual, select list,
// tie, NULL and zero vector), a commit or a snapshot of another table state
// never using a copy made before it, the copy let go once the index is
// published, and the read budget charged only for the rows fetched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/background_builds.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/select/vector/ann_exact_copy.h"
#include "sql/select/vector/ann_topk_scan.h"
#include "sql_e2e_support.h"
#include "xorshift.h"

namespace orvanta::sql::session::test {
namespace {

using select::AnnTopkTrace;
using select::ScopedAnnTopkTrace;

std::vector<float> point(std::uint64_t seed, std::size_t dim) {
  std::vector<float> v(dim);
  ::orvanta::test::Xorshift64 rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  for (float& x : v) x = static_cast<float>(static_cast<double>(rng.next() >> 11) / 9007199254740992.0 * 2 - 1);
  return v;
}

std::uint8_t metric_code(std::string_view metric) { return metric == "l2" ? 0 : metric == "inner" ? 1 : 2; }

class AnnExactCopy : public SqlE2e {
 protected:
  ~AnnExactCopy() override {
    release_build();
    connection_.database().background_builds().wait_idle();
    select::set_ann_exact_copy_enabled(true);
  }

  // t (id, v VECTOR(4), category TEXT NOCASE, price, n): ids first..last,
  // every seventh vector the same as the one before (ties), id 13 NULL,
  // id 26 all zeros; an ANN index on v filtered by category and n.
  void make_table(std::int64_t first, std::int64_t last, const std::string& metric) {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(4), category TEXT COLLATE NOCASE, price REAL, n INTEGER)");
    run("CREATE INDEX ai ON t USING ann (v) WITH (filters = 'category,n', metric = '" + metric + "')");
    run("BEGIN");
    for (std::int64_t id = first; id <= last; ++id) {
      const std::uint64_t seed = static_cast<std::uint64_t>(id % 7 == 0 ? id - 1 : id);
      const Value v = id == 13 ? Value() : Value::vector(id == 26 ? std::vector<float>(4, 0.0f) : point(seed, 4));
      const Value params[] = {Value::integer(id), v, Value::text(id % 3 == 0 ? "a" : id % 3 == 1 ? "B" : "b"),
                              Value::real(static_cast<double>(id)), Value::integer(id % 5)};
      auto done = connection_.execute_params("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", params);
      ASSERT_TRUE(done) << done.error().message();
    }
    run("COMMIT");
    metric_ = metric;
  }

  // Keeps the index build of t.v busy, so that every query takes the exact
  // road, until release_build.
  void hold_build() {
    held_ = std::make_shared<std::atomic<bool>>(true);
    const std::string key = select::ann_cache_key("t", 1, metric_code(metric_));
    ASSERT_TRUE(connection_.database().background_builds().start(
        key, [held = held_](BackgroundBuilds::Lease& lease) {
          while (held->load() && !cancel_requested(lease.cancel()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
  }
  void release_build() {
    if (held_) held_->store(false);
  }

  std::string q(const std::string& sql, std::uint64_t seed = 999999, AnnTopkTrace* trace = nullptr) {
    const Value params[] = {Value::vector(point(seed, 4))};
    AnnTopkTrace local;
    ScopedAnnTopkTrace scope(trace != nullptr ? *trace : local);
    return rows(sql, params);
  }

  // The query's rows from the copy and from the table walk, with the copy's trace.
  std::pair<std::string, std::string> both_roads(const std::string& sql, AnnTopkTrace& trace) {
    select::set_ann_exact_copy_enabled(true);
    std::string copy = q(sql, 999999, &trace);
    select::set_ann_exact_copy_enabled(false);
    std::string walk = q(sql);
    select::set_ann_exact_copy_enabled(true);
    return {std::move(copy), std::move(walk)};
  }

  std::string op() const { return metric_ == "l2" ? "<->" : metric_ == "inner" ? "<#>" : "<=>"; }

  std::shared_ptr<select::AnnExactCopy> kept_copy() {
    const std::string key = select::ann_exact_copy_key(select::ann_cache_key("t", 1, metric_code(metric_)));
    return connection_.database().extensions()->get<select::AnnExactCopy>(key);
  }

  std::string metric_;
  std::shared_ptr<std::atomic<bool>> held_;
};

TEST_F(AnnExactCopy, ranks_the_rows_the_table_walk_ranks) {
  const char* wheres[] = {"",
                          "WHERE category = 'a'",
                          "WHERE category = 'b'",  // NOCASE: 'B' and 'b' both
                          "WHERE category IN ('a', 'b') AND n = 2",
                          "WHERE category = 'none'",
                          "WHERE n = 3.0 AND price > 50",
                          "WHERE category = 'a' AND id % 2 = 0",
                          "WHERE n IN (0, 1, 2, 3, 4) AND price - id + id % 11 = price - id"};  // most rows rejected: several stretches
  const char* lists[] = {"id", "id, v {op} $1", "*", "id * 2 - id AS twice", "price"};
  const char* cuts[] = {"LIMIT 7", "LIMIT 7 OFFSET 2", "LIMIT 1000", "LIMIT 3 OFFSET 300"};
  for (const char* metric : {"l2", "inner", "cosine"}) {
    run("DROP TABLE IF EXISTS t");
    make_table(-20, 180, metric);
    hold_build();
    for (const char* where : wheres) {
      for (const char* list : lists) {
        for (const char* cut : cuts) {
          std::string select = std::string("SELECT ") + list + " FROM t " + where + " ORDER BY v {op} $1 " + cut;
          for (std::size_t at; (at = select.find("{op}")) != std::string::npos;) select.replace(at, 4, op());
          AnnTopkTrace trace;
          const auto [copy, walk] = both_roads(select, trace);
          EXPECT_EQ(copy, walk) << metric << ": " << select;
          EXPECT_EQ(trace.copy_scans, 1u) << metric << ": " << select;
        }
      }
    }
    release_build();
    connection_.database().background_builds().wait_idle();
  }
}

// Deletes ride on the kept copy: a key-only answer, which would take its ids
// from the copy, fetches each hit once rows were deleted since, so that a
// row gone never comes back; every answer is the table walk's.
TEST_F(AnnExactCopy, deleted_rows_of_a_kept_copy_never_come_back) {
  make_table(1, 150, "cosine");
  hold_build();
  const char* selects[] = {"SELECT id FROM t ORDER BY v <=> $1 LIMIT 10",
                           "SELECT id, v <=> $1 FROM t WHERE category = 'b' ORDER BY v <=> $1 LIMIT 10"};
  for (const char* select : selects) q(select);
  const std::string nearest = q("SELECT id FROM t ORDER BY v <=> $1 LIMIT 4");
  const std::string deletes[] = {"DELETE FROM t WHERE id IN (" + nearest + ")", "DELETE FROM t WHERE id % 4 = 1",
                                 "DELETE FROM t WHERE category = 'a'"};
  for (const std::string& change : deletes) {
    run(change);
    for (const char* select : selects) {
      AnnTopkTrace trace;
      const auto [copy, walk] = both_roads(select, trace);
      EXPECT_EQ(copy, walk) << change << " | " << select;
      EXPECT_EQ(trace.copies_made, 0u) << change << " | " << select;
      EXPECT_EQ(trace.copy_scans, 1u) << change << " | " << select;
    }
  }
}

// Every committed change but an append or a delete gives the table a new
// state: the next exact query reads a new copy, and answers from it what the
// walk answers; a snapshot
// taken before the change still answers from its own state.
TEST_F(AnnExactCopy, a_commit_or_another_snapshot_never_ranks_a_copy_of_another_state) {
  make_table(1, 120, "l2");
  hold_build();
  const std::string select = "SELECT id, v <-> $1 FROM t ORDER BY v <-> $1 LIMIT 10";
  AnnTopkTrace first;
  q(select, 999999, &first);
  EXPECT_EQ(first.copies_made, 1u);
  const std::string nearest = q("SELECT id FROM t ORDER BY v <-> $1 LIMIT 3");
  const char* changes[] = {
      "INSERT INTO t VALUES (500, '[0.1,0.2,0.3,0.4]'::VECTOR(4), 'a', 1, 1)",
      "UPDATE t SET v = '[9,9,9,9]'::VECTOR(4) WHERE id = 3",
      "DELETE FROM t WHERE id = 7",
      "UPDATE t SET category = 'z' WHERE id % 2 = 0",
  };
  for (const char* change : changes) {
    run(change);
    AnnTopkTrace trace;
    const auto [copy, walk] = both_roads(select, trace);
    EXPECT_EQ(copy, walk) << change;
    // An append above the copy's rows carries it (appended_rows_ride_on_the_copy),
    // and so does a delete (the rows gone are passed over).
    const bool carried = change == changes[0] || change == changes[2];
    EXPECT_EQ(trace.copies_made, carried ? 0u : 1u) << change;
    AnnTopkTrace again;
    q(select, 999999, &again);
    EXPECT_EQ(again.copies_made, 0u) << change;
    EXPECT_EQ(again.copy_scans, 1u) << change;
  }

  // A second connection deletes the nearest rows behind this one's back.
  Connection other = connect(db_);
  const std::string before = q(select);
  run("BEGIN READ ONLY");
  ASSERT_TRUE(other.execute("DELETE FROM t WHERE id IN (" + nearest + ")"));
  EXPECT_EQ(q(select), before);  // the old snapshot, its own copy
  run("COMMIT");
  AnnTopkTrace trace;
  const auto [copy, walk] = both_roads(select, trace);
  EXPECT_EQ(copy, walk);
  EXPECT_NE(copy, before);
}

// Commits that only append rows above the copy's leave it to rank with the
// appended rows walked from the snapshot; anything else (an insert below its
// highest row id, an update or delete, appends past the tail's budget) makes
// a new copy. Every answer is the table walk's.
TEST_F(AnnExactCopy, appended_rows_ride_on_the_copy) {
  struct Step {
    const char* sql;
    bool carried;           // the copy of an earlier state answered
    bool overflow = false;  // tried, then a new copy made
  };
  const Step steps[] = {
      {"INSERT INTO t VALUES (200, '[0.1,0.2,0.3,0.4]'::VECTOR(4), 'a', 1, 1)", true},
      {"INSERT INTO t VALUES (201, NULL, 'a', 1, 1), (202, '[0,0,0,0]'::VECTOR(4), 'b', 1, 2)", true},
      {"INSERT INTO t SELECT id + 300, v, category, price, n FROM t WHERE id BETWEEN 5 AND 20", true},
      {"INSERT INTO t VALUES (0, '[0.1,0.2,0.3,0.5]'::VECTOR(4), 'a', 1, 1)", false},  // below the copy's last
      {"INSERT INTO t VALUES (400, '[0.2,0.2,0.3,0.4]'::VECTOR(4), 'B', 1, 3)", true},
      {"DELETE FROM t WHERE id = 400", true},  // a delete rides on the copy as well
      {"INSERT INTO t VALUES (400, '[0.3,0.2,0.3,0.4]'::VECTOR(4), 'a', 1, 2)", true},  // above the copy's last
      {"INSERT INTO t VALUES (401, '[0.2,0.2,0.3,0.4]'::VECTOR(4), 'B', 1, 3)", true},
      {"UPDATE t SET v = '[9,9,9,9]'::VECTOR(4) WHERE id = 401", false},
      // 60 rows above: more than a quarter of the copy's rows.
      {"INSERT INTO t SELECT id + 1000, v, category, price, n FROM t WHERE id BETWEEN 1 AND 60", false, true},
      {"INSERT INTO t VALUES (2000, '[0.3,0.2,0.3,0.4]'::VECTOR(4), 'a', 1, 4)", true},
  };
  const char* selects[] = {"SELECT id, v {op} $1 FROM t ORDER BY v {op} $1 LIMIT 10",
                           "SELECT id FROM t WHERE category = 'b' ORDER BY v {op} $1 LIMIT 7",
                           "SELECT * FROM t WHERE n IN (1, 3) AND price > 3 ORDER BY v {op} $1 LIMIT 5 OFFSET 2"};
  for (const char* metric : {"l2", "cosine"}) {
    run("DROP TABLE IF EXISTS t");
    make_table(1, 120, metric);
    hold_build();
    q("SELECT id FROM t ORDER BY v " + op() + " $1 LIMIT 1");  // makes the copy
    for (const Step& step : steps) {
      run(step.sql);
      for (const char* list : selects) {
        std::string select = list;
        for (std::size_t at; (at = select.find("{op}")) != std::string::npos;) select.replace(at, 4, op());
        AnnTopkTrace trace;
        const auto [copy, walk] = both_roads(select, trace);
        EXPECT_EQ(copy, walk) << metric << ": " << step.sql << ": " << select;
        const bool first = list == selects[0];
        EXPECT_EQ(trace.copy_scans, step.overflow && first ? 2u : 1u) << metric << ": " << step.sql << ": " << select;
        EXPECT_EQ(trace.copies_made, step.carried || !first ? 0u : 1u)
            << metric << ": " << step.sql << ": " << select;
      }
    }
    release_build();
    connection_.database().background_builds().wait_idle();
  }
}

TEST_F(AnnExactCopy, a_published_index_lets_the_copy_go) {
  make_table(1, 150, "cosine");
  hold_build();
  const std::string select = "SELECT id FROM t ORDER BY v <=> $1 LIMIT 5";
  const std::string exact = q(select);
  EXPECT_NE(kept_copy(), nullptr);
  release_build();
  connection_.database().background_builds().wait_idle();
  AnnTopkTrace trace;
  EXPECT_EQ(q(select, 999999, &trace), exact);  // starts the build
  connection_.database().background_builds().wait_idle();
  EXPECT_EQ(kept_copy(), nullptr);
  AnnTopkTrace after;
  EXPECT_EQ(q(select, 999999, &after), exact);
  EXPECT_EQ(after.exact_scans, 0u);
}

// The copy's walk is charged to no budget: a bounded query on the exact road
// is charged for the rows it fetches, what the index road charges for the
// same answer.
TEST_F(AnnExactCopy, a_query_is_charged_the_rows_it_fetches_on_either_road) {
  make_table(1, 150, "l2");
  const char* selects[] = {
      "SELECT id FROM t ORDER BY v <-> '[0.1,0.2,0.3,0.4]'::VECTOR(4) LIMIT 5",
      "SELECT id, price FROM t ORDER BY v <-> '[0.1,0.2,0.3,0.4]'::VECTOR(4) LIMIT 5",
      "SELECT * FROM t WHERE category = 'a' ORDER BY v <-> '[0.1,0.2,0.3,0.4]'::VECTOR(4) LIMIT 4",
  };
  hold_build();
  std::vector<std::uint64_t> exact;
  std::vector<std::string> exact_rows;
  for (const char* select : selects) {
    exact.push_back(read_bytes_charged(select));
    exact_rows.push_back(rows(select));
  }
  release_build();
  connection_.database().background_builds().wait_idle();
  rows(selects[0]);  // starts the build
  connection_.database().background_builds().wait_idle();
  for (std::size_t i = 0; i < std::size(selects); ++i) {
    AnnTopkTrace trace;
    std::uint64_t charged = 0;
    {
      ScopedAnnTopkTrace scope(trace);
      charged = read_bytes_charged(selects[i]);
    }
    EXPECT_EQ(trace.exact_scans, 0u) << selects[i];
    EXPECT_EQ(rows(selects[i]), exact_rows[i]) << selects[i];
    EXPECT_EQ(charged, exact[i]) << selects[i];
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
