// A small SQL bench for the write-layer tests: an in-memory database, a
// catalog, and statements run from their text. CREATE TABLE and CREATE INDEX
// are served here by a plain translation into schemas and empty trees (enough
// for INSERT); INSERT, UPDATE and DELETE go through the executors under test.
// A query runner for INSERT ... SELECT reads "SELECT * FROM t" by scanning t.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/frontend/parse_sql.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/write/insert_executor.h"
#include "sql/write/update_delete.h"
#include "sql/catalog/index_build.h"
#include "sql/write/index_entries.h"
#include "txn/savepoint.h"
#include "txn/txn_test_support.h"

namespace orvanta::sql::write::test {

using frontend::Statement;

// The schema gets its own shared copy, because the parsed statement is gone once run() returns. An
// absent expression becomes a null pointer.
inline ExprPtr share(const std::optional<Expr>& e) {
  return e ? std::make_shared<const Expr>(*e) : nullptr;
}

// Names match without regard to ASCII case. An unknown name marks the test as failed and yields 0,
// so the caller carries on with the first column instead of stopping.
inline std::uint16_t position_of(const std::vector<TableColumn>& cols, std::string_view name) {
  for (const TableColumn& c : cols) {
    if (c.name.size() == name.size() && eq_ignore_ascii_case(c.name, name)) return c.position;
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

// Names a UNIQUE constraint that was declared without one: table t with columns a and b gives
// "t_a_b_key".
inline std::string unique_name(const std::string& table, const std::vector<std::string>& cols) {
  std::string n = table;
  for (const auto& c : cols) n += "_" + c;
  return n + "_key";
}

// The decoded full row of a stored entry (VIRTUAL columns NULL).
inline Row decode_stored(const TableSchema& s, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> value) {
  // Every column starts as NULL, and the two loops below fill in what is stored, so a column found
  // in neither the key nor the value stays NULL.
  Row row(s.columns.size());
  auto keys = decode_key(key, s.primary_key_positions().size());
  EXPECT_TRUE(keys.has_value());
  // Key items come in key order, which may differ from column order. With key positions {1, 0},
  // the first decoded item goes to column 1.
  for (std::size_t k = 0; k < keys->size(); ++k) row[s.primary_key_positions()[k]] = (*keys)[k];
  auto slots = decode_row(value);
  EXPECT_TRUE(slots.has_value());
  const auto& pos = s.non_key_positions();
  const auto& slot_of = s.non_key_physical_positions();
  for (std::size_t k = 0; k < pos.size(); ++k) {
    // The slot number is not the column position, so it is looked up for each column. A row stored
    // with fewer slots than the schema expects leaves the remaining columns NULL.
    if (slot_of[k] < slots->size()) row[pos[k]] = (*slots)[slot_of[k]];
  }
  return row;
}

// Passes the schema and the output list through the scan's untyped pointer. Both are borrowed and
// must outlive the scan.
struct ScanEnv {
  const TableSchema* schema;
  std::vector<Row>* rows;
};

// The cast holds only if the scan was given a ScanEnv, as both callers here do. It returns success
// for each row, so the scan is never stopped from here.
inline Result<void, SqlError> collect_row(void* env, catalog::EntryBytes key, catalog::EntryBytes value) {
  auto* e = static_cast<ScanEnv*>(env);
  e->rows->push_back(decode_stored(*e->schema, key, value));
  return {};
}

// Looks at nothing in the query but its FROM table: a WHERE clause, a column list or parameters
// have no effect, and the result is every column of every row. Tests should therefore use only
// SELECT * FROM t.
class ScanQueryRunner final : public InsertQueryRunner {
 public:
  Result<QueryRows, SqlError> run(WriteTxn& txn, catalog::Catalog& catalog,
                                  const frontend::SelectQuery& query,
                                  std::span<const Value>) override {
    const auto* select = query.body.as_select();
    if (select == nullptr || !select->from) return std::unexpected(SqlError::Unsupported{"test query"});
    const TableSchema* s = catalog.lookup_table(*select->from);
    if (s == nullptr) return std::unexpected(SqlError::TableNotFound{*select->from});
    QueryRows out;
    for (const TableColumn& c : s->columns) out.columns.push_back(c.name);
    // The rows are gathered into out before run() returns, so an INSERT that selects from its own
    // target does not see rows it writes afterwards.
    ScanEnv env{s, &out.rows};
    ORV_CHECK(catalog::scan_named_tree(txn, s->name, &env, collect_row));
    return out;
  }
};

// Statements share one open write transaction, so each sees the uncommitted work of those before
// it. A test that commits has to assign a new writer to txn before it goes on. The database is
// declared before the transaction because the transaction is opened from it and must be destroyed
// first.
struct SqlBench {
  orvanta::test::TestDb db;
  std::unique_ptr<WriteTxn> txn = db.writer();
  catalog::Catalog catalog;
  ScanQueryRunner runner;
  // Roll a failed INSERT back to a savepoint taken before it, as the session
  // does; off, a failed statement leaves its writes for the test to undo.
  bool statement_rollback = true;

  // Columns are built first, since keys, foreign keys and indexes turn names into positions in
  // that list. A failed ASSERT leaves only this function: the test is marked failed, but run()
  // still returns an empty result.
  void create_table(const frontend::CreateTableStmt& ct) {
    std::vector<TableColumn> cols;
    for (const auto& def : ct.columns) {
      TableColumn c;
      c.name = def.name;
      c.data_type = def.data_type;
      // The count before the push is the new column's position, so the first column gets 0.
      c.position = static_cast<std::uint16_t>(cols.size());
      c.nullable = def.nullable;
      c.default_expr = share(def.default_expr);
      c.default_sql = def.default_sql;
      c.check_expr = share(def.check_expr);
      c.check_sql = def.check_sql;
      c.check_name = def.check_name;
      c.generated_expr = share(def.generated_expr);
      c.generated_sql = def.generated_sql;
      c.generated_kind = def.generated_kind;
      c.collation = def.collation;
      cols.push_back(std::move(c));
    }
    std::vector<std::uint16_t> key;
    for (const auto& name : ct.primary_key) {
      key.push_back(position_of(cols, name));
      // A primary key column refuses NULL even when its definition does not say NOT NULL.
      cols[key.back()].nullable = false;
    }
    std::vector<TableCheckConstraint> checks;
    for (const auto& c : ct.check_constraints) checks.push_back({c.name, share(c.expr), c.sql});
    std::vector<ForeignKeyDef> fks;
    for (const auto& f : ct.foreign_keys) {
      ForeignKeyDef d;
      d.name = f.name;
      for (const auto& c : f.columns) d.columns.push_back(position_of(cols, c));
      d.foreign_table = f.foreign_table;
      // Referred columns stay as names because they belong to the other table, whose positions are
      // not known from cols.
      d.referred_columns = f.referred_columns;
      d.on_delete = f.on_delete;
      d.on_update = f.on_update;
      d.deferrable = f.deferrable;
      d.initially_deferred = f.initially_deferred;
      fks.push_back(std::move(d));
    }
    std::vector<IndexSchema> indexes;
    for (const auto& u : ct.unique_indices) {
      IndexSchema ix;
      ix.name = u.name ? *u.name : unique_name(ct.name, u.columns);
      ix.unique = true;
      for (const auto& c : u.columns) {
        const std::uint16_t p = position_of(cols, c);
        ix.columns.push_back(IndexKey{IndexKey::Column{p, cols[p].collation}});
      }
      indexes.push_back(std::move(ix));
    }
    // cols, key and the constraint lists are moved away here, so every lookup by name has to be
    // done before this call.
    auto schema = TableSchema::create(ct.name, std::move(cols), std::move(key), std::move(indexes),
                                      std::move(checks), std::move(fks), {});
    ASSERT_TRUE(schema.has_value()) << schema.error().message();
    schema->strict = ct.strict;
    ASSERT_TRUE(txn->create_table(schema->name));
    // Each index has a tree of its own beside the table's tree. They are created before the schema
    // enters the catalog, so a table that can be looked up also has its trees.
    for (const auto& ix : schema->indexes) ASSERT_TRUE(txn->create_table(catalog::index_tree_name(schema->name, ix.name)));
    catalog.put_table(std::move(*schema));
  }

  void create_index(const frontend::CreateIndexStmt& ci) {
    const TableSchema* found = catalog.lookup_table(ci.table_name);
    ASSERT_NE(found, nullptr);
    // The catalog hands out a pointer to const, so the index is added to a copy, which is put back
    // at the end.
    TableSchema s = *found;
    IndexSchema ix;
    ix.name = ci.index_name;
    ix.unique = ci.unique;
    ix.kind = ci.kind;
    ix.predicate_expr = share(ci.predicate_expr);
    ix.predicate_sql = ci.predicate_sql;
    for (std::size_t i = 0; i < ci.columns.size(); ++i) {
      // columns, key_exprs and collations run in parallel. For an entry such as (v % 10) the
      // expression is set and columns[i] goes with it; for a plain column the expression is empty
      // and columns[i] is the name to look up.
      if (ci.key_exprs[i]) {
        ix.columns.push_back(IndexKey{IndexKey::Expression{share(ci.key_exprs[i]), ci.columns[i]}});
      } else {
        const std::uint16_t p = position_of(s.columns, ci.columns[i]);
        // A collation given in the index wins over the column's own.
        ix.columns.push_back(IndexKey{IndexKey::Column{p, ci.collations[i].value_or(s.columns[p].collation)}});
      }
    }
    // The tree starts empty and existing rows are not added to it, so tests have to create indexes
    // before they insert.
    ASSERT_TRUE(txn->create_table(catalog::index_tree_name(s.name, ix.name)));
    s.indexes.push_back(std::move(ix));
    catalog.put_table(std::move(s));
  }

  // Runs one statement; INSERT results come back, DDL gives an empty result.
  Result<WriteResult, SqlError> run(std::string_view sql, std::span<const Value> params = {}) {
    auto parsed = frontend::parse_statement(sql, false);
    if (!parsed) return std::unexpected(parsed.error());
    // CREATE statements return before the savepoint is taken, so a failed one is not rolled back
    // here.
    if (const auto* ct = parsed->as<frontend::CreateTableStmt>()) {
      create_table(*ct);
      return WriteResult{};
    }
    if (const auto* ci = parsed->as<frontend::CreateIndexStmt>()) {
      create_index(*ci);
      return WriteResult{};
    }
    const auto* ins = parsed->as<frontend::InsertStmt>();
    const auto* update = parsed->as<frontend::UpdateStmt>();
    const auto* del = parsed->as<frontend::DeleteStmt>();
    if (ins == nullptr && update == nullptr && del == nullptr) {
      return std::unexpected(SqlError::Unsupported{"test statement"});
    }
    // Parameters and the query runner reach INSERT only; UPDATE and DELETE run without them.
    InsertOptions options;
    options.params = params;
    options.queries = &runner;
    // Wrapped in a lambda so that the same dispatch can run with or without a savepoint around it.
    auto execute = [&]() -> Result<WriteResult, SqlError> {
      if (update != nullptr) return execute_update(*txn, catalog, *update);
      if (del != nullptr) return execute_delete(*txn, catalog, *del);
      return run_insert(*txn, catalog, *ins, options);
    };
    if (!statement_rollback) return execute();
    auto sp = txn->savepoint();
    if (!sp) return std::unexpected(SqlError(sp.error()));
    // The catalog's change tracking lives outside the transaction, so it is saved separately. On
    // failure both are put back; restoring only the pages would leave the catalog tracking changes
    // that no longer exist.
    const catalog::ChangeTracking tracking = catalog.save_change_tracking();
    auto result = execute();
    if (!result) {
      EXPECT_TRUE(txn->rollback_to_savepoint(std::move(*sp)));
      catalog.restore_change_tracking(tracking);
    }
    return result;
  }

  // A failure ends only this helper, so the test runs on with its next statement and may report
  // follow-up failures.
  void ok(std::string_view sql) {
    auto r = run(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // The error message of a statement that must fail.
  std::string error_of(std::string_view sql) {
    auto r = run(sql);
    // Success comes back as text, so a table of cases can mix expected errors with statements that
    // should work, and a mismatch prints readably.
    if (r) return "(succeeded)";
    return r.error().message();
  }

  // Every stored row of a table in key order, rendered "a|b|c".
  std::vector<std::string> rows(std::string_view table) {
    const TableSchema* s = catalog.lookup_table(table);
    EXPECT_NE(s, nullptr);
    std::vector<Row> rows;
    ScanEnv env{s, &rows};
    // Reads through the open transaction, so uncommitted writes show up.
    auto scanned = catalog::scan_named_tree(*txn, s->name, &env, collect_row);
    EXPECT_TRUE(scanned.has_value()) << scanned.error().message();
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(render(r));
    return out;
  }

  // A row of 1, NULL and 'x' gives "1|NULL|x". Nothing is escaped: the text 'NULL' looks like a
  // null, and a "|" inside a value looks like a separator.
  static std::string render(const Row& r) {
    std::string s;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) s += "|";
      s += r[i].is_null() ? "NULL" : r[i].to_display();
    }
    return s;
  }
};

}  // namespace orvanta::sql::write::test
