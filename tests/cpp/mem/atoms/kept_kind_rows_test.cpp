// Kind fetches read from the atom table's tree, with kept subtrees, against
// the fetch statement they stand in for (run inside a transaction, where the
// tree read declines), over a tree of three levels: after writes to single
// rows and many, rows of other kinds and regions in the same leaves, rows
// moved between kinds and regions, expiry set, cleared and passed, overflow
// values, deletes that shrink the tree, rollbacks and savepoints, and limits
// that cut the result anywhere.
#include "mem/atoms/kept_kind_rows.h"

#include <gtest/gtest.h>

#include "mem/atom_fixture.h"
#include "mem/clock.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mem::test {
namespace {

constexpr std::int64_t kKindFarFuture = 4'102'444'800'000'000;  // 2100-01-01, in µs

// Rows of about 1.2 KiB, so a few thousand make a tree of three levels.
std::string kind_row_text(std::int64_t id, std::size_t size = 1200) {
  std::string text = fmt::format("row {} ", id);
  text.resize(size, 'y');
  return text;
}

std::vector<std::string> debug_rows(const std::vector<sql::Row>& rows) {
  std::vector<std::string> out;
  for (const sql::Row& row : rows) {
    std::string line;
    for (const sql::Value& value : row) line += sql::value_debug_string(value) + "|";
    out.push_back(line);
  }
  return out;
}

class KeptKindRows : public ::testing::Test {
 protected:
  FetchQuery kind_query(std::string kind, std::uint64_t limit) {
    FetchQuery query;
    query.kind = std::move(kind);
    query.limit = limit;
    return query;
  }

  std::vector<std::string> statement_rows(const std::string& kind, std::uint64_t limit) {
    auto statement = connect(engine_.core());
    EXPECT_TRUE(statement.execute("BEGIN"));
    auto stated = MemoryMaintenance::plain_rows(kind_query(kind, limit), statement, region_.id(),
                                                region_.table());
    EXPECT_TRUE(stated) << stated.error().message();
    return stated ? debug_rows(*stated) : std::vector<std::string>{};
  }

  // The tree read and the statement agree, for several kinds and limits.
  // The first fetch of a kind runs the statement and notes the kind's rows;
  // a kind holding an eighth of the table or more is then read from the tree.
  void expect_same(const std::string& step) {
    SCOPED_TRACE(step);
    for (const char* kind : {"task", "fact", "absent"}) {
      for (std::uint64_t limit : {kAllRows, std::uint64_t{1}, std::uint64_t{37},
                                  std::uint64_t{2500}, kAllRows}) {
        SCOPED_TRACE(fmt::format("{} limit {}", kind, limit));
        auto tree = connect(engine_.core());
        auto kept = MemoryMaintenance::plain_rows(kind_query(kind, limit), tree, region_.id(),
                                                  region_.table());
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(debug_rows(*kept), statement_rows(kind, limit));
      }
      auto tree = connect(engine_.core());
      EXPECT_EQ(
          kept_kind_rows(tree, region_.table(), region_.id(), kind, now_micros(), kAllRows).has_value(),
          std::string_view(kind) != "absent");
    }
  }

  static constexpr std::uint64_t kAllRows = 1'000'000;

  void sql(std::string_view statements) {
    auto connection = connect(engine_.core());
    const sql::session::ScriptOutcome done = connection.execute_script(fmt::format(
        fmt::runtime(statements), fmt::arg("t", region_.table()), fmt::arg("r", region_.id()),
        fmt::arg("b", beside_.id()), fmt::arg("far", "TIMESTAMP '2100-01-01 00:00:00'")));
    ASSERT_FALSE(done.error) << statements << ": " << done.error->message();
  }

