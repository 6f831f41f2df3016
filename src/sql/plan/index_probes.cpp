/*
 * Turns a WHERE conjunct that limits one column to a set of values into the encoded keys to probe
 * in an index. The work has two steps: probe_listing recognises the conjunct's shape and collects
 * its column and values, then probe_keys encodes those values for one key column and collation.
 * Either step answers none rather than a partial list, since a missing value would mean rows the
 * probes never reach. The on/off switch is separate: neither step reads it, so a caller has to ask
 * index_roads_enabled itself.
 */
#include "sql/plan/index_probes.h"

#include <algorithm>
#include <atomic>

#include "sql/plan/access_path.h"
#include "sql/plan/in_list_keys.h"
#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

namespace {

std::atomic<bool> g_index_roads{true};

bool probe_constant_form(const Expr& e) { return e.is<Expr::Literal>() || e.is<Expr::Parameter>(); }

// `column = literal or parameter` in either order: the column's position and
// the value; none for another shape.
std::optional<std::pair<std::size_t, Value>> column_equality(const Expr& e, const TableSchema& table) {
  const auto* b = e.as<Expr::BinaryOp>();
  if (b == nullptr || b->op != BinaryOperator::Eq) return std::nullopt;
  const Expr* column = b->left.get();
  const Expr* constant = b->right.get();
  // For `5 = a` the swap makes `a` the column; `a = b` is not swapped and fails the constant test
  // below, and `5 = 5` yields no column name.
  if (!column_ref_name(*column)) std::swap(column, constant);
  const std::optional<std::string_view> name = column_ref_name(*column);
  if (!name || !probe_constant_form(*constant)) return std::nullopt;
  const std::optional<std::size_t> position = find_column(table, *name);
  std::optional<Value> value = constant_value(*constant);
  if (!position || !value) return std::nullopt;
  return std::make_pair(*position, std::move(*value));
}

// An OR tree of equalities on one column, walked with an explicit stack (a
// statement may OR a thousand of them).
std::optional<ProbeListing> or_listing(const Expr& conjunct, const TableSchema& table) {
  const auto* top = conjunct.as<Expr::BinaryOp>();
  // A lone `a = 5` stops here: only a tree with OR at its top counts as a listing.
  if (top == nullptr || top->op != BinaryOperator::Or) return std::nullopt;
  ProbeListing out;
  bool first = true;
  std::vector<const Expr*> stack{&conjunct};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* b = e->as<Expr::BinaryOp>(); b != nullptr && b->op == BinaryOperator::Or) {
      // Right goes on first so that left is popped first: `a = 3 OR a = 1 OR a = 3` gives 3, 1, 3
      // in written order, duplicates included.
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    auto eq = column_equality(*e, table);
    // One term of another shape or on another column voids the whole tree, because that term can
    // keep rows that no listed value reaches.
    if (!eq || (!first && eq->first != out.column)) return std::nullopt;
    out.column = eq->first;
    first = false;
    // A NULL term still fixes the column, so `a = NULL OR a = 1` lists just 1, and a tree of NULLs
    // gives an empty listing, not none.
    if (!eq->second.is_null()) out.values.push_back(std::move(eq->second));
  }
  return out;
}

std::optional<ProbeListing> set_listing(const Expr::InSet& set, const TableSchema& table) {
  if (set.negated) return std::nullopt;
  const std::optional<std::string_view> name = column_ref_name(*set.expr);
  const std::optional<std::size_t> position = name ? find_column(table, *name) : std::nullopt;
  if (!position) return std::nullopt;
  ProbeListing out{*position, {}, set.collation};
  out.values.reserve(set.values.size());
  for (const Value& v : set.values) out.values.push_back(v);
  return out;
}

}  // namespace

std::optional<ProbeListing> probe_listing(const Expr& conjunct, const TableSchema& table) {
  std::optional<ProbeListing> out;
  if (const auto* set = conjunct.as<Expr::InSet>()) {
    out = set_listing(*set, table);
  } else if (conjunct.is<Expr::BinaryOp>()) {
    out = or_listing(conjunct, table);
  } else if (std::optional<ColumnListing> listed = column_listing(conjunct, table); listed && listed->constant) {
    // Reached only with `constant` true; otherwise collection stopped early and the values may be
    // incomplete.
    out = ProbeListing{listed->column, std::move(listed->values), std::nullopt};
  }
  // Borrowed from the statement's expression tree, which must outlive the listing.
  if (out) out->conjunct = &conjunct;
  return out;
}

std::optional<std::vector<KeyBuffer>> probe_keys(const ProbeListing& listing, const TableColumn& column,
                                                 Collation key_collation) {
  // A set compares TEXT under its own collation when the column names none:
  // the probes reach every member only when the key folds at least as much.
  if (listing.collation && *listing.collation != Collation::Binary && *listing.collation != key_collation) {
    return std::nullopt;
  }
  if (key_collation == Collation::IntervalLength) return std::nullopt;
  std::vector<KeyBuffer> keys;
  keys.reserve(listing.values.size());
  for (const Value& v : listing.values) {
    const std::optional<KeyBound> bound = bound_literal(column.data_type, BinaryOperator::Eq, v);
    if (!bound || bound->op != BinaryOperator::Eq) return std::nullopt;
    KeyBuffer encoded;
    // Normalising before encoding gives values that the key's collation treats as equal the same
    // bytes, so the unique step below merges them.
    if (!encode_key_value(bound->value.normalize_for_collation(key_collation), encoded)) return std::nullopt;
    keys.push_back(std::move(encoded));
  }
  // std::unique drops only adjacent repeats, so the keys must be sorted first: 3, 1, 3 becomes 1,
  // 3, and no entry is probed twice.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void set_index_roads_enabled(bool on) noexcept { g_index_roads.store(on, std::memory_order_relaxed); }
bool index_roads_enabled() noexcept { return g_index_roads.load(std::memory_order_relaxed); }

}  // namespace orvanta::sql::plan
