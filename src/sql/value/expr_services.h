// ExprServices: what the value and encoding layer needs from the expression
// layer to plan and decode rows that hold generated, defaulted or indexed
// expressions.
//
// Layer: sql. The expression tree (`Expr`) and its evaluator sit above this
// layer; they reach it only through this interface, which the expression layer
// implements. An implementation is stateless or internally synchronised: one
// instance serves every thread, and each `eval` runs in the calling thread's
// own evaluation context (statement clock, session settings).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

struct Expr;
class ColumnMap;

// A column reference as written: `qualifier` is empty for a bare name.
struct ExprColumnRef {
  std::string qualifier;
  std::string column;
};

// The shapes of a generated expression that decode without the evaluator, as
// the tree spells them; the caller resolves the names against its table.
struct ExprArithmetic {
  enum class Kind : std::uint8_t {
    ScaledColumn,  // column * factor (either order), optionally + offset (literal on the right)
    ColumnSum,     // first + second
  };
  Kind kind = Kind::ScaledColumn;
  ExprColumnRef first;         // the scaled column, or the first addend
  ExprColumnRef second;        // the second addend (ColumnSum)
  std::int64_t factor = 1;     // ScaledColumn: the INTEGER literal multiplied by
  std::int64_t offset = 0;     // ScaledColumn: the INTEGER literal added, 0 without
};

// The row an expression is evaluated against: its values and the map that
// resolves names to positions in them. Both must outlive the evaluation.
struct RowScope {
  const ColumnMap& columns;
  std::span<const Value> row;
};

class ExprServices {
 public:
  virtual ~ExprServices() = default;

  // Appends every column reference anywhere in the tree, in walk order.
  virtual void column_refs(const Expr& expr, std::vector<ExprColumnRef>& out) const = 0;
  // The tree as one of the fast arithmetic shapes, or none.
  virtual std::optional<ExprArithmetic> arithmetic(const Expr& expr) const = 0;
  // Evaluates the expression in a fresh evaluation context on the calling
  // thread over `scope` (null: no row), releasing the context afterwards. A set
  // cancel flag stops it with the cancellation error.
  virtual Result<Value, SqlError> eval(const Expr& expr, const RowScope* scope,
                                       const CancelFlag* cancel) const = 0;
};

// What the row decoders and index steps need to evaluate stored expressions:
// the expression services and the statement's cancel flag (null: none).
struct ColumnEvalContext {
  const ExprServices& exprs;
  const CancelFlag* cancel = nullptr;
};

}  // namespace orvanta::sql
