// JoinProbe: one join of hash_join (hash_join.h) applied to the left rows one
// at a time, so that a chain of joins can run as the first FROM item streams
// instead of over collected left rows.
//
// Layer: sql/select. For the same left rows in the same order, the rows
// passed on are hash_join's output in its order (each left row's matches in
// ascending right order, an unmatched LEFT/FULL row padded with NULLs; the
// unmatched right rows of RIGHT/FULL come from finish()), and the first error
// is the one hash_join reports: candidates are confirmed exactly as its
// general driver confirms them (eval_equals per key pair, or the whole ON
// condition). One INTEGER key pair over INTEGER right keys probes an integer
// index; a left key of another type goes to the general key table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/select/join/hash_join.h"
#include "sql/select/join/join_key_table.h"
#include "sql/value/sql_error.h"
#include "sql/value/step_poll.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// hash_join's confirmation of one left row's candidates (ascending right
// positions): every key pair equal under eval_equals, or the whole ON
// condition holding over the widened row built in `scratch` (`scope`, made
// by make_eval_scope for the join's context and scope, evaluates it); the
// matches are appended to `matches` in candidate order.
Result<void, SqlError> confirm_join_candidates(std::span<const Value> left, std::span<const std::size_t> candidates,
                                             std::span<const Row> right, const JoinInput& in, eval::EvalScope& scope,
                                             Row& scratch, StepPoll& poll, std::vector<std::size_t>& matches);

// Where a probe passes its joined rows; the row may be taken apart.
class JoinedRowSink {
 public:
  virtual ~JoinedRowSink() = default;
  virtual Result<void, SqlError> joined(Row& row) = 0;
};

class JoinProbe {
 public:
  // `right` and `input` (its keys, scope and ON condition) must outlive the
  // probe, and so must `int_index` when given: build_int_key_index over
  // `right` on the one key pair's column, kept by the caller. Fails only on
  // cancellation.
  static Result<JoinProbe, SqlError> build(std::span<const Row> right, const JoinInput& input,
                                           const KeyIndex* int_index = nullptr);

  // The joined rows of one left row (left width), in order.
  Result<void, SqlError> probe(std::span<const Value> left, JoinedRowSink& out);
  // Whether probe() of `left` can fail only by cancellation: its key goes
  // to the integer index.
  bool probes_without_error(std::span<const Value> left) const;
  // After the last left row: RIGHT and FULL joins' unmatched right rows.
  Result<void, SqlError> finish(JoinedRowSink& out);

 private:
  JoinProbe(std::span<const Row> right, const JoinInput& input);
  Result<void, SqlError> emit(std::span<const Value> left, const Row* right, JoinedRowSink& out);

  std::span<const Row> right_;
  const JoinInput* input_ = nullptr;
  StepPoll poll_;
  // One INTEGER key pair, every right key INTEGER: the caller's index, or
  // `own_index_` (held apart so that moving the probe keeps the pointer).
  const KeyIndex* int_index_ = nullptr;
  std::unique_ptr<KeyIndex> own_index_;
  std::optional<JoinKeyTable> table_;    // built up front, or on the first left key of another type
  std::vector<std::uint8_t> matched_;    // per right row, RIGHT and FULL only
  std::vector<std::size_t> matches_;
  eval::EvalScope scope_;  // evaluates the ON condition over `scratch_`
  Row scratch_;            // a left row widened for the ON condition
  Row joined_;
};

}  // namespace orvanta::sql::select
