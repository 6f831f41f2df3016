// Window groups: key signatures, key evaluation, the window sort, partitions
// and peer groups.
#include "sql/select/window/window_partition.h"

#include <string>
#include <unordered_map>

#include "common/internal_error.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/select_context.h"
#include "sql/select/window/window_sort.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql::select {

namespace {

// Sorts input row indexes by window keys, cuts them into partitions and finds peer groups, without
// moving the rows themselves. group_window_calls lets calls with the same plain-column keys share
// a group; prepare_window_group builds the group's data on first use and returns the stored data
// afterwards, until release_window_group drops it at the group's last call. Keys below
// first_order_key are partition keys, which cut_partitions compares, and the rest are order keys,
// which order_keys_equal compares.
std::optional<Collation> key_collation(const Expr& e, const ColumnMap& columns) {
  const std::optional<Collation> c = eval::expr_collation(e, columns);
  // The result always holds a value, which key_signature relies on when it dereferences it.
  if (!c || *c == kNoCollation) return Collation::Binary;
  return c;
}

// The keys of one call as value-layer ORDER BY items: PARTITION BY keys
// ascending with NULLs first, then the window ORDER BY items.
std::vector<sql::OrderByItem> key_directions(const frontend::WindowSpec& spec) {
  // Must agree with the false and true that for_each_key passes for partition keys, since the
  // signature is built from those.
  std::vector<sql::OrderByItem> items(spec.partition_by.size(), sql::OrderByItem{false, NullsOrder::First});
  const std::vector<sql::OrderByItem> order = sort_directions(spec.order_by);
  items.insert(items.end(), order.begin(), order.end());
  return items;
}

// Visits partition keys first, then order keys. Key values, collations and the items of
// key_directions are matched by position, so all of them have to follow this order.
template <class F>
void for_each_key(const frontend::WindowSpec& spec, F&& f) {
  for (const Expr& e : spec.partition_by) f(e, false, true);
  for (const frontend::OrderByItem& item : spec.order_by) f(item.expr, item.descending, effective_nulls_first(item));
}

// The signature of a call whose keys are all plain columns; none otherwise.
std::optional<std::string> key_signature(const frontend::WindowSpec& spec, const ColumnMap& columns) {
  std::string signature = std::to_string(spec.partition_by.size()) + ";";
  bool plain = true;
  for_each_key(spec, [&](const Expr& e, bool descending, bool nulls_first) {
    // The visit cannot be broken off, so after the first computed key the remaining keys are
    // passed over without a lookup.
    const std::optional<std::size_t> column = plain ? expr_plain_column(e, columns) : std::nullopt;
    if (!column) {
      plain = false;
      return;
    }
    const std::optional<Collation> collation = key_collation(e, columns);
    // Partitioning by column 2 and ordering by column 0 descending with NULLs last gives
    // "1;2,C,af;0,C,dl;", where C is the collation's number. The leading count keeps PARTITION BY
    // a, b apart from PARTITION BY a ORDER BY b.
    signature += std::to_string(*column) + "," + std::to_string(static_cast<int>(*collation)) + "," +
                 (descending ? "d" : "a") + (nulls_first ? "f" : "l") + ";";
  });
  if (!plain) return std::nullopt;
  return signature;
}

bool keys_equal(const Value& a, const Value& b, std::optional<Collation> collation) {
  return compare_values_collated(a, b, collation) == 0;
}

// Cuts the sorted permutation where a PARTITION BY key changes.
Result<std::vector<PartitionRange>, SqlError> cut_partitions(const PreparedWindowGroup& g, const CancelFlag* cancel) {
  const std::size_t n = g.permutation.size();
  std::vector<PartitionRange> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    ORV_CHECK(poll_cancel(cancel, i));
    // Comparing neighbours is enough because the sort has placed rows with equal partition keys
    // together.
    const std::size_t a = g.permutation[i - 1], b = g.permutation[i];
    for (std::size_t k = 0; k < g.first_order_key; ++k) {
      if (!keys_equal(g.keys.at(a, k), g.keys.at(b, k), g.collations[k])) {
        out.emplace_back(start, i);
        start = i;
        break;
      }
    }
  }
  // Closes the last partition. Keys A, A, B give (0, 2) and (2, 3); without partition keys one
  // range covers everything, and for no rows it is (0, 0).
  out.emplace_back(start, n);
  return out;
}

}  // namespace