  EngineOnFile engine_;
  PlantedRegion region_{engine_.memory(), "r", false};
  PlantedRegion beside_{engine_.memory(), "beside", false};
};

TEST_F(KeptKindRows, EveryChangeIsSeenWhileUnchangedSubtreesAreKept) {
  std::vector<PlantedAtom> mine, other;
  for (std::int64_t id = 1; id <= 6000; ++id) {
    PlantedAtom atom;
    atom.id = id;
    atom.kind = id % 3 ? "task" : "fact";
    atom.text = kind_row_text(id);
    atom.payload = fmt::format(R"({{"status":"pending","n":{}}})", id);
    atom.score = static_cast<double>(id % 11) / 4;
    atom.immutable = id % 5 == 0;
    if (id % 97 == 0) atom.expires_at = 1;
    if (id % 89 == 0) atom.expires_at = kKindFarFuture + id;
    ((id % 4 != 2) ? mine : other).push_back(atom);
  }
  region_.plant_all(mine);
  beside_.plant_all(other);
  expect_same("planted");
  expect_same("again, unchanged");

  struct Step {
    const char* what;
    const char* statements;
  };
  const Step steps[] = {
      {"one payload", "UPDATE {t} SET payload = CAST('{{\"status\":\"done\"}}' AS JSONB) WHERE id = 2001"},
      {"one row touched", "UPDATE {t} SET access_count = access_count + 1 WHERE id = 4001"},
      {"expiry set", "UPDATE {t} SET expires_at = {far} WHERE id IN (1, 4001, 5999)"},
      {"expiry passed", "UPDATE {t} SET expires_at = CAST(2 AS TIMESTAMP) WHERE id IN (5, 7, 4000)"},
      {"expiry cleared", "UPDATE {t} SET expires_at = NULL WHERE id IN (1, 97, 194)"},
      {"kind changed", "UPDATE {t} SET kind = 'task' WHERE id IN (3, 6, 3000)"},
      {"region changed", "UPDATE {t} SET region_id = {b} WHERE id IN (4, 8)"},
      {"into the region", "UPDATE {t} SET region_id = {r} WHERE id IN (2, 6)"},
      {"texts grow into overflow", "UPDATE {t} SET text_content = text_content || text_content || "
                                    "text_content || text_content || text_content || text_content "
                                    "|| text_content || text_content WHERE id BETWEEN 2500 AND 2510"},
      {"rolled back",
       "BEGIN; DELETE FROM {t} WHERE id < 3000; UPDATE {t} SET kind = 'fact'; ROLLBACK"},
      {"savepoints",
       "BEGIN; SAVEPOINT a; DELETE FROM {t} WHERE id BETWEEN 100 AND 900; ROLLBACK TO a; UPDATE {t} "
       "SET kind = 'fact' WHERE id = 901; SAVEPOINT b; DELETE FROM {t} WHERE id = 902; RELEASE b; "
       "RELEASE a; COMMIT"},
      {"many rows", "UPDATE {t} SET score = score + 1 WHERE id % 7 = 0"},
      {"tree shrinks", "DELETE FROM {t} WHERE id BETWEEN 1200 AND 4800"},
  };
  for (const Step& step : steps) {
    sql(step.statements);
    expect_same(step.what);
  }
  region_.plant_range(8000, 8300);
  expect_same("rows appended");
}

TEST_F(KeptKindRows, TheStatementAnswersWhereTheTreeReadCannotStandIn) {
  region_.plant_range(1, 150);
  PlantedAtom note;
  note.kind = "note";
  for (std::int64_t id : {151, 152}) {
    note.id = id;
    region_.plant(note);
  }
  auto connection = connect(engine_.core());
  const auto read = [&](const char* kind) {
    return kept_kind_rows(connection, region_.table(), region_.id(), kind, now_micros(), 1000);
  };
  // Never fetched: the statement; fetched, a kind of most rows is read from
  // the tree, and a rare one, or a short prefix, through the index.
  EXPECT_FALSE(read("fact").has_value());
  EXPECT_EQ(statement_rows("fact", 1000).size(), 150u);
  ASSERT_TRUE(MemoryMaintenance::plain_rows(kind_query("fact", 1000), connection, region_.id(),
                                            region_.table()));
  ASSERT_TRUE(MemoryMaintenance::plain_rows(kind_query("note", 1000), connection, region_.id(),
                                            region_.table()));
  ASSERT_TRUE(read("fact").has_value());
  EXPECT_EQ(read("fact")->size(), 150u);
  EXPECT_FALSE(read("note").has_value());
  EXPECT_FALSE(
      kept_kind_rows(connection, region_.table(), region_.id(), "fact", now_micros(), 10).has_value());
  {
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1 << 20;
    budget->remaining = 1 << 30;
    BudgetScope scope(BudgetStack::Results, budget);
    EXPECT_FALSE(read("fact").has_value());
  }
  ASSERT_TRUE(connection.execute("BEGIN"));
  EXPECT_FALSE(read("fact").has_value());
  ASSERT_TRUE(connection.execute("ROLLBACK"));
  // A column dropped and added again, seen through a connection opened
  // before: the rows are the statement's.
  sql("ALTER TABLE {t} DROP COLUMN score; ALTER TABLE {t} ADD COLUMN score REAL DEFAULT 3");
  auto rows = MemoryMaintenance::plain_rows(kind_query("fact", 1000), connection, region_.id(),
                                            region_.table());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(debug_rows(*rows), statement_rows("fact", 1000));
  EXPECT_EQ(rows->size(), 150u);
}

}  // namespace
}  // namespace orvanta::mem::test
