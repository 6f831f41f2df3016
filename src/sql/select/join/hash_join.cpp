#include "sql/select/join/hash_join.h"

#include <algorithm>

#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/plan/access_path.h"
#include "sql/select/join/join_probe.h"
#include "sql/select/post_scan_pipeline.h"

namespace orvanta::sql::select {

namespace {

using frontend::JoinType;

// The pair an equality conjunct gives, when its operands resolve to a column
// on each side (right positions below `right_end`).
std::optional<std::pair<JoinKeyPair, Collation>> equality_pair(const Expr& conjunct, const ColumnMap& scope,
                                                               std::size_t left_width, std::size_t right_end) {
  const auto* eq = conjunct.as<Expr::BinaryOp>();
  if (eq == nullptr || eq->op != frontend::BinaryOperator::Eq) return std::nullopt;
  const std::optional<std::size_t> l = eval::direct_column(*eq->left, scope);
  const std::optional<std::size_t> r = eval::direct_column(*eq->right, scope);
  if (!l || !r) return std::nullopt;
  const bool l_left = *l < left_width;
  const bool r_left = *r < left_width;
  if (l_left == r_left) return std::nullopt;
  const std::size_t left_pos = l_left ? *l : *r;
  const std::size_t right_pos = l_left ? *r : *l;
  if (right_pos >= right_end) return std::nullopt;
  const Collation collation =
      eval::comparison_collation(*eq->left, *eq->right, scope).value_or(Collation::Binary);
  return std::pair{JoinKeyPair{left_pos, right_pos - left_width, l_left}, collation};
}

// Builds the output rows of one join: the left values, then the right ones;
// a missing side gives NULLs.
class RowBuilder {
 public:
  explicit RowBuilder(const JoinInput& in)
      : left_width_(in.left_width),
        right_width_(in.right_width),
        capacity_(std::max(in.row_capacity, in.left_width + in.right_width)) {}

  Row copy(const Row& left, const Row* right) const {
    Row out;
    out.reserve(capacity_);
    out.insert(out.end(), left.begin(), left.end());
    return take(std::move(out), right);
  }

  // The same, taking over the left row.
  Row take(Row&& left, const Row* right) const {
    Row out = std::move(left);
    if (out.capacity() < left_width_ + right_width_) out.reserve(capacity_);
    if (right != nullptr) {
      out.insert(out.end(), right->begin(), right->end());
    } else {
      out.resize(left_width_ + right_width_);
    }
    return out;
  }

  Row right_only(const Row& right) const {
    Row out;
    out.reserve(capacity_);
    out.resize(left_width_);
    out.insert(out.end(), right.begin(), right.end());
    return out;
  }

