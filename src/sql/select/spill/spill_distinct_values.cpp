/*
 * Sorts out repeats for one DISTINCT aggregate, answering at once while its set is small and
 * putting values off once it is not. offer() takes each scanned value, and deferring_ records that
 * some answers must wait. The caller then has to run replay() after the last offer, or the waiting
 * values never reach the aggregate.
 */
#include "sql/select/spill/spill_distinct_values.h"

#include <utility>
#include <vector>

#include "sql/rows/row_heap_bytes.h"
#include "sql/select/row_set.h"
#include "sql/select/select_context.h"
#include "sql/value/value_equals.h"
#include "sql/value/value_hash.h"

namespace orvanta::sql::select {
namespace {

// What a set node holds beside the value's payload: the node (the value, a
// link and the hash) and its bucket's share.
constexpr std::uint64_t kDistinctSetNodeBytes = heap_block(sizeof(Value) + 2 * sizeof(void*)) + 2 * sizeof(void*);

}  // namespace

std::size_t SpillDistinctValues::Hash::operator()(const Value& v) const noexcept {
  return static_cast<std::size_t>(hash_value(v));
}
bool SpillDistinctValues::Equal::operator()(const Value& a, const Value& b) const noexcept {
  return value_equals(a, b);
}

SpillDistinctValues::SpillDistinctValues(Collation collation, const CancelFlag* cancel, std::size_t budget)
    : collation_(collation),
      cancel_(cancel),
      budget_(budget),
      by_hash_(GroupKeyOrder{}, cancel, budget),
      by_arrival_(GroupKeyOrder{}, cancel, budget) {}

Result<bool, SqlError> SpillDistinctValues::offer(const Value& v) {
  Value key = group_key(v, collation_);
  if (!deferring_) {
    // Measured before the insert, which may move the key's contents away.
    const std::uint64_t bytes = kDistinctSetNodeBytes + payload_bytes(key);
    if (!seen_.insert(std::move(key)).second) return false;
    seen_bytes_ += bytes;
    // The value that crosses the budget is still in the set and answered true; deferral begins
    // with the next one.
    if (seen_bytes_ > budget_) deferring_ = true;
    return true;
  }
  if (seen_.contains(key)) return false;
  Row hash{Value::integer(static_cast<std::int64_t>(Hash{}(key)))};
  // The value is stored as it came, not in normalised form, so the aggregate receives the original
  // and replay() derives the key again.
  ORV_CHECK(by_hash_.add(std::move(hash), Row{Value::integer(arrival_++), v}));
  return false;
}

Result<void, SqlError> SpillDistinctValues::replay(const std::function<bool(const Value&)>& add) {
  if (!deferring_) return {};
  deferring_ = false;
  // The set can go before sorting: offer() already turned away every value it held, so none of the
  // waiting values equals one of them.
  decltype(seen_)().swap(seen_);
  ORV_CHECK(by_hash_.finish());
  // The normalised values kept in the current run of equal hashes: equal
  // values share a hash, so a run holds every value equal to its members.
  std::vector<Value> run;
  Row hash;
  Row last_hash;
  Row pair;
  std::uint64_t seen = 0;
  while (ORV_TRY(by_hash_.next(hash, pair))) {
    if (poll_due(seen) && is_cancelled(cancel_)) return std::unexpected(cancelled_error());
    if (seen++ == 0 || by_hash_.compare(hash, last_hash) != 0) {
      run.clear();
      last_hash = std::move(hash);
    }
    Value key = group_key(pair[1], collation_);
    bool repeat = false;
    // Unequal values may share a hash, so each is compared with those kept: x, y, x in one run
    // keeps x and y.
    for (const Value& kept : run) repeat = repeat || value_equals(kept, key);
    if (repeat) continue;
    run.push_back(std::move(key));
    ORV_CHECK(by_arrival_.add(Row{std::move(pair[0])}, Row{std::move(pair[1])}));
  }
  ORV_CHECK(by_arrival_.finish());
  Row arrival;
  Row value;
  for (seen = 0; ORV_TRY(by_arrival_.next(arrival, value)); ++seen) {
    if (poll_due(seen) && is_cancelled(cancel_)) return std::unexpected(cancelled_error());
    // A false answer from add ends the replay early and is not an error.
    if (!add(value[0])) break;
  }
  return {};
}

}  // namespace orvanta::sql::select
