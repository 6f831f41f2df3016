#include "sql/select/aggregate/group_fold.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/internal_error.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"
#include "sql/frontend/lowering_support.h"
#include "sql/rows/index_key.h"
#include "sql/select/aggregate/aggregate_function.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/select/output_columns.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/spill/spill_distinct_values.h"
#include "sql/select/spill/statement_memory.h"

namespace orvanta::sql::select {
namespace {

std::atomic<bool> g_row_folding{true};

// Calls `f` on each aggregate call of `e` in the order the grouped road
// replaces them (not below an aggregate, a window call or a subquery).
template <class F>
Result<void, SqlError> each_aggregate_call(Expr& e, F& f) {
  if (e.is<Expr::CountStar>()) return f(e);
  if (auto* fn = e.as<Expr::Function>()) {
    if (frontend::is_aggregate_function_name(fn->name, fn->args.size())) return f(e);
    for (Expr& arg : fn->args) ORV_CHECK(each_aggregate_call(arg, f));
    return {};
  }
  if (e.is<Expr::WindowFunction>()) return {};
  return frontend::rewrite_children(
      e, [&](Expr& child) { return each_aggregate_call(child, f); },
      [](frontend::SelectStmt&) -> Result<void, SqlError> { return {}; },
      [](frontend::WindowSpec&) -> Result<void, SqlError> { return {}; });
}

// A subquery or a window call anywhere in `e`.
bool has_subquery_or_window(const Expr& e) {
  struct Finder final : frontend::ExprVisitor {
    bool found = false;
    frontend::WalkStep visit(const Expr& x) override {
      found = x.is<Expr::Exists>() || x.is<Expr::ScalarSubquery>() || x.is<Expr::InSubquery>() ||
              x.is<Expr::Quantified>() || x.is<Expr::WindowFunction>();
      return found ? frontend::WalkStep::Stop : frontend::WalkStep::Continue;
    }
  } finder;
  frontend::walk(e, finder);
  return finder.found;
}

}  // namespace

// One aggregate call as folded: its FILTER, its argument (none: counts rows),
// and the accumulator name and collation.
struct FoldCall {
  const Expr* filter = nullptr;
  const Expr* arg = nullptr;
  const Expr* value_arg = nullptr;     // JSON_OBJECT_AGG's second argument
  std::optional<std::size_t> column;  // the argument as a bare column
  std::string name;
  Collation collation = Collation::Binary;
  bool count_star = false;
  bool distinct = false;
};

// One call's progress over one group.
struct FoldCallState {
  std::unique_ptr<Accumulator> acc;
  std::unique_ptr<DistinctValues> distinct;  // the values seen, for DISTINCT
  // For DISTINCT over the statement's one group: the values seen, within the
  // budget; the error met after the values waiting in it; a spill file's
  // error, which ends the statement before any other.
  std::unique_ptr<SpillDistinctValues> bounded;
  std::optional<SqlError> deferred_error;
  std::optional<SqlError> spill_error;
  std::unique_ptr<ObjectAggregate> object;   // JSON_OBJECT_AGG, JSONB_OBJECT_AGG
  std::int64_t count = 0;
  std::optional<SqlError> filter_error;
  std::optional<SqlError> value_error;
};

// What held_bytes charges a group beyond its key (twice: the index's and
// the key list's) and first row: a call's state (an accumulator object, its
// pointer and its share of the allocator's overhead), and the group's slots
// in the index and the group list. Set from the resident growth of folds of
// 100,000 to 1,000,000 one-row groups.
constexpr std::uint64_t kCallStateBytes = 256;
constexpr std::uint64_t kGroupSlotBytes = 384;

struct FoldGroupState {
  Row first;
  std::int64_t rows = 0;
  std::vector<FoldCallState> calls;
};

struct GroupFold::State {
  const PipelineInput* input = nullptr;
  ColumnMap scope;
  std::unique_ptr<GroupContext> context;
  std::vector<Expr> group_by;
  std::optional<GroupKeyMaker> keys;
  GroupIndex index;
  // The statement's expressions evaluated per group, each with the offset of
  // its first call in `calls`.
  std::unordered_map<const Expr*, std::size_t> first_call;
  std::vector<FoldCall> calls;
  std::vector<Expr> call_holders;  // clones the calls point into
  std::vector<FoldGroupState> groups;
  std::size_t seen = 0;
  std::uint64_t held = 0;  // estimated heap of the groups (held_bytes)
  Row key;
  // Parts: each group's key ends in its part, and per group its (part, rows
  // seen before it), which orders groups as their first rows come sorted by
  // part.
  bool parts = false;
  std::vector<std::pair<std::uint64_t, std::size_t>> first_at;
  // Per part, the group of its last row: a part's rows often share one
  // group (a key read from the part's own row).
  std::vector<std::size_t> last_of_part;

