// Fixtures of the session tests: an in-memory (or file) database, a
// connection on it, and a look at a table's stored rows that does not go
// through SQL (SELECT has its own executor).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cancel_token.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "page/leaf_node.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/session/connection.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {

// One statement of a script and its expected outcome.
struct Step {
  const char* sql;
  const char* outcome;  // "ok" or the exact message
};

// The error of every statement but ROLLBACK in a transaction a failed
// mutation left unusable.
constexpr const char* kFailed =
    "storage error: write transaction cannot be committed because an earlier mutation failed; "
    "roll it back";

inline std::shared_ptr<DatabaseCore> memory_db() {
  DatabaseBuilder builder("");
  builder.argon2_profile = Argon2Profile::Iot;  // key derivation is not what these tests test
  const std::string_view passphrase = "session tests";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto core = std::move(builder).create_in_memory();
  EXPECT_TRUE(core) << core.error().message();
  return *core;
}

// A database file created or opened again with the cheap key derivation.
inline std::shared_ptr<DatabaseCore> file_db(const std::string& path, bool create) {
  DatabaseBuilder builder(path);
  builder.argon2_profile = Argon2Profile::Iot;
  const std::string_view passphrase = "file database";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto core = create ? std::move(builder).create() : std::move(builder).open();
  EXPECT_TRUE(core) << core.error().message();
  return core ? *core : nullptr;
}

inline Connection connect(const std::shared_ptr<DatabaseCore>& db) {
  auto connection = Connection::open(db);
  EXPECT_TRUE(connection) << connection.error().message();
  return std::move(*connection);
}

// The message of a failed result, "ok" for a success.
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : result.error().message();
}

// One stored row as text: the key values, then the other stored values, each
// rendered as the engine renders it, joined with "|".
using RowText = std::string;

// The rows of a table with an INTEGER or TEXT single-column key as committed,
// in key order.
inline std::vector<RowText> stored_rows(DatabaseCore& db, const Connection& connection,
                                        std::string_view table) {
  std::vector<RowText> out;
  auto schema = connection.table_schema(table);
  if (!schema) return out;
  auto read = db.txn_manager().begin_read();
  auto scanned = catalog::scan_named_tree_read(
      *read, schema->name, [&](catalog::EntryBytes key, catalog::EntryBytes value) -> Result<void, SqlError> {
        std::string text;
        const auto keys = ORV_TRY(decode_key(key, schema->primary_key.size()));
        for (const Value& v : keys) text += (text.empty() ? "" : "|") + v.to_display();
        const auto slots = ORV_TRY(decode_row(value));
        for (const Value& v : slots) text += "|" + v.to_display();
        out.push_back(std::move(text));
        return {};
      });
  EXPECT_TRUE(scanned) << scanned.error().message();
  return out;
}

// The committed entry count of a tree walked entry by entry, none when the
// tree does not exist.
inline std::optional<std::size_t> tree_entries(DatabaseCore& db, std::string_view tree) {
  auto read = db.txn_manager().begin_read();
  auto found = read->find_table(tree);
  EXPECT_TRUE(found);
  if (!found || !*found) return std::nullopt;
  std::size_t count = 0;
  auto scanned = catalog::scan_named_tree_read(*read, tree, [&](catalog::EntryBytes, catalog::EntryBytes) {
    ++count;
    return Result<void, SqlError>{};
  });
  EXPECT_TRUE(scanned) << scanned.error().message();
  return count;
}

// Every committed leaf of a tree, each as its cells' bytes in slot order.
inline std::vector<std::vector<std::uint8_t>> tree_leaves(DatabaseCore& db, std::string_view tree) {
  std::vector<std::vector<std::uint8_t>> out;
  auto read = db.txn_manager().begin_read();
  auto pages = read->leaf_pages(tree);
  EXPECT_TRUE(pages);
  if (!pages) return out;
  for (const SharedPage& leaf : *pages) {
    std::vector<std::uint8_t>& cells = out.emplace_back();
    for (std::size_t slot = 0; slot < leaf->cell_count(); ++slot) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(*leaf, slot);
      cells.push_back(static_cast<std::uint8_t>(cell.key.size()));
      cells.insert(cells.end(), cell.key.begin(), cell.key.end());
      cells.push_back(static_cast<std::uint8_t>(cell.value_type));
      cells.insert(cells.end(), cell.value.begin(), cell.value.end());
    }
  }
  return out;
}

// Runs `statement` (its outcome as text) once per delay, 0 us, then 250 us
// doubling to 64 ms, with the database's cancel token tripped after the
// delay from another thread: the cancel lands wherever the statement then
// is. Each outcome goes to `seen`.
template <class Run, class Seen>
void run_with_cancel_delays(DatabaseCore& db, Run&& statement, Seen&& seen) {
  for (int delay_us = 0; delay_us <= 64000; delay_us = delay_us == 0 ? 250 : delay_us * 2) {
    auto token = std::make_shared<CancelToken>();
    db.set_cancel_token(token);
    std::thread tripper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      token->trip();
    });
    const std::string outcome = statement();
    tripper.join();
    db.set_cancel_token(nullptr);
    seen(outcome);
  }
}

// The expression of "SELECT <text>".
inline ExprPtr expr_of(std::string_view text) {
  auto stmt = frontend::parse_statement("SELECT " + std::string(text), false);
  EXPECT_TRUE(stmt) << text << ": " << stmt.error().message();
  const auto* query = stmt->as<frontend::SelectQuery>();
  return std::make_shared<const Expr>(query->body.as_select()->columns[0].expression()->expr);
}

}  // namespace orvanta::sql::session::test
