// Helpers for the planner and scan tests: table schemas, a database whose
// tables and index trees are written directly (encoded rows and index
// entries, as the row writers store them), and SELECT statements parsed from
// SQL text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/rows/index_key.h"
#include "sql/rows/key_encoding.h"
#include "sql/plan/access_path.h"
#include "sql/rows/table_row.h"
#include "sql/rows/table_schema.h"
#include "txn/txn_test_support.h"

namespace orvanta::sql::plan::test {

using orvanta::test::commit_ok;
using orvanta::test::TestDb;

// Column types, short for tables of cases.
inline constexpr TypeTag I = TypeTag::Integer;
inline constexpr TypeTag R = TypeTag::Real;
inline constexpr TypeTag T = TypeTag::Text;
inline constexpr TypeTag D = TypeTag::Date;

struct Col {
  std::string name;
  DataType type;
  Collation collation = Collation::Binary;
};

struct Idx {
  std::string name;
  std::vector<std::pair<std::uint16_t, Collation>> parts;  // table positions
  bool unique = false;
};

inline TableSchema make_table(std::string name, const std::vector<Col>& cols,
                              std::vector<std::uint16_t> key, const std::vector<Idx>& idx = {}) {
  std::vector<TableColumn> columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    TableColumn c;
    c.name = cols[i].name;
    c.data_type = cols[i].type;
    c.position = static_cast<std::uint16_t>(i);
    c.collation = cols[i].collation;
    columns.push_back(std::move(c));
  }
  std::vector<IndexSchema> indexes;
  for (const Idx& i : idx) {
    IndexSchema s;
    s.name = i.name;
    s.unique = i.unique;
    for (const auto& [pos, coll] : i.parts) s.columns.push_back(IndexKey{IndexKey::Column{pos, coll}});
    indexes.push_back(std::move(s));
  }
  auto t = TableSchema::create(std::move(name), std::move(columns), std::move(key),
                               std::move(indexes), {}, {}, {});
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return std::move(*t);
}

// t (a INTEGER, b INTEGER, c TEXT) keyed on (a, b).
inline TableSchema pair_key() { return make_table("t", {{"a", I}, {"b", I}, {"c", T}}, {0, 1}); }

// The first SELECT of `sql`.
inline frontend::SelectStmt parse_select(std::string_view sql) {
  auto st = frontend::parse_statement(sql, false);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  const auto* q = st->as<frontend::SelectQuery>();
  EXPECT_NE(q, nullptr) << sql;
  return *q->body.as_select();
}

// The WHERE clause of "SELECT * FROM t WHERE <where>".
inline Expr parse_where(std::string_view where) {
  frontend::SelectStmt s = parse_select("SELECT * FROM t WHERE " + std::string(where));
  return std::move(*s.where_clause);
}

// A database whose tables are written as the row writers would.
struct PlanDb {
  TestDb db;

  void create(const TableSchema& t) {
    auto txn = db.writer();
    ASSERT_TRUE(txn->create_table(t.name));
    for (const IndexSchema& i : t.indexes) {
      ASSERT_TRUE(txn->create_table(index_table_name(t.name, i.name)));
    }
    commit_ok(std::move(txn));
  }

  // Writes each row (every column, logical order) and its index entries.
  void insert(WriteTxn& txn, const TableSchema& t, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      KeyBuffer key;
      catalog::encode_row_key(t.primary_key, row, key);
      Bytes value;
      ASSERT_TRUE(encode_table_row(t, row, value));
      ASSERT_TRUE(txn.table_insert(t.name, key, value));
      std::vector<Value> pk;
      for (std::uint16_t p : t.primary_key) pk.push_back(row[p]);
      for (const IndexSchema& i : t.indexes) {
        KeyBuffer ikey;
        if (i.is_pure_column_index()) {
          ASSERT_TRUE(index_key_from_columns(i, std::span<const Value>(row), pk, ikey));
        } else {
          const RowScope scope{t.column_map(), row};
          const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
          ASSERT_TRUE(index_key_from_columns(i, scope, pk, ctx, ikey));
        }
        auto ivalue = index_key_values(i, row, pk);
        ASSERT_TRUE(ivalue);
        ASSERT_TRUE(txn.table_insert(index_table_name(t.name, i.name), ikey, *ivalue));
      }
    }
  }
  void insert(const TableSchema& t, const std::vector<Row>& rows) {
    auto txn = db.writer();
    insert(*txn, t, rows);
    commit_ok(std::move(txn));
  }

  // Deletes the table row keyed by the one-column key `key` and commits; the
  // row's index entries are left in place.
  void delete_row(std::string_view table, const Value& key) {
    auto txn = db.writer();
    KeyBuffer bytes;
    ASSERT_TRUE(encode_key_value(key, bytes));
    ASSERT_TRUE(txn->table_delete(table, bytes));
    commit_ok(std::move(txn));
  }
};

}  // namespace orvanta::sql::plan::test
