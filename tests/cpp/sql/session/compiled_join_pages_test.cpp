// Keyset pages over joins (the first table walked in key order from the
// WHERE's key bound, the later tables reached by key lookups, the walk
// stopped at the LIMIT) against the general road: same columns, rows in
// order and errors, and a page reads about as many entries as it returns.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compiled_plan_test_support.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/session/compiled_plan.h"
#include "sql/session/compiled_select.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "sql_e2e_support.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test::join_pages {

// 300 atoms in two regions, some expired; edges from 1..320 (sources past
// 300 have no atom) to src + 1 and src + 7, two kinds on every third source;
// `n` is 0 on source 3 so that 10 / n fails there.
std::string page_schema() {
  std::string sql =
      "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region INTEGER, expires INTEGER, label TEXT);"
      "CREATE TABLE edges (src INTEGER NOT NULL, dst INTEGER NOT NULL, kind TEXT NOT NULL, n INTEGER, w REAL,"
      " PRIMARY KEY (src, dst, kind));"
      "BEGIN;";
  for (int id = 1; id <= 300; ++id) {
    sql += "INSERT INTO atoms VALUES (" + std::to_string(id) + ", " + std::to_string(id % 3 == 0 ? 2 : 1) + ", " +
           (id % 5 == 0 ? std::to_string(id * 10) : std::string("NULL")) + ", 'a" + std::to_string(id) + "');";
  }
  for (int src = 1; src <= 320; ++src) {
    for (int step : {1, 7}) {
      const std::string values = std::to_string(src) + ", " + std::to_string(src + step);
      const std::string n = std::to_string(src == 3 ? 0 : src % 4);
      sql += "INSERT INTO edges VALUES (" + values + ", 'causes', " + n + ", " + std::to_string(src) + ".5);";
      if (src % 3 == 0) sql += "INSERT INTO edges VALUES (" + values + ", 'about', " + n + ", NULL);";
    }
  }
  return sql + "COMMIT;";
}

constexpr const char* kPage =
    "SELECT e.src, e.dst, e.kind, e.w FROM edges e JOIN atoms s ON s.id = e.src JOIN atoms d ON d.id = e.dst "
    "WHERE s.region = $1 AND d.region = $1 AND (s.expires IS NULL OR s.expires > $2) AND "
    "(d.expires IS NULL OR d.expires > $2) AND (e.src > $3 OR (e.src = $3 AND e.dst > $4) OR "
    "(e.src = $3 AND e.dst = $4 AND e.kind > $5)) ORDER BY e.src, e.dst, e.kind LIMIT $6";

class CompiledJoinPages : public ::testing::Test {
 protected:
  CompiledJoinPages() : db_(memory_db()), writer_(connect(db_)) {
    const ScriptOutcome setup = writer_.execute_script(page_schema());
    EXPECT_FALSE(setup.error) << setup.error->message();
    compiled_.emplace(connect(db_));
    auto general = Connection::open(db_, general_road_executors());
    EXPECT_TRUE(general) << general.error().message();
    general_.emplace(std::move(*general));
  }

  bool has_join_form(const std::string& sql) {
    auto parsed = frontend::parse_statement(sql, false);
    if (!parsed) return false;
    kept_ = compile_fast_path_plan(compiled_->session_for_internal_use(), *parsed);
    const auto* plan = dynamic_cast<const CompiledSelectPlan*>(kept_.get());
    return plan != nullptr && plan->has_join_form();
  }

  void expect_same(const Query& q) {
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(render(*compiled_, q, "compiled"), render(*general_, q, "general")) << q.sql;
    }
  }

  // Every page of kPage in turn on `connection`, each page's rows appended.
  std::vector<std::string> walk_pages(Connection& connection, std::int64_t region, std::int64_t page) {
    std::vector<std::string> pages;
    Value src = Value::integer(0);
    Value dst = Value::integer(0);
    Value kind = Value::text("");
    while (true) {
      const std::vector<Value> params = {Value::integer(region), Value::integer(1500), src, dst, kind,
                                         Value::integer(page)};
      auto result = connection.query(kPage, params);
      EXPECT_TRUE(result) << result.error().message();
      if (!result) return pages;
      std::string text;
      for (const Row& row : result->rows) text += " [" + row_text(row) + "]";
      pages.push_back(text);
      if (result->rows.size() < static_cast<std::size_t>(page)) return pages;
      const Row& last = result->rows.back();
      src = last[0];
      dst = last[1];
      kind = last[2];
    }
  }

  std::shared_ptr<DatabaseCore> db_;
  Connection writer_;
  std::optional<Connection> compiled_;
  std::optional<Connection> general_;
  SharedPlan kept_;
};

