// Foreign-key checks over tables made by CREATE TABLE: the parent probe by
// primary key and through a unique index (with the collation recheck), and
// the deferred checks run by the commit path.
#include <gtest/gtest.h>

#include "ddl_test_support.h"
#include "sql/catalog/commit_flush.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/foreign_key_check.h"

namespace orvanta::sql::ddl {
namespace {

using catalog::check_foreign_key_parent;
using catalog::commit_sql_transaction;
using test::DdlDb;
using test::key_of;
using test::put_row;

Value I(std::int64_t v) { return Value::integer(v); }
Value T(std::string_view v) { return Value::text(v); }

std::string check(WriteTxn& txn, const catalog::Catalog& c, std::string_view child, std::size_t fk,
                  std::vector<Value> row) {
  const TableSchema* t = c.lookup_table(child);
  KeyBuffer scratch;
  auto r = check_foreign_key_parent(txn, c, t->foreign_keys.at(fk), row, scratch);
  return r ? "" : r.error().message();
}

TEST(ForeignKeyCheck, immediate_probes_by_key_and_by_unique_index) {
  DdlDb d;
  auto txn = d.db.writer();
  d.create_in(*txn, "CREATE TABLE p (a INT, b INT, tag TEXT UNIQUE, PRIMARY KEY (a, b))");
  d.create_in(*txn,
              "CREATE TABLE c (id INT PRIMARY KEY, x INT, y INT, t TEXT, FOREIGN KEY (x, y) REFERENCES p (a, b), "
              "CONSTRAINT tag_ref FOREIGN KEY (t) REFERENCES p (tag))");
  put_row(*txn, *d.catalog.lookup_table("p"), {I(1), I(2), T("red")});

  struct Case {
    std::vector<Value> row;
    std::size_t fk;
    const char* error;
  };
  const Case cases[] = {
      {{I(1), I(1), I(2), Value()}, 0, ""},
      {{I(1), I(1), I(3), Value()}, 0, "FOREIGN KEY constraint violated: p"},
      // One NULL in a composite key satisfies it without a probe.
      {{I(1), I(9), Value(), Value()}, 0, ""},
      {{I(1), Value(), Value(), T("red")}, 1, ""},
      {{I(1), Value(), Value(), T("Red")}, 1, "FOREIGN KEY constraint violated: tag_ref"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(*txn, d.catalog, "c", c.fk, c.row), c.error) << c.fk;
}

TEST(ForeignKeyCheck, nocase_index_over_binary_column_rechecks_the_row) {
  DdlDb d;
  auto txn = d.db.writer();
  d.create_in(*txn, "CREATE TABLE p (id INT PRIMARY KEY, code TEXT)");
  // A NOCASE unique index backs the BINARY column: the probe finds 'ABC' for
  // 'abc', the row's own bytes then refuse it.
  TableSchema p = *d.catalog.lookup_table("p");
  p.indexes.push_back(catalog::build_index_column_entries("ci", {1}, {Collation::NoCase}, true));
  ASSERT_TRUE(txn->create_table("__idx_p_ci"));
  d.catalog.put_table(p);
  d.create_in(*txn, "CREATE TABLE c (id INT PRIMARY KEY, code TEXT REFERENCES p (code))");
  put_row(*txn, *d.catalog.lookup_table("p"), {I(1), T("ABC")});

  EXPECT_EQ(check(*txn, d.catalog, "c", 0, {I(1), T("ABC")}), "");
  EXPECT_EQ(check(*txn, d.catalog, "c", 0, {I(1), T("abc")}), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(check(*txn, d.catalog, "c", 0, {I(1), T("xyz")}), "FOREIGN KEY constraint violated: p");
}

struct DeferredFixture {
  DdlDb d;
  DeferredFixture() {
    EXPECT_EQ(d.create("CREATE TABLE p (id INT PRIMARY KEY)"), "");
    EXPECT_EQ(d.create("CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p (id) "
                       "DEFERRABLE INITIALLY DEFERRED, up INT REFERENCES c (id) DEFERRABLE INITIALLY DEFERRED)"),
              "");
  }
  const TableSchema& c() { return *d.catalog.lookup_table("c"); }
  // Writes a child row and queues its deferred checks, as INSERT does.
  void insert_child(WriteTxn& txn, std::vector<Value> row) {
    put_row(txn, c(), row);
    for (const ForeignKeyDef& fk : c().foreign_keys) {
      if (row[fk.columns[0]].is_null()) continue;
      txn.pending_fk_checks.push_back(catalog::make_deferred_fk_check(c(), fk, key_of({row[0]})));
    }
  }
  bool child_committed(std::int64_t id) {
    auto read = d.db.manager->begin_read();
    auto row = read->table_get("c", key_of({I(id)}));
    return row && row->has_value();
  }
};

TEST(ForeignKeyCheck, deferred_violation_fails_the_commit_and_nothing_persists) {
  DeferredFixture f;
  auto txn = f.d.db.writer();
  ASSERT_TRUE(f.d.catalog.load(f.d.engine(), *txn));
  f.insert_child(*txn, {I(1), I(42), Value()});
  ASSERT_EQ(txn->pending_fk_checks.size(), 1u);
  auto committed = commit_sql_transaction(std::move(txn), f.d.catalog);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "FOREIGN KEY constraint violated: p");
  EXPECT_FALSE(f.child_committed(1));
  // The writer is free again: the failed transaction was rolled back.
  EXPECT_TRUE(f.d.db.manager->begin_write());
}

TEST(ForeignKeyCheck, deferred_checks_skip_deleted_rows_and_accept_later_parents) {
  DeferredFixture f;
  auto txn = f.d.db.writer();
  ASSERT_TRUE(f.d.catalog.load(f.d.engine(), *txn));
  // Row 1 refers to a missing parent but is deleted before the commit.
  f.insert_child(*txn, {I(1), I(42), Value()});
  ASSERT_TRUE(txn->table_delete("c", key_of({I(1)})));
  // Row 2 refers to itself and to row 3, which arrives later; its parent p(7)
  // arrives after it too.
  f.insert_child(*txn, {I(2), I(7), I(3)});
  f.insert_child(*txn, {I(3), Value(), I(2)});
  put_row(*txn, *f.d.catalog.lookup_table("p"), {I(7)});
  auto committed = commit_sql_transaction(std::move(txn), f.d.catalog);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_TRUE(f.child_committed(2));
  EXPECT_TRUE(f.child_committed(3));
}

TEST(ForeignKeyCheck, deferred_record_of_a_changed_constraint_is_skipped) {
  DeferredFixture f;
  auto txn = f.d.db.writer();
  ASSERT_TRUE(f.d.catalog.load(f.d.engine(), *txn));
  put_row(*txn, f.c(), {I(1), I(42), Value()});
  txn->pending_fk_checks.push_back(std::make_unique<catalog::DeferredFkCheck>(
      "c", key_of({I(1)}), std::vector<std::string>{"pid"}, "p", std::vector<std::string>{"other"}));
  txn->pending_fk_checks.push_back(std::make_unique<catalog::DeferredFkCheck>(
      "gone", key_of({I(1)}), std::vector<std::string>{"pid"}, "p", std::vector<std::string>{"id"}));
  EXPECT_TRUE(catalog::check_deferred_foreign_keys(*txn, f.d.catalog));
  EXPECT_TRUE(txn->pending_fk_checks.empty());
}

}  // namespace
}  // namespace orvanta::sql::ddl
