#include "sql/select/join/keyed_probe.h"

#include <algorithm>

#include "sql/eval/collation.h"

namespace orvanta::sql::select {

Result<bool, SqlError> keyed_values_equal(const Value& a, const Value& b, Collation collation) {
  if (a.is(TypeTag::Integer) && b.is(TypeTag::Integer)) return a.as_integer() == b.as_integer();
  return eval::eval_equals(a, b, equality_collation(collation));
}

KeyedProbe::KeyedProbe(std::vector<std::size_t> outer_keys, std::vector<Collation> collations, std::vector<Row> rows,
                       std::optional<std::size_t> value_offset)
    : outer_keys_(std::move(outer_keys)), collations_(std::move(collations)), rows_(std::move(rows)),
      value_offset_(value_offset) {
  for (std::size_t j = 0; j < outer_keys_.size(); ++j) {
    spec_.pairs.push_back(JoinKeyPair{outer_keys_[j], j, true});
    spec_.collations.push_back(collations_[j]);
  }
  spec_.keys_only = true;
}

Result<void, SqlError> KeyedProbe::build(StepPoll& poll) {
  flat_ = outer_keys_.size() == 1 && rows_.size() < UINT32_MAX;
  // One pass in fetched order takes the keys and moves the values out; a key
  // of another type gives up the flat form and puts the values back.
  std::vector<std::pair<std::int64_t, std::uint32_t>> sorted;
  std::vector<Value> fetched_values;
  if (flat_) {
    sorted.reserve(rows_.size());
    if (value_offset_) fetched_values.reserve(rows_.size());
  }
  for (std::size_t r = 0; r < rows_.size() && flat_; ++r) {
    ORV_CHECK(poll.step());
    const Value& key = rows_[r][0];
    if (!key.is_null() && !key.is(TypeTag::Integer)) {
      flat_ = false;
      for (std::size_t back = 0; back < fetched_values.size(); ++back) {
        rows_[back][*value_offset_] = std::move(fetched_values[back]);
      }
      break;
    }
    if (value_offset_) fetched_values.push_back(std::move(rows_[r][*value_offset_]));
    if (!key.is_null()) sorted.emplace_back(key.as_integer(), static_cast<std::uint32_t>(r));
  }
  if (!flat_) return build_table(poll);
  // Positions are distinct: within a key the entries keep fetched order.
  std::sort(sorted.begin(), sorted.end());
  order_.reserve(sorted.size());
  if (value_offset_) values_.reserve(sorted.size());
  for (std::size_t e = 0; e < sorted.size(); ++e) {
    ORV_CHECK(poll.step());
    const auto [key, r] = sorted[e];
    if (e == 0 || key != distinct_keys_.back()) {
      distinct_keys_.push_back(key);
      starts_.push_back(static_cast<std::uint32_t>(e));
    }
    order_.push_back(r);
    if (value_offset_) values_.push_back(std::move(fetched_values[r]));
  }
  starts_.push_back(static_cast<std::uint32_t>(sorted.size()));
  return {};
}

KeyedProbe KeyedProbe::of_integer_keys(std::size_t outer_key, Collation collation, std::vector<std::int64_t> keys) {
  KeyedProbe probe({outer_key}, {collation}, {}, std::nullopt);
  // Keys read in key order (or inserted in their own order) come sorted:
  // one pass tells, and spares the sort.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  probe.flat_ = keys.size() < UINT32_MAX;
  // Entry e is distinct key e: starts_ stays empty.
  probe.distinct_keys_ = std::move(keys);
  probe.rows_pending_ = true;
  return probe;
}

Result<void, SqlError> KeyedProbe::build_table(StepPoll& poll) {
  if (rows_pending_) {
    rows_pending_ = false;
    rows_.reserve(distinct_keys_.size());
    order_.reserve(distinct_keys_.size());
    for (std::size_t e = 0; e < distinct_keys_.size(); ++e) {
      ORV_CHECK(poll.step());
      rows_.push_back(Row{Value::integer(distinct_keys_[e])});
      order_.push_back(static_cast<std::uint32_t>(e));
    }
  }
  table_ = ORV_TRY(JoinKeyTable::build(rows_, std::nullopt, spec_, poll));
  table_built_ = true;
  if (flat_) {
    entry_of_.assign(rows_.size(), 0);
    for (std::size_t e = 0; e < order_.size(); ++e) entry_of_[order_[e]] = static_cast<std::uint32_t>(e);
  }
  return {};
}

std::size_t KeyedProbe::seek_flat(std::int64_t key) {
  const std::size_t n = distinct_keys_.size();
  std::size_t from = cursor_;
  if (from >= n || distinct_keys_[from] > key) from = 0;
  // Gallop from the last answer: outer rows met in key order (a table read
  // by its key, probing an inner key that follows it) move a few entries
  // each, where a fresh binary search would touch cold memory every time.
  std::size_t below = from;  // the answer is at or after it
  std::size_t step = 1;
  std::size_t hi = from;
  while (hi < n && distinct_keys_[hi] < key) {
    below = hi + 1;
    hi += step;
    step *= 2;
  }
  const auto end = distinct_keys_.begin() + static_cast<std::ptrdiff_t>(std::min(hi + 1, n));
  const auto at = std::lower_bound(distinct_keys_.begin() + static_cast<std::ptrdiff_t>(below), end, key);
  cursor_ = static_cast<std::size_t>(at - distinct_keys_.begin());
  return cursor_;
}

Result<void, SqlError> KeyedProbe::matches(std::span<const Value> outer, StepPoll& poll,
                                           std::vector<std::size_t>& out) {
  out.clear();
  if (flat_) {
    const Value& key = outer[outer_keys_[0]];
    if (key.is_null()) return {};
    if (key.is(TypeTag::Integer)) {
      const std::size_t k = seek_flat(key.as_integer());
      if (k == distinct_keys_.size() || distinct_keys_[k] != key.as_integer()) return {};
      if (starts_.empty()) {
        out.push_back(k);
        return {};
      }
      for (std::uint32_t e = starts_[k]; e < starts_[k + 1]; ++e) out.push_back(e);
      return {};
    }
  }
  if (!table_built_) ORV_CHECK(build_table(poll));
  const JoinCandidates found = ORV_TRY(table_.candidates(outer, spec_, rows_, std::nullopt, poll));
  for (std::size_t r : found.positions) {
    bool all = true;
    for (std::size_t j = 0; j < outer_keys_.size() && all; ++j) {
      all = ORV_TRY(keyed_values_equal(outer[outer_keys_[j]], rows_[r][j], collations_[j]));
    }
    if (all) out.push_back(flat_ ? entry_of_[r] : r);
  }
  return {};
}

}  // namespace orvanta::sql::select
