// Subquery slots: the subqueries of a statement's expressions are cut out and
// replaced by references to slot columns that follow the row's own columns;
// each cut-out node is a CorrelatedItem, answered row by row by a
// CorrelatedResolver through the evaluator's SubqueryResolver hook.
//
// Layer: sql/select. Slot k of a binding over rows of `width` columns is the
// InputRef width + k. An answer binds the row's outer values into a copy of
// the item (outer_binding.h), runs its subqueries through the statement's
// SubqueryExecFn, and evaluates what remains against the row. Items whose
// subqueries read no volatile function keep the prepared expression per
// captured key (the outer values they read): a key matches only a key of the
// same types and values (REAL by bits), so 1 and 1.0 are prepared apart.
// Volatile items keep their value per row identity, so a row sees one value
// however often its slot is read. The tree a statement was prepared from is
// never bound in place: every binding works on a copy.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/select/subquery/outer_binding.h"
#include "sql/select/row_set_relation.h"
#include "sql/select/subquery/subquery_rewrite.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Runs one subquery completely in the statement's transaction: its column
// names, rows and output collations.
using SubqueryExecFn = std::function<Result<NamedRelation, SqlError>(const frontend::SelectStmt&)>;

// The rewrite callback that runs every subquery through `exec` (never declines).
ExprRewriteFn rewrite_through(const SubqueryExecFn& exec);

// Captured outer values, compared by type and value (REAL by its bits).
struct SlotKeyHash {
  std::size_t operator()(const std::vector<Value>& key) const noexcept;
};
struct SlotKeyEqual {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept;
};

struct CorrelatedItem {
  // The cut-out node (EXISTS, scalar, IN or ANY/ALL, with its left operand),
  // or, for the aggregate form, a scalar subquery around the query.
  Expr expr;
  OuterColumns outer_refs;  // what the subqueries read of the row
  bool cacheable = true;    // prepared expressions may serve equal keys
  bool is_volatile = false;  // one value per row identity
  bool aggregate_form = false;  // the slot is an ARRAY of the query's one column
  std::unordered_map<std::vector<Value>, std::shared_ptr<const Expr>, SlotKeyHash, SlotKeyEqual> cache;
  std::vector<std::optional<Value>> values;  // per row identity; the last for the empty group
};

// Cuts the subqueries out of expressions, numbering the slots on from
// `width` + the items it already holds.
class CorrelatedBinding {
 public:
  CorrelatedBinding(const BindingContext& context, std::size_t width, std::vector<CorrelatedItem> items = {})
      : context_(context), width_(width), items_(std::move(items)) {}

  // Replaces each subquery node of `expr` by its slot reference, children
  // before their node. IN or ANY/ALL whose left operand holds an aggregate
  // becomes `= ANY` / `<> ALL` over an ARRAY slot, evaluated after grouping.
  Result<void, SqlError> bind(Expr& expr);

  std::size_t size() const noexcept { return items_.size(); }
  std::vector<CorrelatedItem> take_items() { return std::move(items_); }

 private:
  Result<void, SqlError> bind_node(Expr& expr);
  Result<Expr, SqlError> aggregate_slot(const frontend::SelectStmt& query);

  const BindingContext& context_;
  std::size_t width_;
  std::vector<CorrelatedItem> items_;
};

// Answers the slots first_slot .. first_slot + items - 1; other numbers are
// declined (the evaluator then reads the row).
class CorrelatedResolver final : public eval::SubqueryResolver {
 public:
  CorrelatedResolver(const BindingContext& context, std::vector<CorrelatedItem>& items, std::size_t first_slot,
                     std::optional<std::size_t> identity_position, const SubqueryExecFn& exec)
      : context_(context), items_(items), first_slot_(first_slot), identity_position_(identity_position),
        exec_(exec) {}

  Result<std::optional<Value>, SqlError> value_at(std::size_t slot, const eval::EvalScope& scope) override;

 private:
  Result<std::shared_ptr<const Expr>, SqlError> prepare(const CorrelatedItem& item, std::span<const Value> row);
  Result<std::optional<std::size_t>, SqlError> identity_of(const CorrelatedItem& item,
                                                           std::span<const Value> row) const;

  const BindingContext& context_;
  std::vector<CorrelatedItem>& items_;
  std::size_t first_slot_;
  std::optional<std::size_t> identity_position_;
  const SubqueryExecFn& exec_;
};

// Evaluates an expression that may hold subqueries over one row of `columns`
// (none: a scope without columns), each subquery run when reached.
Result<Value, SqlError> eval_with_subqueries(const Expr& expr, const BindingContext& context,
                                             const SubqueryExecFn& exec, const eval::EvalScope& scope);

}  // namespace orvanta::sql::select
