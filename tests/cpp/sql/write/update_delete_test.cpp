// UPDATE and DELETE on schemas the SQL road cannot declare yet: partial and
// expression indexes, triggers, views and materialized views placed in the
// catalog directly; cancellation; and a transaction that moves its pages out
// while rows are rewritten.
#include <gtest/gtest.h>

#include "sql/catalog/named_tree_scan.h"
#include "sql/write/row_writer.h"
#include "write_test_support.h"

namespace orvanta::sql::write::test {
namespace {

// The entries of an index tree, each the decoded key items joined by "|".
std::vector<std::string> index_entries(SqlBench& b, std::string_view table, std::string_view index) {
  std::vector<std::string> out;
  auto scanned = catalog::scan_named_tree(*b.txn, catalog::index_tree_name(table, index),
                                          [&](catalog::EntryBytes k, catalog::EntryBytes) -> Result<void, SqlError> {
                                            std::string text;
                                            std::size_t offset = 0;
                                            while (offset < k.size()) {
                                              auto item = decode_key_value(k.subspan(offset));
                                              if (!item) return std::unexpected(item.error());
                                              text += (offset ? "|" : "") + SqlBench::render({item->value});
                                              offset += item->consumed;
                                            }
                                            out.push_back(text);
                                            return {};
                                          });
  EXPECT_TRUE(scanned.has_value());
  return out;
}

using Entries = std::vector<std::string>;

TEST(UpdateDeleteIndexes, PartialIndexFollowsItsPredicate) {
  SqlBench b;
  b.ok("CREATE TABLE w (id INTEGER PRIMARY KEY, n INTEGER)");
  b.ok("CREATE UNIQUE INDEX w_pos ON w (n) WHERE n > 0");
  b.ok("INSERT INTO w VALUES (1, 0), (2, 5), (3, NULL)");
  EXPECT_EQ(index_entries(b, "w", "w_pos"), (Entries{"5"}));
  b.ok("UPDATE w SET n = 1 WHERE id = 1");  // enters the index
  b.ok("UPDATE w SET n = 0 WHERE id = 2");  // leaves it
  EXPECT_EQ(index_entries(b, "w", "w_pos"), (Entries{"1"}));
  EXPECT_EQ(b.error_of("UPDATE w SET n = 1 WHERE id = 3"), "unique constraint violated on index 'w_pos'");
  b.ok("UPDATE w SET n = 0");  // rows outside the predicate never collide
  EXPECT_EQ(index_entries(b, "w", "w_pos"), (Entries{}));
  b.ok("UPDATE w SET n = id + 10 WHERE id >= 2");
  b.ok("DELETE FROM w WHERE id = 2");
  EXPECT_EQ(index_entries(b, "w", "w_pos"), (Entries{"13"}));
}

TEST(UpdateDeleteIndexes, ExpressionIndexMovesWithTheColumnsItReads) {
  SqlBench b;
  b.ok("CREATE TABLE x (id INTEGER PRIMARY KEY, v INTEGER)");
  b.ok("CREATE UNIQUE INDEX x_mod ON x ((v % 10))");
  b.ok("INSERT INTO x VALUES (1, 11), (2, 22)");
  b.ok("UPDATE x SET v = 31 WHERE id = 1");  // same key value: the entry stays
  EXPECT_EQ(b.error_of("UPDATE x SET v = 21 WHERE id = 2"), "unique constraint violated on index 'x_mod'");
  b.ok("UPDATE x SET v = 13 WHERE id = 2");
  b.ok("INSERT INTO x VALUES (3, 2)");  // 2 was freed by the move to 3
  EXPECT_EQ(index_entries(b, "x", "x_mod"), (Entries{"1", "2", "3"}));
  b.ok("UPDATE x SET id = id + 10");  // a moved key moves every entry's row key
  b.ok("DELETE FROM x WHERE v = 13");
  EXPECT_EQ(b.rows("x"), (Entries{"11|31", "13|2"}));
  EXPECT_EQ(b.error_of("INSERT INTO x VALUES (4, 41)"), "unique constraint violated on index 'x_mod'");
  b.ok("INSERT INTO x VALUES (4, 43)");
}

catalog::TriggerDef trigger(std::string table, catalog::TriggerEvent::Kind event, catalog::TriggerTiming timing,
                            bool enabled = true) {
  catalog::TriggerDef t;
  t.name = "tr_" + table;
  t.table_name = std::move(table);
  t.events.push_back(catalog::TriggerEvent{event, {}});
  t.timing = timing;
  t.enabled = enabled;
  t.body_sql = "SELECT 1";
  return t;
}

TEST(UpdateDeleteRefusals, PlainAndMaterializedViewsButNotTriggers) {
  using Kind = catalog::TriggerEvent::Kind;
  using Timing = catalog::TriggerTiming;
  SqlBench b;
  b.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  b.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE CASCADE)");
  b.ok("CREATE INDEX c_pid ON c (pid)");
  b.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  b.ok("INSERT INTO p VALUES (1)");
  b.ok("INSERT INTO t VALUES (1, 1)");
  b.catalog.insert_trigger(trigger("c", Kind::Delete, Timing::After));
  b.catalog.insert_trigger(trigger("t", Kind::Update, Timing::Before));
  b.catalog.insert_trigger(trigger("t", Kind::Delete, Timing::After, false));
  b.catalog.insert_view(catalog::ViewDef{"v", "SELECT * FROM t", {}});
  b.catalog.insert_view(catalog::ViewDef{"vi", "SELECT * FROM t", {}});
  b.catalog.insert_trigger(trigger("vi", Kind::Delete, Timing::InsteadOf));
  b.catalog.insert_matview(catalog::MatviewDef{"mv", "SELECT 1", "__mv_backing", true, 0});
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"DELETE FROM p", "(succeeded)"},  // the cascade fires c's trigger
      {"UPDATE t SET a = 2", "(succeeded)"},
      {"DELETE FROM t WHERE id = 1", "(succeeded)"},  // its DELETE trigger is disabled
      {"UPDATE V SET a = 1", "cannot modify view 'V'"},
      {"DELETE FROM vi", "(succeeded)"},  // its INSTEAD OF trigger takes the rows
      {"DELETE FROM mv",
       "cannot modify view 'materialized view 'mv' is read-only — use REFRESH MATERIALIZED VIEW'"},
      {"UPDATE nope SET a = 1", "table 'nope' not found"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(b.error_of(sql), expected) << sql;
  EXPECT_EQ(b.rows("p"), (Entries{}));
  EXPECT_EQ(b.rows("t"), (Entries{}));
}

TEST(UpdateDeleteCancel, TrippedTokenStopsBeforeAnyRow) {
  SqlBench b;
  b.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  b.ok("CREATE UNIQUE INDEX t_a ON t (a)");
  b.ok("INSERT INTO t VALUES (1, 1), (2, 2)");
  b.statement_rollback = false;
  b.txn->cancel_token = std::make_shared<CancelToken>();
  b.txn->cancel_token->trip();
  for (const char* sql : {"UPDATE t SET a = a + 10", "DELETE FROM t WHERE a = 1", "DELETE FROM t WHERE id > 0"}) {
    EXPECT_EQ(b.error_of(sql), "storage error: the operation was cancelled") << sql;
  }
}

// A cancellation that lands while a range is rewritten in its leaf pages:
// the rows patched so far cannot be taken back, so the walk fails as
// cancelled and the transaction can no longer commit.
TEST(UpdateDeleteCancel, CancelMidRangeFailsTheWalkAndTheCommit) {
  SqlBench b;
  b.ok("CREATE TABLE r (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  std::string values;
  for (int i = 1; i <= 2000; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ")";
  b.ok("INSERT INTO r VALUES " + values);
  ASSERT_TRUE(WriteTxn::commit(std::move(b.txn)).has_value());
  b.txn = b.db.writer();
  b.txn->cancel_token = std::make_shared<CancelToken>();
  // Stands in for another thread's cancel arriving after 700 rows.
  struct Tripping final : InPlaceRow {
    CancelTokenRef token;
    int seen = 0;
    Result<InPlaceStep, SqlError> row(std::span<const std::uint8_t>, Bytes& value) override {
      if (++seen == 700) token->trip();
      value.back() ^= 1;
      return InPlaceStep::Rewritten;
    }
  } step;
  step.token = b.txn->cancel_token;
  auto walked = update_rows_in_place(*b.txn, "r", {}, step);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "storage error: the operation was cancelled");
  EXPECT_EQ(step.seen, 700);
  EXPECT_EQ(b.txn->status(), WriteTxn::kInterrupted);
  EXPECT_FALSE(WriteTxn::commit(std::move(b.txn)).has_value());
  b.txn = b.db.writer();
  EXPECT_EQ(b.rows("r").front(), "1|1");
  EXPECT_EQ(b.rows("r").back(), "2000|2000");
}

// A page limit small enough that the transaction moves pages out between
// statements while leaves are rewritten in place and rows deleted.
TEST(UpdateDeleteSpill, RowsSurviveASmallWritePageLimitAndTheCommit) {
  SqlBench b;
  b.db.manager->set_write_page_limit(16);
  b.ok("CREATE TABLE r (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, pad TEXT)");
  std::string values;
  const std::string pad(100, 'x');
  for (int i = 1; i <= 3000; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 0, '" + pad + "')";
  b.ok("INSERT INTO r VALUES " + values);
  b.ok("UPDATE r SET n = n + 1 WHERE id > 100 AND id <= 2900");
  b.ok("DELETE FROM r WHERE id > 1000 AND id <= 2000");
  b.ok("UPDATE r SET n = n * 10 WHERE id >= 2900");
  ASSERT_TRUE(WriteTxn::commit(std::move(b.txn)).has_value());
  b.txn = b.db.writer();
  const std::vector<std::string> rows = b.rows("r");
  ASSERT_EQ(rows.size(), 2000u);
  std::int64_t ones = 0;
  std::int64_t tens = 0;
  for (const std::string& row : rows) {
    const std::string n = row.substr(row.find('|') + 1, row.rfind('|') - row.find('|') - 1);
    ones += n == "1";
    tens += n == "10";
  }
  EXPECT_EQ(ones, 1799);  // 101..1000 and 2001..2899
  EXPECT_EQ(tens, 1);     // 2900
  EXPECT_EQ(rows.front().substr(0, 4), "1|0|");
}

}  // namespace
}  // namespace orvanta::sql::write::test
