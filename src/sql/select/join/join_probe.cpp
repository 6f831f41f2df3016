/*
 * Joins left rows, one per probe() call, with a fixed set of right rows and hands each joined row
 * to a sink. build() chooses the lookup: an integer key index, whose hits are matches already, or
 * a JoinKeyTable, whose candidates confirm_join_candidates checks. probe() collects the matches,
 * marks them where unmatched right rows matter, then emits; finish() comes after the last probe
 * and emits the right rows left unmarked.
 */
#include "sql/select/join/join_probe.h"

#include <algorithm>

#include "common/internal_error.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/select/post_scan_pipeline.h"

namespace orvanta::sql::select {

using frontend::JoinType;

Result<void, SqlError> confirm_join_candidates(std::span<const Value> left, std::span<const std::size_t> candidates,
                                             std::span<const Row> right, const JoinInput& in, eval::EvalScope& scope,
                                             Row& scratch, StepPoll& poll, std::vector<std::size_t>& matches) {
  const JoinKeySpec& spec = *in.keys;
  if (spec.keys_only) {
    for (std::size_t r : candidates) {
      ORV_CHECK(poll.step());
      bool all = true;
      for (std::size_t i = 0; i < spec.pairs.size() && all; ++i) {
        const JoinKeyPair& p = spec.pairs[i];
        all = ORV_TRY(eval::eval_equals(left[p.probe_column], right[r][p.build_column],
                                        equality_collation(spec.collations[i])));
      }
      if (all) matches.push_back(r);
    }
    return {};
  }
  if (candidates.empty()) return {};
  // The left half is written once and each candidate overwrites only the right half. The scope
  // gets the row after the resize, which may move its storage.
  scratch.assign(left.begin(), left.end());
  scratch.resize(in.left_width + in.right_width);
  scope.row = scratch;
  for (std::size_t r : candidates) {
    ORV_CHECK(poll.step());
    if (in.on != nullptr) {
      std::copy(right[r].begin(), right[r].end(), scratch.begin() + static_cast<std::ptrdiff_t>(in.left_width));
      const Value v = ORV_TRY(eval::eval_expr_in_context(*in.on, eval::EvalEnv{scope, in.context.resolver}));
      if (!row_condition_holds(v)) continue;
    }
    matches.push_back(r);
  }
  return {};
}

JoinProbe::JoinProbe(std::span<const Row> right, const JoinInput& input)
    : right_(right), input_(&input), poll_(input.context.cancel), scope_(make_eval_scope(input.context, input.scope)) {}

Result<JoinProbe, SqlError> JoinProbe::build(std::span<const Row> right, const JoinInput& input,
                                             const KeyIndex* int_index) {
  JoinProbe p(right, input);
  ORV_CHECK(p.poll_.check());
  const JoinKeySpec& spec = *input.keys;
  // Only when one equality is the whole join condition does a hit in the integer index prove a
  // match; otherwise the candidates need confirming.
  if (spec.keys_only && spec.pairs.size() == 1) {
    if (int_index != nullptr) {
      p.int_index_ = int_index;
    } else if (auto built = ORV_TRY(build_int_key_index(right, spec.pairs[0].build_column, p.poll_))) {
      p.own_index_ = std::make_unique<KeyIndex>(std::move(*built));
      p.int_index_ = p.own_index_.get();
    }
  }
  // With an integer index the table waits in probe() for the first key that is neither NULL nor an
  // integer.
  if (!p.int_index_) p.table_ = ORV_TRY(JoinKeyTable::build(right, std::nullopt, spec, p.poll_));
  // Empty for the other join kinds, which turns off the marking and the loop of finish().
  if (input.kind == JoinType::Right || input.kind == JoinType::FullOuter) p.matched_.assign(right.size(), 0);
  return p;
}

Result<void, SqlError> JoinProbe::emit(std::span<const Value> left, const Row* right, JoinedRowSink& out) {
  // Every position is written on every call, by assignment into the kept
  // row (whose values keep their storage); a sink that took the row leaves
  // it empty, and it is rebuilt.
  const JoinInput& in = *input_;
  if ((!left.empty() && left.size() != in.left_width) || (right != nullptr && right->size() != in.right_width)) {
    unreachable("a joined row of another width than the join's");
  }
  const std::size_t width = in.left_width + in.right_width;
  if (joined_.size() != width) {
    joined_.clear();
    joined_.resize(width);
  }
  const auto right_start = joined_.begin() + static_cast<std::ptrdiff_t>(in.left_width);
  // An empty left row stands for the NULL side of an unmatched right row.
  if (left.empty()) {
    std::fill(joined_.begin(), right_start, Value());
  } else {
    std::copy(left.begin(), left.end(), joined_.begin());
  }
  if (right != nullptr) {
    std::copy(right->begin(), right->end(), right_start);
  } else {
    std::fill(right_start, joined_.end(), Value());
  }
  return out.joined(joined_);
}

Result<void, SqlError> JoinProbe::probe(std::span<const Value> left, JoinedRowSink& out) {
  const JoinInput& in = *input_;
  const JoinKeySpec& spec = *in.keys;
  ORV_CHECK(poll_.step());
  matches_.clear();
  const Value* int_key = nullptr;
  if (int_index_ != nullptr) {
    const Value& k = left[spec.pairs[0].probe_column];
    // NULL stays on this road and finds nothing; a key of another type, such as TEXT, leaves
    // int_key null and takes the general road.
    if (k.is_null() || k.is(TypeTag::Integer)) int_key = &k;
  }
  if (int_key != nullptr) {
    if (!int_key->is_null()) {
      // The key itself is the hash, so -1 is looked up as 2^64 - 1 and different keys cannot
      // collide.
      const std::span<const std::size_t> found = int_index_->find(static_cast<std::uint64_t>(int_key->as_integer()));
      matches_.assign(found.begin(), found.end());
    }
  } else {
    // The general driver; its key table is built once, on first need.
    if (!table_) table_ = ORV_TRY(JoinKeyTable::build(right_, std::nullopt, spec, poll_));
    const JoinCandidates found = ORV_TRY(table_->candidates(left, spec, right_, std::nullopt, poll_));
    ORV_CHECK(confirm_join_candidates(left, found.positions, right_, in, scope_, scratch_, poll_, matches_));
  }
  if (matches_.empty()) {
    if (in.kind == JoinType::Left || in.kind == JoinType::FullOuter) return emit(left, nullptr, out);
    return {};
  }
  for (std::size_t r : matches_) {
    if (!matched_.empty()) matched_[r] = 1;
  }
  // The sink feeds the next join's probe, never this one: `matches_` stays.
  // One poll step per row passed on: one left row can meet every right row.
  for (std::size_t r : matches_) {
    ORV_CHECK(poll_.step());
    ORV_CHECK(emit(left, &right_[r], out));
  }
  return {};
}

// True when the lookup compares no values through eval_equals or the ON expression, either of
// which can return an error. Cancellation and the sink can still make probe() fail.
bool JoinProbe::probes_without_error(std::span<const Value> left) const {
  if (int_index_ == nullptr) return false;
  const Value& k = left[input_->keys->pairs[0].probe_column];
  return k.is_null() || k.is(TypeTag::Integer);
}

// The marks are final only after the last left row. For a Left join matched_ is empty, so just the
// cancellation check remains.
Result<void, SqlError> JoinProbe::finish(JoinedRowSink& out) {
  for (std::size_t r = 0; r < matched_.size(); ++r) {
    ORV_CHECK(poll_.step());
    if (!matched_[r]) ORV_CHECK(emit({}, &right_[r], out));
  }
  return poll_.check();
}

}  // namespace orvanta::sql::select
