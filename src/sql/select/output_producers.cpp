// Output producers, grouped output names and group-scope evaluation.
#include "sql/select/output_producers.h"

#include "common/internal_error.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {

namespace {

// Hands subquery slots the group's outer row instead of the output row the
// expression is evaluated on.
class GroupRowResolver final : public eval::SubqueryResolver {
 public:
  GroupRowResolver(eval::SubqueryResolver& inner, const eval::EvalScope& outer)
      : inner_(inner), outer_(outer) {}
  Result<std::optional<Value>, SqlError> value_at(std::size_t slot, const eval::EvalScope&) override {
    // The scope passed in, which holds the group's output row, is dropped: a correlated subquery
    // refers to source columns, and those are in outer_.
    return inner_.value_at(slot, outer_);
  }

 private:
  // Both references are borrowed, so this object must not outlive the resolver and the scope it
  // was built from.
  eval::SubqueryResolver& inner_;
  const eval::EvalScope& outer_;
};

}  // namespace

Result<Value, SqlError> OutputProducer::produce(std::span<const Value> row, eval::EvalScope& scope,
                                                eval::SubqueryResolver* resolver) const {
  if (expr_ == nullptr) {
    if (position_ >= row.size()) unreachable("projection column beyond the row");
    return row[position_];
  }
  // The scope still points at `row` after the return, so a caller that reuses it must keep `row`
  // alive or set another one.
  scope.row = row;
  return eval::eval_expr_in_context(*expr_, eval::EvalEnv{scope, resolver});
}

std::vector<std::string> grouped_output_names(std::span<const frontend::SelectItem> items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  // A star stays one name here, unlike in describe_select_output, which expands it: `*, a` gives
  // two names.
  for (const frontend::SelectItem& item : items) {
    if (const auto* e = item.expression()) {
      names.push_back(frontend::output_name(*e));
    } else if (std::holds_alternative<frontend::SelectItem::AllColumns>(item.item)) {
      names.emplace_back("*");
    } else if (std::holds_alternative<frontend::SelectItem::AllFromOld>(item.item)) {
      names.emplace_back("old.*");
    } else {
      names.emplace_back("new.*");
    }
  }
  return names;
}

Result<Value, SqlError> eval_in_group_scope(const Expr& expr, const GroupScope& group,
                                            const SelectContext& context) {
  eval::EvalScope scope = make_eval_scope(context, group.output_columns);
  scope.row = group.output_row;
  if (context.resolver == nullptr) {
    return eval::eval_expr_in_context(expr, eval::EvalEnv{scope, nullptr});
  }
  // Kept as a named local because outer.row is only a view: a temporary would be gone before the
  // evaluation below. An empty group over 3 source columns gets 3 values, a non-empty one an
  // unused row of none.
  const Row nulls(group.group_rows.empty() ? group.source_width : 0);
  eval::EvalScope outer = make_eval_scope(context, group.source_columns);
  outer.row = group.group_rows.empty() ? std::span<const Value>(nulls)
                                       : std::span<const Value>(group.group_rows.front());
  GroupRowResolver resolver(*context.resolver, outer);
  return eval::eval_expr_in_context(expr, eval::EvalEnv{scope, &resolver});
}

}  // namespace orvanta::sql::select