TEST_F(CompiledJoinPages, KeysetPagesAgreeWithTheGeneralRoad) {
  ASSERT_TRUE(has_join_form(kPage));
  for (std::int64_t region : {1, 2}) {
    for (std::int64_t page : {1, 7, 40, 1000}) {
      const std::vector<std::string> compiled = walk_pages(*compiled_, region, page);
      EXPECT_EQ(compiled, walk_pages(*general_, region, page)) << "region " << region << ", page " << page;
      // The pages together are the whole ordered set, each edge once.
      std::string whole;
      for (const std::string& p : compiled) whole += p;
      const std::string all = std::string(kPage).substr(0, std::string(kPage).find(" LIMIT"));
      const std::string unpaged = render(*general_, Query{all, {Value::integer(region), Value::integer(1500),
                                                                Value::integer(0), Value::integer(0),
                                                                Value::text("")}});
      EXPECT_EQ(whole, unpaged.substr(unpaged.find("->") + 2));
    }
  }
  // Seeded cursors and page sizes, bounds of every type the planner meets.
  std::mt19937 rng(85);
  const auto param = [&](int kind) -> Value {
    switch (rng() % 8) {
      case 0: return Value();
      case 1: return Value::real(static_cast<double>(rng() % 330) + 0.5);
      case 2: return Value::text(kind == 4 ? "causes" : "12");
      default: return Value::integer(static_cast<std::int64_t>(rng() % 340) - 5);
    }
  };
  for (int i = 0; i < 60; ++i) {
    Query q{kPage, {Value::integer(1 + rng() % 2), Value::integer(1500)}};
    for (int p = 2; p < 5; ++p) q.params.push_back(param(p));
    q.params.push_back(rng() % 6 == 0 ? param(5) : Value::integer(static_cast<std::int64_t>(rng() % 30)));
    expect_same(q);
  }
}

