// Accumulators and evaluate_aggregate.
#include "sql/select/aggregate/aggregate_function.h"

#include <cmath>

#include "sql/rows/column_map.h"
#include "sql/rows/index_key.h"
#include "sql/datetime/datetime_arith.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/json/json_sql.h"
#include "sql/select/aggregate/aggregate_json.h"
#include "sql/select/row_set.h"
#include "sql/select/row_set_cancel.h"
#include "sql/value/value_compare.h"
#include "sql/value/value_equals.h"
#include "sql/value/value_hash.h"

namespace orvanta::sql::select {
namespace {

// Computes SQL aggregate values by folding a group's argument values into an accumulator and
// reading the result at the end. evaluate_aggregate drives the work: it narrows the rows by
// FILTER, handles object aggregates and COUNT without arguments on their own paths, and otherwise
// lets for_each_value feed the accumulator that make_accumulator picked, with DistinctValues in
// between for DISTINCT calls. Accumulators own their running state, so the add calls come first
// and finish comes once, last, because some finish methods move that state out. An error from
// evaluation, folding or a cancel check ends the call and is returned as it is.
SqlError mismatch(const char* expected, const Value& v) {
  return SqlError::TypeMismatch{expected, v.data_type().to_string()};
}


class CountAcc final : public Accumulator {
 public:
  Result<void, SqlError> add(const Value& v) override {
    count_ += v.is_null() ? 0 : 1;
    return {};
  }
  // With nothing folded this is 0, where the other accumulators here give NULL.
  Result<Value, SqlError> finish() override { return Value::integer(count_); }
  bool merge(Accumulator& later) override {
    auto* other = dynamic_cast<CountAcc*>(&later);
    // An accumulator of another kind is refused before anything changes, so both sides keep their
    // state.
    if (other == nullptr) return false;
    count_ += other->count_;
    return true;
  }

 private:
  std::int64_t count_ = 0;
};

// SUM and AVG: the first non-NULL value chooses numeric or interval mode.
class SumAvgAcc final : public Accumulator {
 public:
  explicit SumAvgAcc(bool average) : average_(average) {}

  Result<void, SqlError> add(const Value& v) override {
    if (v.is_null()) return {};
    // The mode is fixed once and not revisited: after an INTEGER, an INTERVAL falls through to the
    // "numeric" mismatch below, and after an INTERVAL any non-NULL value of another type is
    // refused. NULLs return earlier, so they neither choose the mode nor count towards the mean.
    if (mode_ == Mode::None) mode_ = v.is(TypeTag::Interval) ? Mode::Interval : Mode::Numeric;
    ++count_;
    if (mode_ == Mode::Interval) {
      if (!v.is(TypeTag::Interval)) return std::unexpected(mismatch("INTERVAL", v));
      const Interval& iv = v.as_interval();
      // For AVG the three fields are summed apart in 128 bits, so a total beyond the INTERVAL
      // ranges can still give a mean that fits. SUM has no division to bring it back and lets
      // interval_add report its error.
      if (average_) {
        months_ += iv.months;
        days_ += iv.days;
        micros_ += iv.micros;
      } else {
        interval_ = ORV_TRY(interval_add(interval_, iv));
      }
      return {};
    }
    if (v.is(TypeTag::Integer)) {
      // AVG adds in double from the start, while SUM keeps INTEGERs apart from REALs so that they
      // stay exact until finish.
      if (average_) {
        real_ += static_cast<double>(v.as_integer());
      } else {
        integer_ += v.as_integer();
      }
      return {};
    }
    if (v.is(TypeTag::Real)) {
      real_ += v.as_real();
      any_real_ = true;
      return {};
    }
    return std::unexpected(mismatch("numeric", v));
  }

  Result<Value, SqlError> finish() override {
    // Mode None means no non-NULL value came. Past this point count_ is at least 1, so the
    // divisions by it are never by zero.
    if (mode_ == Mode::None) return Value();
    if (mode_ == Mode::Interval) {
      if (!average_) return Value::interval(interval_);
      return Value::interval(ORV_TRY(average_interval()));
    }
    if (average_) return Value::real(real_ / static_cast<double>(count_));
    // The exact INTEGER part is converted once and joined to the REAL part: 1, 2.5 and 3 leave
    // integer_ = 4 and real_ = 2.5, giving 6.5. The 64-bit range check below is not reached on
    // this path.
    if (any_real_) return Value::real(real_ + static_cast<double>(integer_));
    // Only the final total is checked, so a partial sum may leave the 64-bit range and come back:
    // INT64_MAX, 1 and -1 add up to INT64_MAX without an error.
    if (integer_ < INT64_MIN || integer_ > INT64_MAX) return std::unexpected(SqlError(SqlError::IntegerOverflow{}));
    return Value::integer(static_cast<std::int64_t>(integer_));
  }
  // Only integer sums combine exactly: REAL additions depend on their order.
  bool merge(Accumulator& later) override {
    auto* other = dynamic_cast<SumAvgAcc*>(&later);
    if (other == nullptr || average_ || other->average_) return false;
    if (mode_ == Mode::Interval || other->mode_ == Mode::Interval || any_real_ || other->any_real_) return false;
    // A later side that saw no non-NULL value has nothing to add, and returning here keeps mode_
    // at None when this side is empty too, so finish still gives NULL.
    if (other->mode_ == Mode::None) return true;
    // Needed when this side was empty: with mode_ left at None, finish would return NULL and lose
    // the sum just taken over.
    mode_ = Mode::Numeric;
    count_ += other->count_;
    integer_ += other->integer_;
    return true;
  }

