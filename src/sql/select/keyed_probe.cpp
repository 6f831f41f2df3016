/*
 * Finds the fetched rows whose leading values equal the key values of an outer row. build chooses
 * a sorted flat layout for a single integer key, or else a JoinKeyTable; matches also falls back
 * to the table, built on first need, when a flat probe meets a key of another type. Results are
 * entry numbers in the flat layout and row positions otherwise, so build has to run before
 * matches.
 */
#include "sql/select/keyed_probe.h"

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
    // Key j is read from position j of a fetched row, so those rows must begin with their key
    // values in outer_keys_ order.
    spec_.pairs.push_back(JoinKeyPair{outer_keys_[j], j, true});
    spec_.collations.push_back(collations_[j]);
  }
  spec_.keys_only = true;
}

Result<void, SqlError> KeyedProbe::build(StepPoll& poll) {
  // Entry and row numbers are stored in 32 bits, hence the bound on the row count.
  flat_ = outer_keys_.size() == 1 && rows_.size() < UINT32_MAX &&
          std::all_of(rows_.begin(), rows_.end(), [](const Row& r) { return r[0].is_null() || r[0].is(TypeTag::Integer); });
  if (!flat_) return build_table(poll);
  std::vector<std::pair<std::int64_t, std::uint32_t>> sorted;
  sorted.reserve(rows_.size());
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    // A NULL key equals nothing, so its row gets no entry.
    if (!rows_[r][0].is_null()) sorted.emplace_back(rows_[r][0].as_integer(), static_cast<std::uint32_t>(r));
  }
  // Positions are distinct: within a key the entries keep fetched order.
  std::sort(sorted.begin(), sorted.end());
  keys_.reserve(sorted.size());
  order_.reserve(sorted.size());
  if (value_offset_) values_.reserve(sorted.size());
  for (std::size_t e = 0; e < sorted.size(); ++e) {
    ORV_CHECK(poll.step());
    const auto [key, r] = sorted[e];
    keys_.push_back(key);
    order_.push_back(r);
    if (value_offset_) values_.push_back(rows_[r][*value_offset_]);
    // Each range is a first entry and a count: sorted keys 5, 5, 7 give 5 the range (0, 2) and 7
    // the range (2, 1). A repeated key keeps its first entry and only raises the count.
    auto [at, fresh] = ranges_.try_emplace(key, static_cast<std::uint32_t>(e), 0);
    ++at->second.second;
  }
  return {};
}

Result<void, SqlError> KeyedProbe::build_table(StepPoll& poll) {
  table_ = ORV_TRY(JoinKeyTable::build(rows_, std::nullopt, spec_, poll));
  table_built_ = true;
  if (flat_) {
    // Inverts order_, so that table matches can be reported as entries too: order_ {2, 0, 1} gives
    // {1, 2, 0}.
    entry_of_.assign(rows_.size(), 0);
    for (std::size_t e = 0; e < order_.size(); ++e) entry_of_[order_[e]] = static_cast<std::uint32_t>(e);
  }
  return {};
}

Result<void, SqlError> KeyedProbe::matches(std::span<const Value> outer, StepPoll& poll,
                                           std::vector<std::size_t>& out) {
  out.clear();
  if (flat_) {
    const Value& key = outer[outer_keys_[0]];
    if (key.is_null()) return {};
    if (key.is(TypeTag::Integer)) {
      const auto found = ranges_.find(key.as_integer());
      if (found == ranges_.end()) return {};
      for (std::uint32_t e = found->second.first; e < found->second.first + found->second.second; ++e) out.push_back(e);
      return {};
    }
  }
  if (!table_built_) ORV_CHECK(build_table(poll));
  const JoinCandidates found = ORV_TRY(table_.candidates(outer, spec_, rows_, std::nullopt, poll));
  for (std::size_t r : found.positions) {
    bool all = true;
    for (std::size_t j = 0; j < outer_keys_.size() && all; ++j) {
      // Candidates are compared again on every key pair, and one unequal pair drops the row.
      all = ORV_TRY(keyed_values_equal(outer[outer_keys_[j]], rows_[r][j], collations_[j]));
    }
    if (all) out.push_back(flat_ ? entry_of_[r] : r);
  }
  return {};
}

}  // namespace orvanta::sql::select
