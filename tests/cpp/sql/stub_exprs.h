// A stand-in for the expression layer in the SQL value tests: a tiny tree of
// column references, literals, + and *, evaluated over INTEGERs, with counters
// that show when the evaluator was used.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/column_map.h"
#include "sql/expr_services.h"
#include "sql/table_schema.h"

namespace orvanta::sql::test {

// Provides the value tests with small expression trees and an ExprServices that understands them.
// The builder functions make shared, constant nodes, and as_expr wraps the root in the handle type
// that the engine passes around. The services cast that handle back and then list its columns,
// recognise a few simple arithmetic shapes, or evaluate the tree against a row. The cast is
// unchecked, so the services must be given only expressions made by as_expr. A test can compare
// the evaluation counter to tell whether a value came from the evaluator or by another way.
struct StubExpr {
  enum class Kind { Column, Integer, Text, Null, Add, Mul };
  Kind kind = Kind::Null;
  std::string qualifier, name;  // Column
  std::int64_t integer = 0;     // Integer
  std::string text;             // Text
  std::shared_ptr<const StubExpr> left, right;
};

// The engine's expression handle for a stub tree. The stub services cast it
// back; no other code looks inside.
inline ExprPtr as_expr(std::shared_ptr<const StubExpr> e) {
  // The address has to be taken before the move, which leaves e empty. The returned pointer shares
  // ownership of the node while pointing to it as an Expr.
  const auto* raw = reinterpret_cast<const Expr*>(e.get());
  return ExprPtr(std::move(e), raw);
}
// Valid only for a handle from as_expr; nothing here checks what the reference really refers to.
inline const StubExpr& stub_of(const Expr& e) { return reinterpret_cast<const StubExpr&>(e); }

using StubPtr = std::shared_ptr<const StubExpr>;

// An empty qualifier means an unqualified column, and evaluation then looks it up by name alone.
inline StubPtr col(std::string name, std::string qualifier = {}) {
  auto e = std::make_shared<StubExpr>();
  e->kind = StubExpr::Kind::Column;
  e->name = std::move(name);
  e->qualifier = std::move(qualifier);
  return e;
}
inline StubPtr lit(std::int64_t v) {
  auto e = std::make_shared<StubExpr>();
  e->kind = StubExpr::Kind::Integer;
  e->integer = v;
  return e;
}
inline StubPtr text_lit(std::string v) {
  auto e = std::make_shared<StubExpr>();
  e->kind = StubExpr::Kind::Text;
  e->text = std::move(v);
  return e;
}
// A new node already has kind Null, so there is nothing to set.
inline StubPtr null_lit() { return std::make_shared<StubExpr>(); }
// Both children must be non-null for Add and Mul, because arithmetic and eval_node dereference
// them without a check.
inline StubPtr binary(StubExpr::Kind kind, StubPtr l, StubPtr r) {
  auto e = std::make_shared<StubExpr>();
  e->kind = kind;
  e->left = std::move(l);
  e->right = std::move(r);
  return e;
}
inline StubPtr add(StubPtr l, StubPtr r) { return binary(StubExpr::Kind::Add, l, r); }
inline StubPtr mul(StubPtr l, StubPtr r) { return binary(StubExpr::Kind::Mul, l, r); }

// INTEGER columns with the given names, at their positions in the list.
inline std::vector<TableColumn> integer_columns(std::initializer_list<const char*> names) {
  std::vector<TableColumn> cols;
  for (const char* name : names) {
    TableColumn c;
    c.name = name;
    // The size before the push, so positions count from 0.
    c.position = static_cast<std::uint16_t>(cols.size());
    c.data_type = TypeTag::Integer;
    cols.push_back(std::move(c));
  }
  return cols;
}

class StubExprServices final : public ExprServices {
 public:
  // Mutable because eval is const. It counts whole expressions, not nodes: evaluating
  // add(col("a"), lit(1)) once adds 1.
  mutable int evals = 0;  // calls of eval

  void column_refs(const Expr& expr, std::vector<ExprColumnRef>& out) const override {
    // Appends to out without clearing it, from left to right, and keeps repeats: a + a gives two
    // entries.
    walk(stub_of(expr), out);
  }