  // Counts a group just added, whose key is `key` and first row `row`.
  void charge_group(const Row& row) {
    held += 2 * row_bytes(key) + row_bytes(row) + calls.size() * kCallStateBytes + kGroupSlotBytes;
  }

  eval::EvalScope scope_for(std::span<const Value> row) const {
    eval::EvalScope s = make_eval_scope(context->settings, &scope);
    s.row = row;
    return s;
  }
  Result<Value, SqlError> eval(const Expr& e, std::span<const Value> row) const {
    return eval::eval_expr_in_context(e, eval::EvalEnv{scope_for(row), context->settings.resolver});
  }

  FoldGroupState new_group(const Row& first) const {
    FoldGroupState g;
    g.first = first;
    g.calls.resize(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].value_arg != nullptr) {
        g.calls[i].object = std::make_unique<ObjectAggregate>(calls[i].name == "JSONB_OBJECT_AGG", context->cancel());
      } else if (!calls[i].name.empty()) {
        g.calls[i].acc = make_accumulator(calls[i].name, calls[i].collation, context->cancel());
      }
      if (!calls[i].distinct) continue;
      if (group_by.empty() && !parts) {
        g.calls[i].bounded = std::make_unique<SpillDistinctValues>(calls[i].collation, context->cancel(),
                                                                   distinct_share());
      } else {
        g.calls[i].distinct = std::make_unique<DistinctValues>(calls[i].collation);
      }
    }
    return g;
  }

  // Each DISTINCT call's share of the statement's budget: half for its set,
  // half for its sorters.
  std::size_t distinct_share() const {
    std::size_t count = 0;
    for (const FoldCall& call : calls) count += call.distinct ? 1 : 0;
    return statement_memory_budget() / (2 * std::max<std::size_t>(count, 1));
  }

  void fold(FoldGroupState& g, const Row& row) const {
    ++g.rows;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const FoldCall& call = calls[i];
      FoldCallState& s = g.calls[i];
      if (call.count_star || s.filter_error || s.spill_error) continue;
      if (call.filter != nullptr) {
        auto held = eval(*call.filter, row);
        if (!held) {
          s.filter_error = std::move(held.error());
          continue;
        }
        if (!predicate_admits_row(*held)) continue;
      }
      if (s.value_error || s.deferred_error) continue;
      if (s.object) {
        // The key, then the value, each evaluated for every row, as the
        // grouped road evaluates them.
        auto key = eval(*call.arg, row);
        if (!key) {
          s.value_error = std::move(key.error());
          continue;
        }
        auto value = eval(*call.value_arg, row);
        if (!value) {
          s.value_error = std::move(value.error());
          continue;
        }
        if (auto added = s.object->add(*key, *value); !added) s.value_error = std::move(added.error());
        continue;
      }
      if (!s.acc) {
        ++s.count;
        continue;
      }
      Result<void, SqlError> added;
      const auto add = [&](const Value& v) -> Result<void, SqlError> {
        if (s.distinct && !s.distinct->first(v)) return {};
        if (s.bounded) {
          auto first = s.bounded->offer(v);
          if (!first) s.spill_error = std::move(first.error());
          if (!first || !*first) return {};
        }
        return s.acc->add(v);
      };
      if (call.column && *call.column < row.size()) {
        added = add(row[*call.column]);
      } else if (auto v = eval(*call.arg, row)) {
        added = add(*v);
      } else {
        added = std::unexpected(std::move(v.error()));
      }
      if (!added) {
        // Past the budget the new values wait: the error follows them.
        (s.bounded && s.bounded->deferring() ? s.deferred_error : s.value_error) = std::move(added.error());
      }
    }
  }

  // Folds `later` (the next part's state of the same group) into `g`, as if
  // its rows had followed g's; false when an accumulator cannot merge exactly.
  bool merge(FoldGroupState& g, FoldGroupState& later) const {
    g.rows += later.rows;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      FoldCallState& x = g.calls[i];
      FoldCallState& y = later.calls[i];
      // Every FILTER is evaluated before any argument: a later FILTER error
      // still beats an earlier argument error.
      if (x.filter_error) continue;
      if (y.filter_error) {
        x.filter_error = std::move(y.filter_error);
        continue;
      }
      if (x.value_error) continue;
      if (y.value_error) {
        x.value_error = std::move(y.value_error);
        continue;
      }
      x.count += y.count;
      if (x.acc && !x.acc->merge(*y.acc)) return false;
    }
    return true;
  }

  // The value of call i over group g, or its first error.
  Result<Value, SqlError> value(FoldGroupState& g, std::size_t i) const {
    FoldCallState& s = g.calls[i];
    if (calls[i].count_star) return Value::integer(g.rows);
    if (s.spill_error) return std::unexpected(*s.spill_error);
    if (s.filter_error) return std::unexpected(*s.filter_error);
    if (s.bounded && s.bounded->deferring() && !s.value_error) {
      ORV_CHECK(s.bounded->replay([&](const Value& v) {
        if (auto added = s.acc->add(v); !added) s.value_error = std::move(added.error());
        return !s.value_error;
      }));
    }
    if (!s.value_error && s.deferred_error) s.value_error = std::move(s.deferred_error);
    if (s.value_error) return std::unexpected(*s.value_error);
    if (s.object) return s.object->finish();
    if (!s.acc) return Value::integer(s.count);
    return s.acc->finish();
  }
};