SqlError window_size_overflow_error() { return invalid_value("window temporary size overflow"); }

Result<ValueMatrix, SqlError> ValueMatrix::nulls(std::size_t rows, std::size_t width) {
  std::size_t size = 0;
  // Checked before the resize: a wrapped product would allocate too few values for the spans that
  // row() cuts.
  if (__builtin_mul_overflow(rows, width, &size) || size > std::vector<Value>().max_size()) {
    return std::unexpected(window_size_overflow_error());
  }
  ValueMatrix m;
  m.rows_ = rows;
  m.width_ = width;
  m.values_.resize(size);
  return m;
}

std::span<const Value> ValueMatrix::row(std::size_t r) const {
  if (r >= rows_) unreachable("window row index out of bounds");
  return std::span<const Value>(values_).subspan(r * width_, width_);
}

std::span<Value> ValueMatrix::row(std::size_t r) {
  if (r >= rows_) unreachable("window row index out of bounds");
  return std::span<Value>(values_).subspan(r * width_, width_);
}

Result<RowValues, SqlError> RowValues::evaluate(std::span<const Expr* const> exprs, std::span<const Row> rows,
                                                const ColumnMap& columns, const SelectContext& context) {
  RowValues out;
  // The rows are referenced, not copied, so they must outlive the result; at() returns references
  // into them for columns read in place.
  out.rows_ = rows;
  const std::size_t width = rows.empty() ? 0 : rows[0].size();
  for (const Expr* e : exprs) {
    std::optional<std::size_t> p;
    if (const auto* c = e->as<Expr::Column>()) {
      // A plain column within the row's width is read in place; anything else falls through to
      // evaluation.
      if (const auto r = columns.resolve(c->name); r && *r < width) p = *r;
    }
    out.in_place_.push_back(p);
    // Slots number only the evaluated expressions. For a, a + 1, b * 2 with a read in place, the
    // slots are 0, 0, 1 and the matrix is two wide; the first 0 is never read.
    out.slot_.push_back(p ? 0 : out.slot_count_++);
  }
  out.evaluated_ = ORV_TRY(ValueMatrix::nulls(rows.size(), out.slot_count_));
  if (out.slot_count_ == 0) return out;
  eval::EvalScope scope = make_eval_scope(context, &columns);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ORV_CHECK(poll_cancel(context.cancel, r));
    if (rows[r].size() != width) unreachable("window input rows of different widths");
    scope.row = rows[r];
    const std::span<Value> values = out.evaluated_.row(r);
    for (std::size_t j = 0; j < exprs.size(); ++j) {
      if (out.in_place_[j]) continue;
      values[out.slot_[j]] = ORV_TRY(eval::eval_expr_in_context(*exprs[j], eval::EvalEnv{scope, context.resolver}));
    }
  }
  return out;
}

const Value& RowValues::at(std::size_t r, std::size_t j) const {
  if (r >= rows_.size() || j >= in_place_.size()) unreachable("window row index out of bounds");
  if (in_place_[j]) return rows_[r][*in_place_[j]];
  return evaluated_.row(r)[slot_[j]];
}

std::optional<std::size_t> expr_plain_column(const Expr& expr, const ColumnMap& columns) {
  // COLLATE is looked through because the position alone is wanted here; key_signature records the
  // collation separately.
  if (const auto* c = expr.as<Expr::Collate>()) return expr_plain_column(*c->expr, columns);
  if (const auto* c = expr.as<Expr::Column>()) {
    const auto p = columns.resolve(c->name);
    if (!p) return std::nullopt;
    return *p;
  }
  if (const auto* r = expr.as<Expr::InputRef>()) return r->index;
  return std::nullopt;
}

