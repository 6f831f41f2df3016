// The folding states of the windowed aggregates: SUM, AVG and COUNT
// (SlidingAggregate, which can also take a value out again) and MIN and MAX
// (MinMaxAccumulator). Folding a frame's values in position order into a
// fresh state gives the frame's value.
//
// Layer: sql/select.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "common/internal_error.h"
#include "common/result.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql::select {

// SUM, AVG and COUNT: a state that can also take a value out again.
class SlidingAggregate {
 public:
  enum class Kind : std::uint8_t { Count, Sum, Avg };

  SlidingAggregate(Kind kind, bool count_star) : kind_(kind), count_star_(count_star) {}

  Result<void, SqlError> add(const Value& v) {
    if (kind_ == Kind::Count) {
      if (count_star_ || !v.is_null()) ++count_;
      return {};
    }
    if (v.is_null()) return {};
    if (v.is(TypeTag::Integer)) {
      int_sum_ += v.as_integer();
    } else if (v.is(TypeTag::Real)) {
      real_sum_ += v.as_real();
      ++real_count_;
    } else {
      return std::unexpected(SqlError(SqlError::TypeMismatch{"numeric", v.data_type().to_string()}));
    }
    ++non_null_;
    return {};
  }

  // False when the value cannot be taken out (a REAL while other REALs stay):
  // the state is then unchanged.
  bool remove(const Value& v) {
    if (kind_ == Kind::Count) {
      if (count_star_ || !v.is_null()) --count_;
      return true;
    }
    if (v.is(TypeTag::Integer)) {
      int_sum_ -= v.as_integer();
      --non_null_;
    } else if (v.is(TypeTag::Real)) {
      if (real_count_ != 1) return false;
      real_sum_ = 0.0;
      real_count_ = 0;
      --non_null_;
    }
    return true;
  }

  Result<Value, SqlError> finish() const {
    switch (kind_) {
      case Kind::Count: return Value::integer(static_cast<std::int64_t>(count_));
      case Kind::Sum:
        if (non_null_ == 0) return Value::null();
        if (real_count_ > 0) return Value::real(static_cast<double>(int_sum_) + real_sum_);
        if (int_sum_ < std::numeric_limits<std::int64_t>::min() || int_sum_ > std::numeric_limits<std::int64_t>::max()) {
          return std::unexpected(SqlError(SqlError::IntegerOverflow{}));
        }
        return Value::integer(static_cast<std::int64_t>(int_sum_));
      case Kind::Avg: {
        if (non_null_ == 0) return Value::null();
        double total = static_cast<double>(int_sum_);
        if (real_count_ > 0) total += real_sum_;
        return Value::real(total / static_cast<double>(non_null_));
      }
    }
    unreachable("windowed aggregate of an unknown kind");
  }

 private:
  Kind kind_;
  bool count_star_;
  std::uint64_t count_ = 0;
  __int128 int_sum_ = 0;
  double real_sum_ = 0.0;
  std::uint64_t real_count_ = 0;
  std::uint64_t non_null_ = 0;
};

// MIN and MAX: the first extreme value met.
class MinMaxAccumulator {
 public:
  MinMaxAccumulator(bool is_min, std::optional<Collation> collation) : is_min_(is_min), collation_(collation) {}

  // Strictly better than `than`.
  bool better(const Value& v, const Value& than) const {
    const int c = compare_values_collated(v, than, collation_);
    return is_min_ ? c < 0 : c > 0;
  }

  Result<void, SqlError> add(const Value& v) {
    if (!v.is_null() && (best_.is_null() || better(v, best_))) best_ = v;
    return {};
  }
  // As add, but an equal value also replaces: folding backwards, the earliest
  // of equal extremes then stays.
  void add_backwards(const Value& v) {
    if (!v.is_null() && (best_.is_null() || !better(best_, v))) best_ = v;
  }
  Result<Value, SqlError> finish() const { return best_; }

 private:
  bool is_min_;
  std::optional<Collation> collation_;
  Value best_;
};

}  // namespace orvanta::sql::select