 private:
  enum class Mode : std::uint8_t { None, Numeric, Interval };

  // The sums divided by the count, spilling fractional months into days (a
  // month is 30 days) and fractional days into microseconds.
  Result<Interval, SqlError> average_interval() const {
    const double n = static_cast<double>(count_);
    // Tested in 128 bits, before the narrowing casts below could cut a sum short.
    const bool fits = months_ >= INT32_MIN && months_ <= INT32_MAX && days_ >= INT32_MIN && days_ <= INT32_MAX &&
                      micros_ >= INT64_MIN && micros_ <= INT64_MAX;
    if (fits) {
      return interval_mul_div(Interval{static_cast<std::int32_t>(months_), static_cast<std::int32_t>(days_),
                                       static_cast<std::int64_t>(micros_)},
                              n, true);
    }
    // Sums beyond the field ranges: divide first, then spill the same way.
    const double m = static_cast<double>(months_) / n;
    // The fraction of a month becomes days. Month sums of 3000000001 over 2 values give m =
    // 1500000000.5, so 1500000000 months stay and 0.5 * 30 adds 15 days. Since trunc cuts towards
    // zero, the remainder keeps the sign of the sum and negative means spill the same way.
    const double d = static_cast<double>(days_) / n + (m - std::trunc(m)) * 30;
    const double us = static_cast<double>(micros_) / n + (d - std::trunc(d)) * static_cast<double>(kMicrosPerDay);
    // Microseconds are the smallest field, so what is left of the division is rounded here rather
    // than spilled.
    const double rounded = std::nearbyint(us);
    // Checked before the casts, because converting a double that the integer type cannot hold is
    // undefined. The limits are 2^31 and 2^63, which a double represents exactly, unlike
    // INT64_MAX.
    if (std::fabs(std::trunc(m)) >= 2147483648.0 || std::fabs(std::trunc(d)) >= 2147483648.0 ||
        std::fabs(rounded) >= 9223372036854775808.0) {
      return std::unexpected(invalid_value("interval out of range"));
    }
    return Interval{static_cast<std::int32_t>(std::trunc(m)), static_cast<std::int32_t>(std::trunc(d)),
                    static_cast<std::int64_t>(rounded)};
  }

  bool average_;
  Mode mode_ = Mode::None;
  std::int64_t count_ = 0;
  // 128 bits wide so that adding 64-bit values cannot overflow it for any realistic number of
  // rows.
  __int128 integer_ = 0;
  double real_ = 0;
  bool any_real_ = false;
  Interval interval_;
  __int128 months_ = 0, days_ = 0, micros_ = 0;
};

// Keeps the extreme value seen so far in best_, which stays empty until a non-NULL value arrives.
// The value is stored as it came; the collation affects the comparison alone.
class MinMaxAcc final : public Accumulator {
 public:
  MinMaxAcc(bool max, Collation collation) : max_(max), collation_(collation) {}
  Result<void, SqlError> add(const Value& v) override {
    if (v.is_null()) return {};
    if (!best_) {
      best_ = v;
      return {};
    }
    const int c = compare_values_collated(v, *best_, collation_);
    // The strict comparison leaves the earlier value in place on a tie, so of two texts that the
    // collation treats as equal the first in row order is returned with its own spelling.
    if (max_ ? c > 0 : c < 0) best_ = v;
    return {};
  }
  // Moves the value out, so finish is meant to be called once, after the last add.
  Result<Value, SqlError> finish() override { return best_ ? std::move(*best_) : Value(); }
  // The later extreme replaces this one only when strictly beyond it, as
  // folding its values one by one would.
  bool merge(Accumulator& later) override {
    auto* other = dynamic_cast<MinMaxAcc*>(&later);
    // MIN and MAX share this class, so the direction has to match as well as the type.
    if (other == nullptr || other->max_ != max_) return false;
    if (!other->best_) return true;
    if (!best_) {
      // The value is taken out of the later accumulator, which is not to be used for a result
      // afterwards.
      best_ = std::move(other->best_);
      return true;
    }
    const int c = compare_values_collated(*other->best_, *best_, collation_);
    if (max_ ? c > 0 : c < 0) best_ = std::move(other->best_);
    return true;
  }