void set_row_folding_enabled(bool on) noexcept { g_row_folding.store(on, std::memory_order_relaxed); }
bool row_folding_enabled() noexcept { return g_row_folding.load(std::memory_order_relaxed); }

GroupFold::GroupFold(std::unique_ptr<State> state) : state_(std::move(state)) {}
GroupFold::~GroupFold() = default;

std::unique_ptr<GroupFold> GroupFold::prepare(const PipelineInput& input, bool parts) {
  const frontend::SelectStmt& select = *input.select;
  if (!row_folding_enabled() || choose_pipeline_road(select) != PipelineRoad::Aggregate) return nullptr;
  std::vector<const Expr*> exprs;
  for (const frontend::SelectItem& item : select.columns) {
    const auto* e = item.expression();
    if (e == nullptr) return nullptr;
    exprs.push_back(&e->expr);
  }
  if (select.having) exprs.push_back(&*select.having);
  for (const frontend::OrderByItem& item : select.order_by) exprs.push_back(&item.expr);
  std::vector<const Expr*> checked = exprs;
  if (select.where_clause) checked.push_back(&*select.where_clause);
  for (const Expr& e : select.group_by) checked.push_back(&e);
  for (const Expr* e : checked) {
    if (has_subquery_or_window(*e)) return nullptr;
  }
  const std::size_t width = output_width(select.columns, input.input_columns.size());
  for (const frontend::OrderByItem& item : select.order_by) {
    if (item.output_ordinal && *item.output_ordinal >= width) return nullptr;  // the road reports it
  }
  auto state = std::make_unique<State>();
  state->input = &input;
  state->scope = ColumnMap(input.input_columns);
  state->context = std::make_unique<GroupContext>(
      GroupContext{input.input_columns, state->scope, input.row_width, input.context});
  auto group_by = resolve_group_by(select.group_by, select.columns, state->scope);
  if (!group_by) return nullptr;
  state->group_by = std::move(*group_by);
  bool foldable = true;
  state->call_holders.reserve(exprs.size());
  for (const Expr* e : exprs) {
    state->first_call.emplace(e, state->calls.size());
    Expr& holder = state->call_holders.emplace_back(e->clone());
    auto take = [&](Expr& node) -> Result<void, SqlError> {
      FoldCall call;
      if (node.is<Expr::CountStar>()) {
        call.count_star = true;
      } else {
        const auto& fn = *node.as<Expr::Function>();
        const std::string name = frontend::upper_ascii(fn.name);
        call.filter = fn.filter ? &*fn.filter : nullptr;
        call.distinct = fn.distinct;
        if (fn.distinct && (fn.args.empty() || parts)) foldable = false;
        if ((name == "JSON_OBJECT_AGG" || name == "JSONB_OBJECT_AGG") && fn.args.size() == 2 && !fn.distinct &&
            !parts) {
          call.arg = &fn.args[0];
          call.value_arg = &fn.args[1];
          call.name = name;
        } else if (!(name == "COUNT" && fn.args.empty())) {
          if (fn.args.size() != 1) {
            foldable = false;
            return {};
          }
          call.arg = &fn.args[0];
          call.name = name;
          call.collation = eval::expr_collation(*call.arg, state->scope).value_or(Collation::Binary);
          if (!make_accumulator(name, call.collation, nullptr)) foldable = false;
          if (parts && name != "COUNT" && name != "SUM" && name != "MIN" && name != "MAX") foldable = false;
          call.column = eval::direct_column(*call.arg, state->scope);
        }
      }
      state->calls.push_back(std::move(call));
      return {};
    };
    if (!each_aggregate_call(holder, take) || !foldable) return nullptr;
  }
  state->parts = parts;
  if (!state->group_by.empty()) {
    state->keys.emplace(std::span<const Expr>(state->group_by), *state->context);
  } else if (!parts) {
    state->groups.push_back(state->new_group(Row(input.row_width)));
    state->groups.back().first.clear();
  }
  return std::unique_ptr<GroupFold>(new GroupFold(std::move(state)));
}