  // Recognises column * integer in either order, the same plus an integer on the right, and column
  // + column. Anything else gives nullopt, even close forms such as a + 5 or 5 + a * 2.
  std::optional<ExprArithmetic> arithmetic(const Expr& expr) const override {
    const StubExpr& e = stub_of(expr);
    if (auto scaled = scaled_column(e)) return scaled;
    if (e.kind == StubExpr::Kind::Add && e.right->kind == StubExpr::Kind::Integer) {
      if (auto scaled = scaled_column(*e.left)) {
        // For a * 3 + 4 the factor is 3 and the offset becomes 4.
        scaled->offset = e.right->integer;
        return scaled;
      }
    }
    if (e.kind == StubExpr::Kind::Add && is_col(*e.left) && is_col(*e.right)) {
      ExprArithmetic a;
      a.kind = ExprArithmetic::Kind::ColumnSum;
      a.first = ref(*e.left);
      a.second = ref(*e.right);
      return a;
    }
    return std::nullopt;
  }

  Result<Value, SqlError> eval(const Expr& expr, const RowScope* scope,
                               const CancelFlag* cancel) const override {
    // Counted before the cancel check, so a cancelled call counts too. The flag is looked at once
    // per call, not at each node.
    ++evals;
    if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
    return eval_node(stub_of(expr), scope);
  }

 private:
  static bool is_col(const StubExpr& e) { return e.kind == StubExpr::Kind::Column; }
  static ExprColumnRef ref(const StubExpr& e) { return {e.qualifier, e.name}; }

  static std::optional<ExprArithmetic> scaled_column(const StubExpr& e) {
    if (e.kind != StubExpr::Kind::Mul) return std::nullopt;
    const StubExpr* c = e.left.get();
    const StubExpr* k = e.right.get();
    // Puts the column first: 3 * a is swapped and gives factor 3. The test that follows rejects 3
    // * 4, which has no column even after the swap, and a * b, which has no integer.
    if (!is_col(*c)) std::swap(c, k);
    if (!is_col(*c) || k->kind != StubExpr::Kind::Integer) return std::nullopt;
    ExprArithmetic a;
    a.first = ref(*c);
    a.factor = k->integer;
    return a;
  }

  static void walk(const StubExpr& e, std::vector<ExprColumnRef>& out) {
    if (is_col(e)) out.push_back(ref(e));
    if (e.left) walk(*e.left, out);
    if (e.right) walk(*e.right, out);
  }

  static Result<Value, SqlError> eval_node(const StubExpr& e, const RowScope* scope) {
    switch (e.kind) {
      case StubExpr::Kind::Null: return Value();
      case StubExpr::Kind::Integer: return Value::integer(e.integer);
      case StubExpr::Kind::Text: return Value::text(e.text);
      case StubExpr::Kind::Column: {
        // A null scope is fine for a tree without columns; only a column needs a row to read from.
        if (scope == nullptr) return std::unexpected(SqlError::ColumnNotFound{e.name});
        const std::size_t p = ORV_TRY(e.qualifier.empty()
                                          ? scope->columns.resolve(e.name)
                                          : scope->columns.resolve_qualified(e.qualifier, e.name));
        return scope->row[p];
      }
      case StubExpr::Kind::Add:
      case StubExpr::Kind::Mul: {
        // Both sides are evaluated before the NULL check, so an error on the right is returned
        // even when the left is NULL.
        const Value l = ORV_TRY(eval_node(*e.left, scope));
        const Value r = ORV_TRY(eval_node(*e.right, scope));
        if (l.is_null() || r.is_null()) return Value();
        // Other types: NULL stands for whatever the real evaluator makes of them.
        if (!l.is(TypeTag::Integer) || !r.is(TypeTag::Integer)) return Value();
        std::int64_t out = 0;
        // The builtins return true when the exact result does not fit in 64 bits, which avoids
        // undefined signed overflow. The largest integer plus 1 therefore ends as IntegerOverflow.
        const bool overflow = e.kind == StubExpr::Kind::Add
                                  ? __builtin_add_overflow(l.as_integer(), r.as_integer(), &out)
                                  : __builtin_mul_overflow(l.as_integer(), r.as_integer(), &out);
        if (overflow) return std::unexpected(SqlError(SqlError::IntegerOverflow{}));
        return Value::integer(out);
      }
    }
    // Each Kind returns inside the switch; this line gives the function a result for a value
    // outside the enum.
    return Value();
  }
};

}  // namespace orvanta::sql::test