TEST_F(CompiledJoinPages, BoundsLimitsAndErrorsAgreeWithTheGeneralRoad) {
  const std::string from = "FROM edges e JOIN atoms s ON s.id = e.src ";
  const std::vector<Query> cases = {
      // Bounds: equality, ranges, BETWEEN, IN lists, nothing possible,
      // constants of other types, and bounds on a later table only.
      {"SELECT e.src, e.dst, e.kind " + from + "WHERE e.src = 9 ORDER BY e.src, e.dst LIMIT 3", {}},
      {"SELECT e.src, e.dst " + from + "WHERE e.src >= $1 AND e.src < $2 ORDER BY e.src LIMIT 50",
       {Value::integer(290), Value::integer(299)}},
      {"SELECT e.src " + from + "WHERE e.src BETWEEN $1 AND $1 + 4 ORDER BY e.src LIMIT 4", {Value::integer(17)}},
      {"SELECT e.src, e.kind " + from + "WHERE e.src IN (300, 5, 2, 'x') ORDER BY e.src LIMIT 10", {}},
      {"SELECT e.src " + from + "WHERE e.src IN (3, 6) OR e.src > 297 ORDER BY e.src LIMIT 10", {}},
      {"SELECT e.src " + from + "WHERE e.src > 10 AND e.src < 5 ORDER BY e.src LIMIT 10", {}},
      {"SELECT e.src " + from + "WHERE e.src > $1 ORDER BY e.src LIMIT 3", {Value::real(2.5)}},
      {"SELECT e.src " + from + "WHERE e.src > $1 ORDER BY e.src LIMIT 3", {Value::text("x")}},
      {"SELECT e.src " + from + "WHERE e.src > $1 ORDER BY e.src LIMIT 3", {Value()}},
      {"SELECT e.src " + from + "WHERE e.src > 9223372036854775807 ORDER BY e.src LIMIT 3", {}},
      {"SELECT e.src, s.id " + from + "WHERE s.id > 250 ORDER BY e.src LIMIT 5", {}},
      {"SELECT e.src, s.id " + from + "WHERE e.src > 295 OR s.label = 'a4' ORDER BY e.src LIMIT 8", {}},
      // LIMIT and OFFSET of every kind.
      {"SELECT e.src, e.dst " + from + "ORDER BY e.src, e.dst LIMIT 4 OFFSET 5", {}},
      {"SELECT e.src " + from + "ORDER BY e.src LIMIT $1", {Value::integer(0)}},
      {"SELECT e.src " + from + "ORDER BY e.src LIMIT $1", {Value::integer(-1)}},
      {"SELECT e.src " + from + "ORDER BY e.src LIMIT $1", {Value()}},
      {"SELECT e.src " + from + "ORDER BY e.src LIMIT $1", {Value::text("two")}},
      {"SELECT e.src " + from + "ORDER BY e.src LIMIT 2 OFFSET $1", {Value::text("two")}},
      // Join kinds: a LEFT join reaching atoms that do not exist, an ON
      // with more than the key, a CROSS join keyed in the WHERE.
      {"SELECT e.src, e.dst, d.id FROM edges e LEFT JOIN atoms d ON d.id = e.dst WHERE e.src >= 296 "
       "ORDER BY e.src, e.dst, e.kind LIMIT 20",
       {}},
      {"SELECT e.src, s.region FROM edges e JOIN atoms s ON s.id = e.src AND s.region = 2 ORDER BY e.src LIMIT 6",
       {}},
      {"SELECT e.src, s.id FROM edges e CROSS JOIN atoms s WHERE s.id = e.src AND e.src > 100 ORDER BY e.src "
       "LIMIT 4",
       {}},
      {"SELECT * FROM edges e JOIN atoms s ON s.id = e.src WHERE e.src > 40 ORDER BY e.src, e.dst LIMIT 3", {}},
      // Errors met in the page's rows, in the WHERE and in the output.
      {"SELECT e.src " + from + "WHERE 10 / e.n > 1 ORDER BY e.src LIMIT 5", {}},
      {"SELECT e.src, 10 / e.n " + from + "ORDER BY e.src LIMIT 9", {}},
      {"SELECT e.src " + from + "WHERE e.nope = 1 ORDER BY e.src LIMIT 5", {}},
      {"SELECT e.src " + from + "WHERE e.src > 400 AND e.nope = 1 ORDER BY e.src LIMIT 5", {}},
      {"SELECT e.nope " + from + "ORDER BY e.src LIMIT 5", {}},
      // Shapes the walk leaves to the other roads.
      {"SELECT e.src " + from + "ORDER BY e.src DESC LIMIT 5", {}},
      {"SELECT e.src, e.dst " + from + "ORDER BY e.dst LIMIT 5", {}},
      {"SELECT e.dst AS src " + from + "ORDER BY src LIMIT 5", {}},
      {"SELECT e.src " + from + "ORDER BY 1 LIMIT 5", {}},
      {"SELECT DISTINCT e.src " + from + "ORDER BY e.src LIMIT 5", {}},
      {"SELECT e.src, count(*) " + from + "GROUP BY e.src ORDER BY e.src LIMIT 5", {}},
      {"SELECT e.src, s.id FROM edges e RIGHT JOIN atoms s ON s.id = e.src ORDER BY e.src LIMIT 5", {}},
      {"SELECT e.src, s.id FROM edges e JOIN atoms s ON s.label = e.kind ORDER BY e.src LIMIT 5", {}},
  };
  for (const Query& q : cases) expect_same(q);
}