Result<bool, SqlError> GroupFold::row(Row& row) {
  State& s = *state_;
  ORV_CHECK(poll_cancel(s.context->cancel(), s.seen++));
  if (!s.keys) {
    FoldGroupState& g = s.groups.front();
    if (g.rows == 0) g.first = row;
    s.fold(g, row);
    return true;
  }
  ORV_CHECK(s.keys->key_of(row, s.key));
  bool added = false;
  const std::size_t at = s.index.find_or_add(s.key, added);
  if (added) {
    s.groups.push_back(s.new_group(row));
    s.charge_group(row);
  }
  s.fold(s.groups[at], row);
  return true;
}

std::uint64_t GroupFold::held_bytes() const noexcept { return state_->held; }

Result<void, SqlError> GroupFold::key_of(std::span<const Value> row, Row& key) const {
  if (!state_->keys) unreachable("a group key asked of a fold without GROUP BY");
  return state_->keys->key_of(row, key);
}

Result<bool, SqlError> GroupFold::row_in_part(Row& row, std::uint64_t part) {
  State& s = *state_;
  if (!s.parts) unreachable("a part's row for a fold prepared without parts");
  const std::size_t seen = s.seen;
  ORV_CHECK(poll_cancel(s.context->cancel(), s.seen++));
  if (s.keys) {
    ORV_CHECK(s.keys->key_of(row, s.key));
  } else {
    s.key.clear();
  }
  s.key.push_back(Value::integer(static_cast<std::int64_t>(part)));
  if (part >= s.last_of_part.size()) s.last_of_part.resize(part + 1, SIZE_MAX);
  std::size_t& last = s.last_of_part[part];
  std::size_t at = last;
  if (at == SIZE_MAX || !s.index.holds(at, s.key)) {
    bool added = false;
    at = s.index.find_or_add(s.key, added);
    if (added) {
      s.groups.push_back(s.new_group(row));
      s.first_at.emplace_back(part, seen);
      s.charge_group(row);
    }
    last = at;
  }
  s.fold(s.groups[at], row);
  return true;
}

