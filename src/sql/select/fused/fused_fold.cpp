#include "sql/select/fused/fused_fold.h"

#include "common/never_destroyed.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/function_call.h"

namespace orvanta::sql::select {

namespace {

const char* accumulator_name(AggregateKind kind) {
  switch (kind) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: return "COUNT";
    case AggregateKind::Sum: return "SUM";
    case AggregateKind::Avg: return "AVG";
    case AggregateKind::Min: return "MIN";
    case AggregateKind::Max: return "MAX";
  }
  return "COUNT";
}

// What COUNT(*) folds for every entry: any non-NULL value counts.
const Value& counted() {
  static const NeverDestroyed<Value> one(Value::integer(1));
  return *one;
}

// LENGTH of an argument, by the evaluator's own function; only values
// neither TEXT nor BLOB (which the plan's columns do not hold) would read
// the scope.
Result<Value, SqlError> length_of(const Value& v) {
  const eval::EvalScope scope;
  const eval::EvalEnv env{scope};
  return eval::fn_length(eval::FunctionCall{"LENGTH", std::span<const Value>(&v, 1), {}, env});
}

}  // namespace

FoldState::FoldState(std::span<const AggregateEntry> entries) : errors_(entries.size()) {
  accs_.reserve(entries.size());
  for (const AggregateEntry& e : entries) accs_.push_back(make_accumulator(accumulator_name(e.kind), e.collation, nullptr));
}

void FoldState::fold(std::size_t i, const Value& v) {
  if (errors_[i]) return;
  auto added = accs_[i]->add(v);
  if (!added) errors_[i] = std::move(added.error());
}

Result<void, SqlError> FoldState::fold_entry(std::span<const AggregateEntry> entries,
                                             std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> value, std::span<Value> scratch) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AggregateEntry& e = entries[i];
    if (e.kind == AggregateKind::CountStar) {
      fold(i, counted());
    } else if (e.same_as != i) {
      fold(i, scratch[e.same_as]);
    } else {
      scratch[i] = ORV_TRY(read_column(e.place, key, value));
      if (e.length) scratch[i] = ORV_TRY(length_of(scratch[i]));
      fold(i, scratch[i]);
    }
  }
  return {};
}

Result<void, SqlError> FoldState::fold_row(std::span<const AggregateEntry> entries, std::span<const Value> row) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AggregateEntry& e = entries[i];
    if (e.kind == AggregateKind::CountStar) {
      fold(i, counted());
    } else if (e.length) {
      fold(i, ORV_TRY(length_of(row[e.column])));
    } else {
      fold(i, row[e.column]);
    }
  }
  return {};
}

Result<Value, SqlError> FoldState::finish(std::size_t i) {
  if (errors_[i]) return std::unexpected(*errors_[i]);
  return accs_[i]->finish();
}

bool FoldState::merge(FoldState& later) {
  for (std::size_t i = 0; i < accs_.size(); ++i) {
    if (errors_[i] || later.errors_[i]) return false;
  }
  // Merging is all or nothing per state; a refusal leaves this state
  // partly merged, and the caller then folds again from the start.
  for (std::size_t i = 0; i < accs_.size(); ++i) {
    if (!accs_[i]->merge(*later.accs_[i])) return false;
  }
  return true;
}

}  // namespace orvanta::sql::select