TEST_F(CompiledJoinPages, APageReadsAboutItsOwnRows) {
  const std::string sql =
      "SELECT e.src, e.dst, e.kind FROM edges e JOIN atoms s ON s.id = e.src JOIN atoms d ON d.id = e.dst "
      "WHERE e.src > $1 OR (e.src = $1 AND e.dst > $2) ORDER BY e.src, e.dst, e.kind LIMIT 10";
  auto& scanned = db_->txn_manager().entries_scanned();
  const std::uint64_t before = scanned.load();
  const std::vector<Value> cursor = {Value::integer(150), Value::integer(151)};
  auto page = compiled_->query(sql, cursor);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->rows.size(), 10u);
  // The tables hold 1280 edges and 300 atoms.
  EXPECT_LT(scanned.load() - before, 100u);
}

// The first `n` rows of a rendered result; an error as it stands.
std::string first_rendered_rows(const std::string& rendered, std::size_t n) {
  const std::size_t arrow = rendered.find("->");
  if (arrow == std::string::npos) return rendered;
  std::size_t end = arrow + 2;
  for (std::size_t row = 0; row < n; ++row) {
    const std::size_t next = rendered.find(" [", end);
    if (next == std::string::npos) return rendered;
    end = rendered.find(']', next) + 1;
  }
  return rendered.substr(0, end);
}

// A NOCASE column beside the binary one, and a `region` that atoms has too.
void add_tags_table(Connection& writer) {
  std::string tags = "CREATE TABLE tags (id INTEGER PRIMARY KEY, tag TEXT COLLATE NOCASE, region INTEGER); BEGIN;";
  for (int id = 1; id <= 330; ++id) {
    tags += "INSERT INTO tags VALUES (" + std::to_string(id) + ", '" + (id % 2 ? "a" : "A") + std::to_string(id) +
            "', " + std::to_string(id % 2) + ");";
  }
  const ScriptOutcome setup = writer.execute_script(tags + "COMMIT;");
  ASSERT_FALSE(setup.error) << setup.error->message();
}

TEST_F(CompiledJoinPages, WhereColumnsBoundOnceKeepTheNameAndCollationRules) {
  add_tags_table(writer_);
  const std::vector<std::string> froms = {
      "FROM edges e JOIN atoms s ON s.id = e.src JOIN tags t ON t.id = e.dst WHERE ",
      "FROM edges e LEFT JOIN atoms s ON s.id = e.src JOIN tags t ON t.id = e.dst WHERE ",
      "FROM edges e JOIN atoms s ON s.id = e.src JOIN tags t ON t.id = s.id WHERE "};
  const std::vector<std::string> conditions = {
      // The left column's collation decides, else the right one's.
      "t.tag = 'a8'", "'a8' = t.tag", "s.label = t.tag", "t.tag = s.label", "t.tag > 'A5' AND t.tag < 'a6'",
      "t.tag IN ('A2', 'a4', 'A9', 'a10', 'A11', 'a12', 'A13', 'a14', 'A15')",
      "CASE t.tag WHEN 'a22' THEN 1 ELSE 0 END = 1", "t.tag LIKE 'A3%' AND e.kind = 'about'",
      // Bare names: unique, ambiguous, unknown; two aliases of one name; an
      // error met on a row.
      "label = 'a5' OR dst = 30", "region = 1", "nope = 1", "s.region = 2 AND t.region = 1", "10 / e.n > 1",
      // Conjuncts of the first table alone that cannot fail decide a first
      // row before its joins; one that may fail leaves every row to them.
      "e.kind = 'about' AND s.region = 1", "t.tag > 'a3' AND e.kind = 'about' AND e.src > 280",
      "e.kind = 'nothing' AND t.tag = 'a8'", "s.region IS NULL AND e.src > 290", "e.dst > 300 AND 10 / (e.src - 3) > 0",
      "(e.src > 310 OR e.dst < 4) AND (s.expires IS NULL OR s.expires > 40)"};
  // Both roads of a LIMIT (the first table's key order walked, another
  // order streamed past the joins) bind the WHERE; without a LIMIT the
  // joined rows are collected and the WHERE resolves its names per row.
  for (const std::string& from : froms) {
    for (const std::string& condition : conditions) {
      for (const char* order : {" ORDER BY e.src, e.dst, e.kind", " ORDER BY e.dst, e.src, e.kind"}) {
        const std::string unlimited = "SELECT e.src, e.dst, t.tag " + from + condition + order;
        const std::string collected = render(*general_, Query{unlimited, {}}, "collected");
        const std::string expected = first_rendered_rows(collected, 25);
        for (const char* limit : {" LIMIT 25", " LIMIT 100000"}) {
          const std::string sql = unlimited + limit;
          const std::string& wanted = std::string(limit) == " LIMIT 25" ? expected : collected;
          for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(render(*compiled_, Query{sql, {}}, "compiled"), wanted) << sql;
            EXPECT_EQ(render(*general_, Query{sql, {}}, "general"), wanted) << sql;
          }
          EXPECT_TRUE(has_join_form(sql)) << sql;
        }
      }
    }
  }
}

