// Helpers of the differential tests that hold a compiled road against the
// general one (`general_road_executors`): a statement's outcome as text and
// the committed bytes of a tree.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/database_core.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/plan/access_path.h"
#include "sql/session/executors.h"
#include "txn/read_txn.h"
#include "sql_e2e_support.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {

// The rows of a result, "rows n" for a count, "done", or the error message.
inline std::string render(const Result<ExecutionResult, SqlError>& result) {
  if (!result) return "error: " + result.error().message();
  if (const QueryResult* rows = result->as_query()) {
    std::string text;
    for (const Row& row : rows->rows) text += "[" + row_text(row) + "]";
    return text;
  }
  if (const auto* count = result->as_rows_affected()) return "rows " + std::to_string(count->count);
  return "done";
}

inline std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Every committed entry of `tree` in key order, key and value in hex; the
// error's message when it cannot be read.
inline std::string tree_bytes(DatabaseCore& db, std::string_view tree) {
  auto read = db.txn_manager().begin_read();
  std::string out;
  auto scanned = catalog::scan_named_tree_read(*read, tree, [&](catalog::EntryBytes k, catalog::EntryBytes v) {
    out += hex_bytes(k) + "=" + hex_bytes(v) + " ";
    return Result<void, SqlError>{};
  });
  return scanned ? out : scanned.error().message();
}

// One road of a differential test whose statements meet schema changes: a
// database of its own, the connection that runs the prepared statements and
// a second one for DDL from outside. `tag` keeps each road's statement texts
// apart, so that every road keeps and reuses its own plan.
struct SchemaChangeRoad {
  std::shared_ptr<DatabaseCore> db;
  std::optional<Connection> c;
  std::optional<Connection> other;
  std::string tag;

  SchemaChangeRoad(const Executors& executors, std::string road_tag, const char* setup_script)
      : db(memory_db()), tag(std::move(road_tag)) {
    auto opened = Connection::open(db, executors);
    EXPECT_TRUE(opened) << opened.error().message();
    c.emplace(std::move(*opened));
    auto second = Connection::open(db, executors);
    EXPECT_TRUE(second) << second.error().message();
    other.emplace(std::move(*second));
    const ScriptOutcome setup = c->execute_script(setup_script);
    EXPECT_FALSE(setup.error) << setup.error->message();
  }

  std::string prepared(const char* sql, const std::vector<Value>& params) {
    return render(c->execute_params(std::string(sql) + " /* " + tag + " */", params));
  }
  std::string run(Connection& on, const std::string& sql) { return render(on.execute_params(sql, {})); }

  // The committed bytes of `table`'s tree and of each of its indexes' trees.
  std::string table_trees(const std::string& table) {
    std::string out = table + ": " + tree_bytes(*db, table) + "\n";
    const auto schema = c->table_schema(table);
    if (!schema) return out;
    for (const IndexSchema& index : schema->indexes) {
      const std::string tree = plan::index_table_name(schema->name, index.name);
      out += tree + ": " + tree_bytes(*db, tree) + "\n";
    }
    return out;
  }
};

}  // namespace orvanta::sql::session::test