 private:
  bool max_;
  Collation collation_;
  std::optional<Value> best_;
};

// Collects converted values in the order they are added. NULLs are not skipped here, unlike in the
// accumulators above. merge is not overridden, so the base version refuses to combine two of
// these.
class JsonAggAcc final : public Accumulator {
 public:
  JsonAggAcc(bool binary, const CancelFlag* cancel) : binary_(binary), poll_(cancel) {}
  Result<void, SqlError> add(const Value& v) override {
    items_.push_back(ORV_TRY(aggregate_value_to_json(v, poll_)));
    any_ = true;
    return {};
  }
  Result<Value, SqlError> finish() override {
    // any_ tells "no rows" from "rows": without an add the result is NULL, not an empty array.
    if (!any_) return Value();
    Value out = ORV_TRY(json_to_value(JsonValue::array(std::move(items_)),
                                      binary_ ? TypeTag::Jsonb : TypeTag::Json, poll_));
    // Looks at the cancel flag once more after the conversion, so that a cancelled query ends in
    // its error and not in a finished value.
    ORV_CHECK(poll_.check());
    return out;
  }

 private:
  bool binary_;
  CancelPoll poll_;
  JsonValue::Array items_;
  bool any_ = false;
};

// Changes the ASCII letters a to z alone, independent of the locale; other bytes pass through.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Evaluates expressions on the rows of one group.
class RowEvaluator {
 public:
  // The evaluation scope is built once for the call and eval swaps only its row. The column map is
  // held by reference and must outlive this object.
  RowEvaluator(const ColumnMap& scope, const SelectContext& context)
      : scope_(scope), resolver_(context.resolver), eval_scope_(make_eval_scope(context, &scope)) {}
  // The position a column reference reads, for direct access.
  std::optional<std::size_t> column_of(const Expr& e) const { return eval::direct_column(e, scope_); }
  Result<Value, SqlError> eval(const Expr& e, const Row& row) {
    eval_scope_.row = row;
    return eval::eval_expr_in_context(e, eval::EvalEnv{eval_scope_, resolver_});
  }

 private:
  const ColumnMap& scope_;
  eval::SubqueryResolver* resolver_;
  eval::EvalScope eval_scope_;
};

// Calls fold(value) with the argument's value on each row, in order.
template <class Fold>
Result<void, SqlError> for_each_value(RowEvaluator& ev, const Expr& arg, GroupRows rows, const CancelFlag* cancel,
                                      Fold fold) {
  const std::optional<std::size_t> column = ev.column_of(arg);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ORV_CHECK(poll_cancel(cancel, i));
    const Row& row = *rows[i];
    // A plain column is handed to fold by reference straight from the row, without the evaluator
    // and without a copy. If the row is shorter than the position, the evaluator takes over and
    // decides the outcome.
    if (column && *column < row.size()) {
      ORV_CHECK(fold(row[*column]));
    } else {
      const Value v = ORV_TRY(ev.eval(arg, row));
      ORV_CHECK(fold(v));
    }
  }
  return {};
}


Result<Value, SqlError> object_aggregate(const std::string& name, const Expr::Function& call, RowEvaluator& ev,
                                         GroupRows rows, const CancelFlag* cancel) {
  if (call.args.size() != 2) return std::unexpected(SqlError(SqlError::Unsupported{name + " requires 2 arguments"}));
  if (call.distinct) return std::unexpected(SqlError(SqlError::Unsupported{"DISTINCT not supported with " + name}));
  // The upper-cased name also chooses between a JSONB and a JSON result. Both arguments are
  // evaluated per row, key first, and go into the object in row order, which decides which of two
  // equal keys survives.
  ObjectAggregate object(name == "JSONB_OBJECT_AGG", cancel);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ORV_CHECK(poll_cancel(cancel, i));
    const Value key = ORV_TRY(ev.eval(call.args[0], *rows[i]));
    const Value value = ORV_TRY(ev.eval(call.args[1], *rows[i]));
    ORV_CHECK(object.add(key, value));
  }
  return object.finish();
}

}  // namespace