bool GroupFold::merge_parts() {
  State& s = *state_;
  // Parts of one group meet in ascending part order: the key's last value.
  std::vector<std::size_t> merged_from;
  std::vector<FoldGroupState> merged;
  GroupIndex bases;
  Row base;
  for (std::size_t at : ascending_key_order(s.index.keys())) {
    const Row& key = s.index.keys()[at];
    base.assign(key.begin(), key.end() - 1);
    bool added = false;
    const std::size_t m = bases.find_or_add(base, added);
    if (added) {
      merged.push_back(std::move(s.groups[at]));
      merged_from.push_back(at);
    } else if (!s.merge(merged[m], s.groups[at])) {
      return false;
    }
  }
  // Groups are then numbered in the order their first rows come, which
  // finish() keeps among keys that compare equal.
  std::vector<std::size_t> order(merged.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return s.first_at[merged_from[a]] < s.first_at[merged_from[b]]; });
  GroupIndex index;
  std::vector<FoldGroupState> groups;
  groups.reserve(merged.size());
  for (std::size_t m : order) {
    bool added = false;
    index.find_or_add(bases.keys()[m], added);
    groups.push_back(std::move(merged[m]));
  }
  s.index = std::move(index);
  s.groups = std::move(groups);
  s.first_at.clear();
  s.last_of_part.clear();
  s.parts = false;
  if (!s.keys && s.groups.empty()) {
    s.groups.push_back(s.new_group(Row(s.input->row_width)));
    s.groups.back().first.clear();
  }
  return true;
}

Result<void, SqlError> GroupFold::append_rows(GroupedRows& into) {
  State& s = *state_;
  if (s.seen == 0) ORV_CHECK(check_names_without_rows(*s.input));
  ORV_CHECK(check_cancel(s.context->cancel()));
  std::vector<std::size_t> order;
  if (s.keys) {
    order = ascending_key_order(s.index.keys());
  } else {
    order.push_back(0);
  }
  std::vector<const Row*> firsts(s.groups.size());
  for (std::size_t g = 0; g < s.groups.size(); ++g) firsts[g] = &s.groups[g].first;
  GroupSource source;
  source.count = order.size();
  source.rows = [&](std::size_t g) -> GroupRows {
    const std::size_t at = order[g];
    if (s.groups[at].rows == 0) return {};
    return GroupRows(&firsts[at], 1);
  };
  source.eval = [&](const Expr& e, std::size_t g) -> Result<Value, SqlError> {
    const auto found = s.first_call.find(&e);
    if (found == s.first_call.end()) unreachable("a grouped expression the fold did not prepare");
    FoldGroupState& group = s.groups[order[g]];
    Expr copy = e.clone();
    std::size_t next = found->second;
    auto replace = [&](Expr& node) -> Result<void, SqlError> {
      node = Expr::Literal{ORV_TRY(s.value(group, next++))};
      return {};
    };
    ORV_CHECK(each_aggregate_call(copy, replace));
    return eval_group_expr(copy, source.rows(g), *s.context);
  };
  return append_grouped_rows(source, *s.input->select, *s.context, into);
}

Result<QueryResult, SqlError> GroupFold::finish() {
  GroupedRows grouped;
  ORV_CHECK(append_rows(grouped));
  return finish_rows(std::move(grouped));
}

Result<QueryResult, SqlError> GroupFold::finish_rows(GroupedRows grouped) const {
  return finish_grouped_rows(std::move(grouped), *state_->input->select, *state_->context);
}

Result<void, SqlError> GroupFold::keep_first(GroupedRows& grouped, std::size_t keep) const {
  return keep_first_grouped_rows(grouped, keep, *state_->input->select, *state_->context);
}

}  // namespace orvanta::sql::select