TEST_F(CompiledJoinPages, NarrowedKeptRowsKeepOrderGroupingAndNames) {
  add_tags_table(writer_);
  // The rows the join roads keep for sorting, projection and grouping hold
  // only the columns the statement names. Each statement against one whose
  // joined rows are collected whole: the same statement without its LIMIT
  // (first rows), or the join read through a WITH query.
  const std::string joined = "FROM edges e JOIN atoms s ON s.id = e.src JOIN tags t ON t.id = e.dst ";
  const std::string with = "WITH j AS (SELECT e.src AS src, e.dst AS dst, e.kind AS kind, s.region AS sregion, "
                           "t.region AS tregion, t.tag AS tag " + joined + "WHERE e.src < 200) ";
  struct Case {
    std::string sql;
    std::string oracle;  // empty: `sql` without its LIMIT, first 20 rows
  };
  const std::vector<Case> cases = {
      {"SELECT t.tag, e.src " + joined + "ORDER BY t.tag, e.src, e.dst, e.kind LIMIT 20", ""},
      {"SELECT e.dst AS src, t.tag " + joined + "ORDER BY src, t.tag, e.src, e.kind LIMIT 20", ""},
      {"SELECT e.src, e.dst " + joined + "WHERE t.tag > 'a2' ORDER BY e.src, e.dst, e.kind LIMIT 20", ""},
      {"SELECT region, e.src " + joined + "ORDER BY e.src LIMIT 20", ""},
      {"SELECT e.src, e.dst " + joined + "ORDER BY region LIMIT 20", ""},
      {"SELECT e.src + t.id, upper(t.tag) " + joined + "ORDER BY e.src, e.dst, e.kind LIMIT 20", ""},
      {"SELECT t.region, count(*), max(t.tag), sum(s.region) " + joined +
           "WHERE e.src < 200 GROUP BY t.region ORDER BY t.region",
       with + "SELECT tregion, count(*), max(tag), sum(sregion) FROM j GROUP BY tregion ORDER BY tregion"},
      {"SELECT count(*) FILTER (WHERE t.tag < 'a5'), min(e.kind) " + joined + "WHERE e.src < 200",
       with + "SELECT count(*) FILTER (WHERE tag < 'a5'), min(kind) FROM j"},
  };
  for (const Case& c : cases) {
    std::string expected;
    if (c.oracle.empty()) {
      const std::string unlimited = c.sql.substr(0, c.sql.rfind(" LIMIT"));
      expected = first_rendered_rows(render(*general_, Query{unlimited, {}}, "collected"), 20);
    } else {
      expected = render(*general_, Query{c.oracle, {}}, "collected");
      expected = expected.substr(expected.find("->"));
    }
    for (int round = 0; round < 2; ++round) {
      for (Connection* connection : {&*compiled_, &*general_}) {
        std::string got = render(*connection, Query{c.sql, {}}, connection == &*general_ ? "general" : "compiled");
        if (!c.oracle.empty() && got.find("->") != std::string::npos) got = got.substr(got.find("->"));
        EXPECT_EQ(got, expected) << c.sql;
      }
    }
  }
}

}  // namespace orvanta::sql::session::test::join_pages