// Names are compared exactly, which is why evaluate_aggregate upper-cases the call's name first.
// The collation reaches MIN and MAX alone, and the cancel flag the JSON accumulators alone.
std::unique_ptr<Accumulator> make_accumulator(std::string_view name, Collation collation, const CancelFlag* cancel) {
  if (name == "COUNT") return std::make_unique<CountAcc>();
  if (name == "SUM") return std::make_unique<SumAvgAcc>(false);
  if (name == "AVG") return std::make_unique<SumAvgAcc>(true);
  if (name == "MIN") return std::make_unique<MinMaxAcc>(false, collation);
  if (name == "MAX") return std::make_unique<MinMaxAcc>(true, collation);
  if (name == "JSON_AGG") return std::make_unique<JsonAggAcc>(false, cancel);
  if (name == "JSONB_AGG") return std::make_unique<JsonAggAcc>(true, cancel);
  return nullptr;
}

struct ObjectAggregate::State {
  bool binary = false;
  CancelPoll poll;
  JsonObject object;
  bool any = false;
};

ObjectAggregate::ObjectAggregate(bool binary, const CancelFlag* cancel)
    : state_(std::make_unique<State>(State{binary, CancelPoll(cancel), {}, false})) {}
// Defined here and not in the header because unique_ptr can delete a State only where that type is
// complete.
ObjectAggregate::~ObjectAggregate() = default;

Result<void, SqlError> ObjectAggregate::add(const Value& key, const Value& value) {
  state_->any = true;
  // A NULL key names no member: dropping the pair would lose its value unseen.
  if (key.is_null()) return std::unexpected(invalid_value("field name must not be null"));
  // Members are matched by the text that aggregate_json_key produces, so keys of different SQL
  // types with the same text share one member.
  state_->object.insert_or_assign(aggregate_json_key(key), ORV_TRY(aggregate_value_to_json(value, state_->poll)));
  return {};
}

Result<Value, SqlError> ObjectAggregate::finish() {
  State& s = *state_;
  if (!s.any) return Value();
  Value out = ORV_TRY(json_to_value(JsonValue::object(std::move(s.object)), s.binary ? TypeTag::Jsonb : TypeTag::Json,
                                    s.poll));
  ORV_CHECK(s.poll.check());
  return out;
}

// Must stay in step with Equal: two values that value_equals accepts have to hash alike, or the
// set would keep both and DISTINCT would let a duplicate through.
std::size_t DistinctValues::Hash::operator()(const Value& v) const noexcept {
  return static_cast<std::size_t>(hash_value(v));
}
bool DistinctValues::Equal::operator()(const Value& a, const Value& b) const noexcept { return value_equals(a, b); }
bool DistinctValues::first(const Value& v) {
  // The set stores the normalised key, while the caller folds the original value. insert reports
  // true when the key was not there yet.
  return seen_.insert(group_key(v, collation_)).second;
}

Result<Value, SqlError> evaluate_aggregate(const Expr::Function& call, const ColumnMap& scope, GroupRows rows,
                                           const SelectContext& context) {
  const CancelFlag* cancel = context.cancel;
  ORV_CHECK(check_cancel(cancel));
  RowEvaluator ev(scope, context);
  // Declared outside the FILTER branch because `rows` becomes a view of this vector and is read
  // until the function returns.
  std::vector<const Row*> passing;
  if (call.filter) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ORV_CHECK(poll_cancel(cancel, i));
      if (predicate_admits_row(ORV_TRY(ev.eval(*call.filter, *rows[i])))) passing.push_back(rows[i]);
    }
    rows = passing;
  }
  const std::string name = upper_ascii(call.name);
  if (name == "JSON_OBJECT_AGG" || name == "JSONB_OBJECT_AGG") return object_aggregate(name, call, ev, rows, cancel);
  // Follows the FILTER step, so rows.size() counts the rows that passed. No value is looked at, so
  // rows holding NULLs count too.
  if (name == "COUNT" && call.args.empty()) return Value::integer(static_cast<std::int64_t>(rows.size()));
  if (call.args.size() != 1) {
    return std::unexpected(SqlError(SqlError::Unsupported{name + " with " + std::to_string(call.args.size()) + " args"}));
  }
  const Expr& arg = call.args[0];
  const Collation collation = eval::expr_collation(arg, scope).value_or(Collation::Binary);
  std::unique_ptr<Accumulator> acc = make_accumulator(name, collation, cancel);
  if (!acc) return std::unexpected(SqlError(SqlError::Unsupported{"aggregate function: " + name}));
  if (!call.distinct) {
    ORV_CHECK(for_each_value(ev, arg, rows, cancel, [&](const Value& v) { return acc->add(v); }));
    return acc->finish();
  }
  // DISTINCT: the first value of each normalised form, in row order.
  DistinctValues seen(collation);
  ORV_CHECK(for_each_value(ev, arg, rows, cancel, [&](const Value& v) -> Result<void, SqlError> {
    if (!seen.first(v)) return {};
    return acc->add(v);
  }));
  return acc->finish();
}

}  // namespace orvanta::sql::select
