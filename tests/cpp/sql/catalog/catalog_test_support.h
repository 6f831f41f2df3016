// Helpers for the catalog tests: an expression evaluator over the engine's
// trees that knows literals, column names and integer arithmetic (enough for
// DEFAULT and generated columns), schema builders, and a database fixture
// with direct access to the catalog trees.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/extension_registry.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/schema_rows.h"
#include "sql/catalog/stored_expr.h"
#include "sql/rows/column_map.h"
#include "sql/value/expr_services.h"
#include "sql/frontend/expr.h"
#include "sql/rows/schema_encoding.h"
#include "txn/txn_test_support.h"

namespace orvanta::sql::catalog::test {

using orvanta::test::commit_ok;
using orvanta::test::TestDb;

// Callers enter through eval, which counts the call and checks for cancellation once, then hands
// over to the recursive eval_node. The counter therefore measures evaluated expressions and not
// nodes: `a + 1 * 2` adds one.
class ArithmeticExprs final : public ExprServices {
 public:
  // Mutable because eval is const and still has to count.
  mutable int evals = 0;

  // Appends in left-to-right order and keeps duplicates: `a + t.b` gives {"", "a"} and then {"t",
  // "b"}, while `a + a` gives two entries. Literals add nothing.
  void column_refs(const Expr& e, std::vector<ExprColumnRef>& out) const override {
    if (const auto* c = e.as<Expr::Column>()) out.push_back({"", c->name});
    if (const auto* q = e.as<Expr::QualifiedColumn>()) out.push_back({q->table, q->column});
    if (const auto* b = e.as<Expr::BinaryOp>()) {
      column_refs(*b->left, out);
      column_refs(*b->right, out);
    }
  }
  std::optional<ExprArithmetic> arithmetic(const Expr&) const override { return std::nullopt; }
  Result<Value, SqlError> eval(const Expr& e, const RowScope* scope,
                               const CancelFlag* cancel) const override {
    // Counted before the cancellation check, so a cancelled call shows up in the count too.
    ++evals;
    if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
    return eval_node(e, scope);
  }

 private:
  static Result<Value, SqlError> eval_node(const Expr& e, const RowScope* scope) {
    if (const auto* l = e.as<Expr::Literal>()) return l->value;
    if (const auto* c = e.as<Expr::Column>()) {
      // Without a row scope no column can be resolved, so the error is the same kind a misspelled
      // name would suggest: the column was not found.
      if (scope == nullptr) return std::unexpected(SqlError::ColumnNotFound{c->name});
      const std::size_t p = ORV_TRY(scope->columns.resolve(c->name));
      return scope->row[p];
    }
    if (const auto* b = e.as<Expr::BinaryOp>()) {
      const Value l = ORV_TRY(eval_node(*b->left, scope));
      const Value r = ORV_TRY(eval_node(*b->right, scope));
      // Checked before the operator is looked at. An operand that is not an integer yields a
      // default Value and no error, even for an operator the switch does not handle.
      if (!l.is(TypeTag::Integer) || !r.is(TypeTag::Integer)) return Value();
      switch (b->op) {
        case frontend::BinaryOperator::Add: return Value::integer(l.as_integer() + r.as_integer());
        case frontend::BinaryOperator::Sub: return Value::integer(l.as_integer() - r.as_integer());
        case frontend::BinaryOperator::Mul: return Value::integer(l.as_integer() * r.as_integer());
        // Leaves the switch and ends at the Unsupported error below, as do expression kinds
        // without a branch.
        default: break;
      }
    }
    return std::unexpected(SqlError::Unsupported{"test evaluator"});
  }
};

// Everything not passed in keeps the defaults of TableColumn. The position is the caller's to get
// right; the tests pass the column's index in the list.
inline TableColumn column(std::string name, DataType type, std::uint16_t position,
                          bool nullable = true) {
  TableColumn c;
  c.name = std::move(name);
  c.data_type = type;
  c.position = position;
  c.nullable = nullable;
  return c;
}

// A schema from columns and key positions, every stored text parsed.
inline TableSchema make_table(std::string name, std::vector<TableColumn> cols,
                              std::vector<std::uint16_t> key,
                              std::vector<std::uint16_t> dropped = {}) {
  // Parsing has to happen before the columns are moved into the schema. The stored texts must be
  // valid, since the parse result is dereferenced without a check.
  for (TableColumn& c : cols) {
    if (c.default_sql) c.default_expr = *parse_stored_expr(*c.default_sql);
    if (c.generated_sql) c.generated_expr = *parse_stored_expr(*c.generated_sql);
  }
  // Foreign keys are the sixth argument and stay empty here. Tests that need them assign
  // foreign_keys on the returned schema.
  auto s = TableSchema::create(std::move(name), std::move(cols), std::move(key), {}, {}, {},
                               std::move(dropped));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

// A view onto the caller's characters, valid only as long as they live.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A database whose catalog trees a test writes directly.
struct CatalogDb {
  TestDb db;
  std::shared_ptr<ExtensionRegistry> registry = std::make_shared<ExtensionRegistry>();

  // Every engine made here carries the same registry, so catalogs loaded through one fixture see
  // the same cached state.
  CatalogEngine engine() { return CatalogEngine{*db.manager, registry}; }

  // Stores raw rows under the given keys in `tree` (created when missing) and commits.
  void put_rows(std::string_view tree,
                const std::vector<std::pair<std::string, Bytes>>& rows) {
    // A failed ASSERT returns from this helper only, before the commit; the calling test carries
    // on.
    auto txn = db.writer();
    auto created = txn->create_table(tree);
    ASSERT_TRUE(created || created.error().is<StorageError::TableAlreadyExists>());
    for (const auto& [key, value] : rows) ASSERT_TRUE(txn->table_insert(tree, bytes_of(key), value));
    commit_ok(std::move(txn));
  }
  void put_table(const TableSchema& schema) {
    auto txn = db.writer();
    auto created = txn->create_table(kSchemaTree);
    // An existing tree is fine, which lets a test store several tables one after another.
    ASSERT_TRUE(created || created.error().is<StorageError::TableAlreadyExists>());
    ASSERT_TRUE(write_schema_row(*txn, schema));
    commit_ok(std::move(txn));
  }
  Result<Catalog, SqlError> load_read() {
    // The read transaction ends with this function, while the catalog it produced lives on.
    auto txn = db.manager->begin_read();
    return Catalog::load_read(registry, *txn);
  }
};

}  // namespace orvanta::sql::catalog::test
