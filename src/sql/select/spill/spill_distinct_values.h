// The distinct values of one DISTINCT aggregate call (count(DISTINCT x),
// sum(DISTINCT x), ...) over a statement's single group, within a share of
// the statement's memory budget.
//
// Layer: sql/select. The call adds each value the first time its normalised
// form (group_key under the call's collation, equal as value_equals says)
// appears, in scan order; the order matters (a REAL sum rounds as it goes).
// While the set of values fits its share, offer() answers at once and the
// caller adds first values as they come, as before. Past it the set stops
// growing: a value it holds is a repeat, any other is numbered by arrival
// and goes into a SpillSorter by the hash of its normalised form; replay()
// then drops the repeats among them per run of equal hashes (the earliest
// kept) and, through a second sorter by arrival, hands the survivors over
// in scan order, after every value the set let through. No file is opened
// for a call whose values fit.
//
// Not thread-safe; one call of one statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "common/result.h"
#include "sql/select/spill/spill_sorter.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

class SpillDistinctValues {
 public:
  SpillDistinctValues(Collation collation, const CancelFlag* cancel, std::size_t budget);

  // True when `v` is new and is to be added now; false for a repeat, and for
  // every value offered past the budget (replay() hands the new ones over).
  Result<bool, SqlError> offer(const Value& v);
  // Whether values wait for replay().
  bool deferring() const noexcept { return deferring_; }
  // Hands the waiting new values to `add` in scan order while it returns
  // true; afterwards nothing waits. Errors are the spill file's.
  Result<void, SqlError> replay(const std::function<bool(const Value&)>& add);

  int spill_fd() const noexcept { return by_hash_.spill_fd(); }

 private:
  struct Hash {
    std::size_t operator()(const Value& v) const noexcept;
  };
  struct Equal {
    bool operator()(const Value& a, const Value& b) const noexcept;
  };

  Collation collation_;
  const CancelFlag* cancel_;
  std::size_t budget_;
  std::unordered_set<Value, Hash, Equal> seen_;  // normalised
  std::uint64_t seen_bytes_ = 0;
  bool deferring_ = false;
  std::int64_t arrival_ = 0;
  SpillSorter by_hash_;     // (hash) -> arrival, value
  SpillSorter by_arrival_;  // (arrival) -> value
};

}  // namespace orvanta::sql::select
