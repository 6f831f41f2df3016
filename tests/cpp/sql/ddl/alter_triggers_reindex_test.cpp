// ALTER TABLE's trigger forms and what RENAME carries to triggers, on trigger
// rows the session cannot create yet; and REINDEX under a cancellation that
// arrives after the rebuild.
#include <gtest/gtest.h>

#include "ddl_test_support.h"
#include "sql/catalog/definition_rows.h"
#include "sql/ddl/alter_table.h"
#include "sql/ddl/index_ddl.h"

namespace orvanta::sql::ddl::test {
namespace {

class AlterTriggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.create("CREATE TABLE t (a INT PRIMARY KEY, qty INT)"), "");
    ASSERT_EQ(d.create("CREATE TABLE other (a INT PRIMARY KEY)"), "");
    auto txn = d.db.writer();
    ASSERT_TRUE(d.catalog.load(d.engine(), *txn));
    add_trigger(*txn, "t_audit", "t", {"qty", "a"});
    add_trigger(*txn, "t_check", "t", {});
    add_trigger(*txn, "other_audit", "other", {});
    d.catalog.note_commit(*d.db.manager, commit_ok(std::move(txn)));
  }

  void add_trigger(WriteTxn& txn, const char* name, const char* table, std::vector<std::string> update_of) {
    catalog::TriggerDef trigger;
    trigger.name = name;
    trigger.table_name = table;
    trigger.events.push_back({catalog::TriggerEvent::Kind::Update, std::move(update_of)});
    trigger.body_sql = "SELECT 1";
    ASSERT_TRUE(catalog::write_trigger_row(txn, trigger));
    d.catalog.insert_trigger(trigger);
  }

  // Runs one ALTER TABLE in its own committed transaction: "" or the message.
  std::string alter(std::string_view sql) {
    auto stmt = frontend::parse_statement(sql, false);
    if (!stmt) return stmt.error().message();
    auto txn = d.db.writer();
    auto loaded = d.catalog.load(d.engine(), *txn);
    if (!loaded) return loaded.error().message();
    auto done = execute_alter_table(*txn, d.catalog, *stmt->as<frontend::AlterTableStmt>());
    if (!done) return done.error().message();
    d.catalog.note_commit(*d.db.manager, commit_ok(std::move(txn)));
    return "";
  }

  // The stored row of a trigger, as "table:enabled:update-of columns".
  std::string stored(std::string_view name) {
    auto read = d.db.manager->begin_read();
    auto row = read->table_get(catalog::kTriggersTree,
                               {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    if (!row || !*row) return "missing";
    auto def = catalog::decode_trigger_def((*row)->span());
    if (!def) return def.error().message();
    std::string text = def->table_name + ":" + (def->enabled ? "on" : "off") + ":";
    for (const std::string& c : def->events[0].columns) text += c + ",";
    return text;
  }

  DdlDb d;
};

TEST_F(AlterTriggersTest, EnableAndDisable) {
  EXPECT_EQ(alter("ALTER TABLE nosuch DISABLE TRIGGER T_AUDIT"), "");  // the table named is not consulted
  EXPECT_EQ(stored("t_audit"), "t:off:qty,a,");
  EXPECT_EQ(alter("ALTER TABLE t DISABLE TRIGGER nope"), "unsupported: trigger 'nope' not found");
  EXPECT_EQ(alter("ALTER TABLE T DISABLE TRIGGER ALL"), "");
  EXPECT_EQ(stored("t_check"), "t:off:");
  EXPECT_EQ(stored("other_audit"), "other:on:");
  const std::uint64_t generation = d.catalog.generation();
  EXPECT_EQ(alter("ALTER TABLE t ENABLE TRIGGER ALL"), "");
  EXPECT_GT(d.catalog.generation(), generation);
  EXPECT_EQ(stored("t_audit"), "t:on:qty,a,");
  for (const catalog::TriggerDef& t : d.catalog.table_triggers().find(std::string_view("t"))->second) {
    EXPECT_TRUE(t.enabled) << t.name;
  }
}

TEST_F(AlterTriggersTest, RenamesCarryToTriggers) {
  EXPECT_EQ(alter("ALTER TABLE t RENAME COLUMN qty TO amount"), "");
  EXPECT_EQ(stored("t_audit"), "t:on:amount,a,");
  EXPECT_EQ(alter("ALTER TABLE t RENAME TO u"), "");
  EXPECT_EQ(stored("t_audit"), "u:on:amount,a,");
  EXPECT_EQ(stored("t_check"), "u:on:");
  EXPECT_FALSE(d.catalog.table_triggers().contains(std::string_view("t")));
  EXPECT_EQ(d.catalog.table_triggers().find(std::string_view("u"))->second.size(), 2u);
  // A new table under the old name starts without triggers.
  ASSERT_EQ(d.create("CREATE TABLE t (a INT PRIMARY KEY)"), "");
  EXPECT_FALSE(d.catalog.table_triggers().contains(std::string_view("t")));
}

TEST_F(AlterTriggersTest, AMaterializedViewIsNotAltered) {
  d.catalog.insert_matview(catalog::MatviewDef{"m", "SELECT a FROM t", "t", true, 0});
  const std::pair<const char*, const char*> cases[] = {
      {"ALTER TABLE M ADD COLUMN x INT", "unsupported: cannot alter materialized view 'M'"},
      {"ALTER TABLE m DROP COLUMN qty", "unsupported: cannot alter materialized view 'm'"},
      {"ALTER TABLE m RENAME COLUMN qty TO n", "unsupported: cannot alter materialized view 'm'"},
      {"ALTER TABLE m RENAME TO n", "unsupported: cannot alter materialized view 'm'"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(alter(sql), expected) << sql;
  EXPECT_EQ(d.catalog.lookup_table("t")->columns.size(), 2u);
}

TEST(ReindexCancel, ACancellationAfterTheRebuildUndoesIt) {
  DdlDb d;
  ASSERT_EQ(d.create("CREATE TABLE t (a INT PRIMARY KEY, d INTERVAL)"), "");
  auto txn = d.db.writer();
  ASSERT_TRUE(d.catalog.load(d.engine(), *txn));
  put_row(*txn, *d.catalog.lookup_table("t"), {Value::integer(1), Value::null()});
  txn->cancel_token = std::make_shared<CancelToken>();
  txn->cancel_token->trip();
  const std::uint64_t changes = txn->change_count();
  // A table without indexes: the rebuild itself has nothing to stop.
  auto done = execute_reindex(*txn, d.catalog, frontend::ReindexTarget{frontend::ReindexTarget::Kind::Table, "t"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), cancelled_error().message());
  EXPECT_EQ(txn->change_count(), changes);
}

}  // namespace
}  // namespace orvanta::sql::ddl::test
