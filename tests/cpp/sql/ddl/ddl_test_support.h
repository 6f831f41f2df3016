// A database with a session catalog for the DDL tests: statements are parsed
// by the front end and run in one write transaction per call.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/extension_registry.h"
#include "sql/catalog/catalog.h"
#include "sql/ddl/create_table.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/rows/index_key.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_row.h"
#include "txn/txn_test_support.h"

namespace orvanta::sql::ddl::test {

using orvanta::test::commit_ok;

// Stores one row (every column, in column order) with its entries in every
// plain-column index of the table.
inline void put_row(WriteTxn& txn, const TableSchema& t, std::vector<Value> row) {
  std::vector<Value> pk;
  for (std::size_t p : t.primary_key_positions()) pk.push_back(row[p]);
  auto key = encode_key_values(pk);
  ASSERT_TRUE(key);
  Bytes value;
  ASSERT_TRUE(encode_table_row(t, row, value));
  ASSERT_TRUE(txn.table_insert(t.name, *key, value));
  for (const IndexSchema& ix : t.indexes) {
    KeyBuffer ik;
    ASSERT_TRUE(index_key_from_columns(ix, row, pk, ik));
    auto iv = index_key_values(ix, row, pk);
    ASSERT_TRUE(iv);
    ASSERT_TRUE(txn.table_insert("__idx_" + t.name + "_" + ix.name, ik, *iv));
  }
}

inline KeyBuffer key_of(std::vector<Value> pk) {
  auto key = encode_key_values(pk);
  EXPECT_TRUE(key);
  return *key;
}

struct DdlDb {
  orvanta::test::TestDb db;
  std::shared_ptr<ExtensionRegistry> registry = std::make_shared<ExtensionRegistry>();
  catalog::Catalog catalog;

  catalog::CatalogEngine engine() { return catalog::CatalogEngine{*db.manager, registry}; }

  static frontend::CreateTableStmt parse_create(std::string_view sql) {
    auto stmt = frontend::parse_statement(sql, false);
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message();
    const auto* create = stmt->as<frontend::CreateTableStmt>();
    EXPECT_NE(create, nullptr) << sql;
    return *create;
  }

  // Runs CREATE TABLE in its own transaction, committed on success. The
  // message of the error, or "" on success.
  std::string create(std::string_view sql) {
    auto txn = db.writer();
    auto loaded = catalog.load(engine(), *txn);
    if (!loaded) return loaded.error().message();
    auto done = execute_create_table(*txn, catalog, parse_create(sql));
    if (!done) return done.error().message();
    const std::uint64_t generation = commit_ok(std::move(txn));
    catalog.note_commit(*db.manager, generation);
    return "";
  }

  // Runs CREATE TABLE inside an open transaction.
  void create_in(WriteTxn& txn, std::string_view sql) {
    auto done = execute_create_table(txn, catalog, parse_create(sql));
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  bool tree_exists(std::string_view name) {
    auto txn = db.manager->begin_read();
    auto found = txn->find_table(name);
    return found && found->has_value();
  }
};

}  // namespace orvanta::sql::ddl::test