 private:
  std::size_t left_width_;
  std::size_t right_width_;
  std::size_t capacity_;
};

bool keeps_left(JoinType k) { return k == JoinType::Left || k == JoinType::FullOuter; }
bool keeps_right(JoinType k) { return k == JoinType::Right || k == JoinType::FullOuter; }

// Appends left row `l` joined with each of its `n` (at least one) matches,
// `right_at(0)` .. `right_at(n - 1)`; the last takes `l` over. One poll step
// per row made: a left row can meet every right row, so a poll per left row
// alone would leave the token unread while millions of rows are made.
template <class RightAt>
Result<void, SqlError> emit_joined(std::vector<Row>& out, Row& l, std::size_t n, RightAt right_at,
                                   const RowBuilder& build, StepPoll& poll) {
  for (std::size_t i = 0; i + 1 < n; ++i) {
    ORV_CHECK(poll.step());
    out.push_back(build.copy(l, &right_at(i)));
  }
  ORV_CHECK(poll.step());
  out.push_back(build.take(std::move(l), &right_at(n - 1)));
  return {};
}

// The unmatched right rows of RIGHT and FULL joins, appended in right order.
Result<void, SqlError> emit_unmatched_right(std::vector<Row>& out, std::span<const Row> right,
                                            const std::vector<std::uint8_t>& matched, const RowBuilder& build,
                                            StepPoll& poll) {
  for (std::size_t r = 0; r < right.size(); ++r) {
    ORV_CHECK(poll.step());
    if (!matched[r]) out.push_back(build.right_only(right[r]));
  }
  return {};
}

// The general driver over a key table built on the right rows.
Result<std::vector<Row>, SqlError> join_driver(std::vector<Row> left, std::span<const Row> right,
                                               const JoinInput& in, JoinKeyTable& table, StepPoll& poll) {
  const JoinKeySpec& spec = *in.keys;
  const RowBuilder build(in);
  std::vector<std::uint8_t> matched(keeps_right(in.kind) ? right.size() : 0);
  std::vector<Row> out;
  out.reserve(left.size());
  eval::EvalScope scope = make_eval_scope(in.context, in.scope);
  std::vector<std::size_t> matches;
  Row scratch;
  for (Row& l : left) {
    ORV_CHECK(poll.step());
    const JoinCandidates found = ORV_TRY(table.candidates(l, spec, right, std::nullopt, poll));
    matches.clear();
    ORV_CHECK(confirm_join_candidates(l, found.positions, right, in, scope, scratch, poll, matches));
    for (std::size_t r : matches) {
      if (!matched.empty()) matched[r] = 1;
    }
    if (matches.empty()) {
      if (keeps_left(in.kind)) out.push_back(build.take(std::move(l), nullptr));
      continue;
    }
    ORV_CHECK(emit_joined(out, l, matches.size(), [&](std::size_t i) -> const Row& { return right[matches[i]]; },
                          build, poll));
  }
  if (!matched.empty()) ORV_CHECK(emit_unmatched_right(out, right, matched, build, poll));
  ORV_CHECK(poll.check());
  return out;
}

// Sorts (key, right position) entries by key, then position, in runs of 1024
// merged in passes of doubling width, testing the cancel flag after each run
// and each merge so that a long sort stops soon after it is cancelled.
Result<void, SqlError> sort_int_keys(std::vector<KeyIndex::Entry>& keys, StepPoll& poll) {
  const auto before = [](const KeyIndex::Entry& a, const KeyIndex::Entry& b) {
    const auto ka = static_cast<std::int64_t>(a.hash);
    const auto kb = static_cast<std::int64_t>(b.hash);
    return ka != kb ? ka < kb : a.position < b.position;
  };
  constexpr std::size_t kRun = 1024;
  const auto at = [&](std::size_t i) { return keys.begin() + static_cast<std::ptrdiff_t>(std::min(i, keys.size())); };
  for (std::size_t start = 0; start < keys.size(); start += kRun) {
    std::sort(at(start), at(start + kRun), before);
    ORV_CHECK(poll.check());
  }
  for (std::size_t width = kRun; width < keys.size(); width *= 2) {
    for (std::size_t start = 0; start + width < keys.size(); start += 2 * width) {
      std::inplace_merge(at(start), at(start + width), at(start + 2 * width), before);
      ORV_CHECK(poll.check());
    }
  }
  return {};
}

// The (key, right position) entries of the INTEGER keys in right column
// `rc`, NULL keys left out; none when a key is of another type. `ascending`
// tells whether the entries came in key order.
Result<std::optional<std::vector<KeyIndex::Entry>>, SqlError> int_key_entries(std::span<const Row> right,
                                                                             std::size_t rc, bool& ascending,
                                                                             StepPoll& poll) {
  std::vector<KeyIndex::Entry> keys;
  keys.reserve(right.size());
  ascending = true;
  for (std::size_t r = 0; r < right.size(); ++r) {
    ORV_CHECK(poll.step());
    const Value& v = right[r][rc];
    if (v.is_null()) {
      ascending = false;
      continue;
    }
    if (!v.is(TypeTag::Integer)) return std::optional<std::vector<KeyIndex::Entry>>();
    const auto k = static_cast<std::uint64_t>(v.as_integer());
    if (!keys.empty() && static_cast<std::int64_t>(keys.back().hash) > v.as_integer()) ascending = false;
    keys.push_back({k, r});
  }
  return std::optional<std::vector<KeyIndex::Entry>>(std::move(keys));
}

// Probes `index` with every left row's key (NULL or INTEGER).
Result<std::vector<Row>, SqlError> probe_int_index(std::vector<Row>& left, std::span<const Row> right,
                                                   const JoinInput& in, const KeyIndex& index, StepPoll& poll) {
  const std::size_t lc = in.keys->pairs.front().probe_column;
  const RowBuilder build(in);
  std::vector<Row> out;
  out.reserve(left.size());
  std::vector<std::uint8_t> matched(keeps_right(in.kind) ? right.size() : 0);
  for (Row& l : left) {
    ORV_CHECK(poll.step());
    std::span<const std::size_t> found;
    if (!l[lc].is_null()) found = index.find(static_cast<std::uint64_t>(l[lc].as_integer()));
    if (found.empty()) {
      if (keeps_left(in.kind)) out.push_back(build.take(std::move(l), nullptr));
      continue;
    }
    for (std::size_t r : found) {
      if (!matched.empty()) matched[r] = 1;
    }
    ORV_CHECK(emit_joined(out, l, found.size(), [&](std::size_t i) -> const Row& { return right[found[i]]; }, build,
                          poll));
  }
  if (!matched.empty()) ORV_CHECK(emit_unmatched_right(out, right, matched, build, poll));
  ORV_CHECK(poll.check());
  return out;
}

// Whether every left row's key in column `lc` is NULL or INTEGER.
Result<bool, SqlError> left_keys_integer(std::span<const Row> left, std::size_t lc, StepPoll& poll) {
  for (const Row& l : left) {
    ORV_CHECK(poll.step());
    const Value& v = l[lc];
    if (!v.is_null() && !v.is(TypeTag::Integer)) return false;
  }
  return true;
}

// The integer-keyed join of one INTEGER key pair; none (the left rows left
// untouched) when a right key is neither NULL nor INTEGER.
Result<std::optional<std::vector<Row>>, SqlError> int_key_join(std::vector<Row>& left, std::span<const Row> right,
                                                               const JoinInput& in, StepPoll& poll) {
  const JoinKeyPair& pair = in.keys->pairs.front();
  const std::size_t lc = pair.probe_column;
  bool ascending = true;
  auto entries = ORV_TRY(int_key_entries(right, pair.build_column, ascending, poll));
  if (!entries) return std::optional<std::vector<Row>>();
  std::vector<KeyIndex::Entry>& keys = *entries;

  // Ordered merge: the left keys ascend strictly (checked, not assumed).
  bool ordered = (in.kind == JoinType::Inner || in.kind == JoinType::Cross) && in.left_key_order == lc;
  for (std::size_t i = 1; ordered && i < left.size(); ++i) {
    const Value& a = left[i - 1][lc];
    const Value& b = left[i][lc];
    ordered = !a.is_null() && !b.is_null() && a.as_integer() < b.as_integer();
  }
  if (ordered) {
    if (!ascending) ORV_CHECK(sort_int_keys(keys, poll));
    const RowBuilder build(in);
    std::vector<Row> out;
    out.reserve(left.size());
    std::size_t cursor = 0;
    for (Row& l : left) {
      ORV_CHECK(poll.step());
      if (l[lc].is_null()) continue;
      const std::int64_t k = l[lc].as_integer();
      while (cursor < keys.size() && static_cast<std::int64_t>(keys[cursor].hash) < k) ++cursor;
      std::size_t end = cursor;
      while (end < keys.size() && static_cast<std::int64_t>(keys[end].hash) == k) ++end;
      if (end == cursor) continue;
      ORV_CHECK(emit_joined(
          out, l, end - cursor, [&](std::size_t i) -> const Row& { return right[keys[cursor + i].position]; }, build,
          poll));
      cursor = end;
    }
    ORV_CHECK(poll.check());
    return std::optional<std::vector<Row>>(std::move(out));
  }

  KeyIndex index;
  index.build(keys);
  return std::optional<std::vector<Row>>(ORV_TRY(probe_int_index(left, right, in, index, poll)));
}

}  // namespace

JoinKeySpec extract_join_key_pairs(const Expr* on, const ColumnMap& scope, std::size_t left_width) {
  JoinKeySpec spec;
  if (on == nullptr) {
    spec.keys_only = true;
    return spec;
  }
  const std::vector<const Expr*> conjuncts = plan::split_conjuncts(*on);
  for (const Expr* c : conjuncts) {
    if (auto pair = equality_pair(*c, scope, left_width, scope.size())) {
      spec.pairs.push_back(pair->first);
      spec.collations.push_back(pair->second);
    }
  }
  spec.keys_only = spec.pairs.size() == conjuncts.size();
  return spec;
}

void add_where_key_pairs(JoinKeySpec& spec, const Expr& where, const ColumnMap& scope, std::size_t left_width,
                         std::size_t right_width) {
  for (const Expr* c : plan::split_conjuncts(where)) {
    if (auto pair = equality_pair(*c, scope, left_width, left_width + right_width)) {
      spec.pairs.push_back(pair->first);
      spec.collations.push_back(pair->second);
    }
  }
}

Result<std::vector<Row>, SqlError> hash_join(std::vector<Row> left, std::span<const Row> right,
                                             const JoinInput& input) {
  StepPoll poll(input.context.cancel);
  ORV_CHECK(poll.check());
  const JoinKeySpec& spec = *input.keys;
  const JoinInput& in = input;
  if (spec.keys_only && spec.pairs.size() == 1) {
    if (ORV_TRY(left_keys_integer(left, spec.pairs[0].probe_column, poll))) {
      if (auto rows = ORV_TRY(int_key_join(left, right, in, poll))) return std::move(*rows);
    }
  }
  JoinKeyTable table = ORV_TRY(JoinKeyTable::build(right, std::nullopt, spec, poll));
  return join_driver(std::move(left), right, in, table, poll);
}

Result<std::optional<KeyIndex>, SqlError> build_int_key_index(std::span<const Row> right, std::size_t column,
                                                             StepPoll& poll) {
  bool ascending = true;
  auto entries = ORV_TRY(int_key_entries(right, column, ascending, poll));
  if (!entries) return std::optional<KeyIndex>();
  KeyIndex index;
  index.build(*entries);
  return std::optional<KeyIndex>(std::move(index));
}

Result<std::optional<std::vector<Row>>, SqlError> probe_int_key_map(std::vector<Row>& left,
                                                                    std::span<const Row> right,
                                                                    const JoinInput& input, const KeyIndex& index,
                                                                    StepPoll& poll) {
  const JoinKeySpec& spec = *input.keys;
  if (!spec.keys_only || spec.pairs.size() != 1) return std::optional<std::vector<Row>>();
  if (!ORV_TRY(left_keys_integer(left, spec.pairs[0].probe_column, poll))) return std::optional<std::vector<Row>>();
  return std::optional<std::vector<Row>>(ORV_TRY(probe_int_index(left, right, input, index, poll)));
}

}  // namespace orvanta::sql::select