Result<WindowGrouping, SqlError> group_window_calls(std::span<const frontend::WindowSpec* const> calls,
                                                    const ColumnMap& columns, const CancelFlag* cancel) {
  WindowGrouping out;
  std::unordered_map<std::string, std::size_t> by_signature;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    ORV_CHECK(poll_cancel(cancel, k));
    const std::optional<std::string> signature = key_signature(*calls[k], columns);
    std::size_t group = out.groups.size();
    if (signature) {
      // The proposed index is the next free one, so a group is appended only when the signature is
      // new; otherwise the earlier group's index is used.
      const auto [at, added] = by_signature.emplace(*signature, group);
      group = at->second;
      if (added) out.groups.emplace_back();
    } else {
      out.groups.emplace_back();
    }
    out.group_of_call.push_back(group);
    // Calls are visited in ascending order, so the last write leaves the highest call index of the
    // group.
    out.groups[group].last_call = k;
  }
  return out;
}

Result<const PreparedWindowGroup*, SqlError> prepare_window_group(WindowGrouping& grouping, std::size_t call,
                                                                  const frontend::WindowSpec& spec,
                                                                  std::span<const Row> rows,
                                                                  const ColumnMap& columns,
                                                                  const SelectContext& context) {
  ORV_CHECK(check_cancel(context.cancel));
  WindowGroup& group = grouping.groups.at(grouping.group_of_call.at(call));
  // The later call's spec is not read, since sharing a group means its signature is equal. The
  // pointer stays good only until the data is released.
  if (group.data) return &*group.data;

  PreparedWindowGroup g;
  const std::size_t n = rows.size();
  std::vector<const Expr*> key_exprs;
  for_each_key(spec, [&](const Expr& e, bool, bool) {
    key_exprs.push_back(&e);
    g.collations.push_back(key_collation(e, columns));
  });
  g.first_order_key = spec.partition_by.size();
  g.keys = ORV_TRY(RowValues::evaluate(key_exprs, rows, columns, context));

  g.permutation.resize(n);
  // Starts from input order, which is also the final order when there are no keys to sort by.
  for (std::size_t i = 0; i < n; ++i) g.permutation[i] = i;
  if (n > 1 && !key_exprs.empty()) {
    auto cut = ORV_TRY(sort_window_rows(g.permutation, g.keys, key_directions(spec), g.collations,
                                        g.first_order_key, context.cancel));
    if (cut) g.partitions = std::move(*cut);
  }
  // Also taken when the sort was skipped or returned no ranges. cut_partitions gives at least one
  // range, so an empty list can only mean not yet cut.
  if (g.partitions.empty()) g.partitions = ORV_TRY(cut_partitions(g, context.cancel));
  // Stored only after every step has succeeded, so an error leaves the group unprepared rather
  // than half built.
  group.data = std::move(g);
  return &*group.data;
}

void release_window_group(WindowGrouping& grouping, std::size_t call) {
  WindowGroup& group = grouping.groups.at(grouping.group_of_call.at(call));
  // Calls have to be run in index order: releasing the last one while an earlier call still needs
  // the data would force a new sort.
  if (group.last_call == call) group.data.reset();
}

bool order_keys_equal(const PreparedWindowGroup& group, std::size_t a, std::size_t b) {
  // Without order keys the loop does not run and any two rows count as equal.
  for (std::size_t k = group.first_order_key; k < group.keys.width(); ++k) {
    if (!keys_equal(group.keys.at(a, k), group.keys.at(b, k), group.collations[k])) return false;
  }
  return true;
}

Result<std::vector<PeerRange>, SqlError> peer_ranges(std::span<const std::size_t> rows,
                                                     const PreparedWindowGroup& group, const CancelFlag* cancel) {
  const std::size_t m = rows.size();
  std::vector<PeerRange> out(m, PeerRange{0, m == 0 ? 0 : m - 1});
  // The initial fill already makes the whole partition one peer group, which is right when there
  // are no order keys.
  if (group.keys.width() == group.first_order_key || m == 0) return out;
  std::size_t first = 0;
  for (std::size_t e = 1; e < m; ++e) {
    ORV_CHECK(poll_cancel(cancel, e));
    if (order_keys_equal(group, rows[e - 1], rows[e])) continue;
    // Positions are written only once the group's end is known. Keys 5, 5, 7 give (0, 1), (0, 1),
    // (2, 2).
    for (std::size_t i = first; i < e; ++i) out[i] = {first, e - 1};
    first = e;
  }
  // No key change follows the last group, so the loop above leaves it to be written here.
  for (std::size_t i = first; i < m; ++i) out[i] = {first, m - 1};
  ORV_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace orvanta::sql::select
