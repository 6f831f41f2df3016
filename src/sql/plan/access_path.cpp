// The access-path planner: the rules in order, each falling through to the
// next when its shape does not fit.
#include "sql/plan/access_path.h"

#include <fmt/core.h>

#include <algorithm>
#include <tuple>

#include "common/identifier.h"
#include "sql/rows/column_map.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/tree_debug.h"
#include "sql/plan/comparison_ops.h"
#include "sql/plan/index_probes.h"
#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

// Whether keys hold this column's values normalised for its collation, so that different values
// may share one key. The primary-key lookup and range rules pass over such columns, and an index
// listing on one is not marked as decided.
bool is_normalised(const TableColumn& c) {
  if (c.data_type.tag() == TypeTag::Text) return c.collation != Collation::Binary;
  if (c.data_type.tag() == TypeTag::Interval) return c.collation == Collation::IntervalLength;
  return false;
}

namespace {

using Op = BinaryOperator;

void encode_or_drop(const Value& v, KeyBuffer& out) {
  // Values reaching a key path are coerced scalars; an unencodable one (an
  // array nested too deep) cannot occur for them.
  (void)encode_key_value(v, out);
}

// Order of encoded keys, where a key that is a prefix of another comes first. The primary-key
// range uses it to keep the greatest lower bound as its start.
bool bytes_less(const KeyBuffer& a, const KeyBuffer& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Bounds are coerced to the key column's type, so equal tags and an equal
// order position are SQL equality here.
bool value_sql_eq(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null() || a.tag() != b.tag()) return false;
  return Value::cmp(a, b) == 0;
}

// Compares position by position, so the same bounds in another order are unequal. A NULL bound
// equals nothing, not even another NULL.
bool bounds_equal(const std::vector<KeyBound>& a, const std::vector<KeyBound>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].op != b[i].op || !value_sql_eq(a[i].value, b[i].value)) return false;
  }
  return true;
}

// An operator over constants where a key bound goes (id <= $1 + 9, g = 10 / 0):
// its value bounds keys like a literal's, but evaluating it may fail. A sign
// on a number is a literal written with its sign.
bool is_operator_constant(const Expr& e) {
  if (const auto* u = e.as<Expr::UnaryOp>()) {
    const auto* l = u->expr->as<Expr::Literal>();
    const bool signed_number =
        u->op == frontend::UnaryOperator::Neg && l != nullptr && (l->value.is(TypeTag::Integer) || l->value.is(TypeTag::Real));
    return !signed_number && expr_is_constant(e);
  }
  return e.is<Expr::BinaryOp>() && expr_is_constant(e);
}

// The value of one constant side of a conjunct, and whether an operator
// gave it (`computed`).
struct SideValue {
  std::optional<Value> value;
  bool computed = false;
};
SideValue side_value(const Expr& e) {
  SideValue out;
  out.value = constant_value(e);
  out.computed = out.value.has_value() && is_operator_constant(e);
  return out;
}

// One conjunct as the planner reads it: its term, and whether an operator
// gave the term's value.
struct ConjunctTerm {
  std::optional<ComparisonTerm> term;
  bool computed = false;
};
// Reads the conjunct both ways round. For 5 < id the first pass finds no column on the left, and
// the second takes id as the column, 5 as the value and the mirrored operator, giving id > 5.
// Operators other than equality and ranges give an empty term.
ConjunctTerm analyze_conjunct(const Expr& conjunct, const TableSchema& table) {
  ConjunctTerm out;
  const auto* b = conjunct.as<Expr::BinaryOp>();
  if (b == nullptr || (b->op != Op::Eq && !is_range_op(b->op))) return out;
  // `column op constant`, else `constant op column` with the operator mirrored.
  const Expr* sides[2][2] = {{b->left.get(), b->right.get()}, {b->right.get(), b->left.get()}};
  for (int i = 0; i < 2; ++i) {
    const auto name = column_ref_name(*sides[i][0]);
    if (!name) continue;
    SideValue v = side_value(*sides[i][1]);
    // A side without a constant value only ends this orientation, while a column name the table
    // does not have ends the whole attempt.
    if (!v.value) continue;
    const auto col = find_column(table, *name);
    if (!col) return out;
    out.term = ComparisonTerm{std::move(*v.value), *col, i == 0 ? b->op : mirror(b->op)};
    out.computed = v.computed;
    return out;
  }
  return out;
}

// A BETWEEN usable as two range terms: not negated, a column of the table,
// constant ends; `computed` when an operator gave an end.
struct BetweenTerms {
  std::size_t column;
  Value low, high;
  bool computed = false;
};
std::optional<BetweenTerms> usable_between(const Expr& e, const TableSchema& table) {
  const auto* b = e.as<Expr::Between>();
  if (b == nullptr || b->negated) return std::nullopt;
  const auto name = column_ref_name(*b->expr);
  if (!name) return std::nullopt;
  const auto col = find_column(table, *name);
  if (!col) return std::nullopt;
  SideValue low = side_value(*b->low);
  SideValue high = side_value(*b->high);
  // Both ends are needed: a BETWEEN with one end that has no value gives no terms at all, not a
  // half-open range.
  if (!low.value || !high.value) return std::nullopt;
  return BetweenTerms{*col, std::move(*low.value), std::move(*high.value), low.computed || high.computed};
}

// Whether some part of `where` that reads no row fails to evaluate: a bound
// (id > abs(-9223372036854775807 - 1)), a list item (id IN (10 / 0, 5)), a
// call's argument or a conjunct of its own. Such a part fails on every row
// the filter tests, wherever it stands. Only the largest row-free parts are
// evaluated, as the filter would evaluate them: a CASE that never reaches
// its failing branch does not fail. Literals and parameters cannot fail.
bool has_failing_constant(const Expr& where) {
  struct Finder final : frontend::ExprVisitor {
    bool failed = false;
    frontend::WalkStep visit(const Expr& e) override {
      if (!expr_is_constant(e)) return frontend::WalkStep::Continue;
      if (e.is<Expr::Literal>() || e.is<Expr::Parameter>() || e.is<Expr::BoundColumn>()) {
        return frontend::WalkStep::SkipChildren;
      }
      eval::EvalScope scope;
      if (eval::eval_expr_in_context(e, eval::EvalEnv{scope})) return frontend::WalkStep::SkipChildren;
      failed = true;
      return frontend::WalkStep::Stop;
    }
  } finder;
  frontend::walk(where, finder);
  return finder.failed;
}

// The value of an equality term converted for key part collation `kc` of a
// column of type `type`, with the operator bound_literal may change.
std::optional<KeyBound> convert_for_key(DataType type, Collation kc, Op op, const Value& v) {
  // An interval under this collation skips bound_literal, so its operator is kept as given.
  if (kc == Collation::IntervalLength && v.is(TypeTag::Interval)) {
    return KeyBound{op, v.normalize_for_collation(Collation::IntervalLength)};
  }
  auto b = bound_literal(type, op, v);
  if (!b) return std::nullopt;
  // Normalised after the conversion, since it is the converted value that must match what the key
  // part holds. Callers wanting a point must still check that the operator is Eq.
  b->value = b->value.normalize_for_collation(kc);
  return b;
}

// The comparison operators put every NaN above every number, but a NaN with
// the sign bit set leads a REAL column's key order, below every number: a walk
// seeking to a lower bound would pass it by. Bounds that a NaN meets (lower
// bounds alone) therefore make no range; an upper bound excludes every NaN.
bool bounds_admit_nan(const TableColumn& column, const std::vector<KeyBound>& bounds) {
  return column.data_type.tag() == TypeTag::Real &&
         std::all_of(bounds.begin(), bounds.end(), [](const KeyBound& b) { return b.is_lower(); });
}

// (equality columns, point probes, bounds, unique), compared in that order.
using Score = std::tuple<std::size_t, bool, bool, bool>;
// A planned index path and its rank. Tuples compare from the left, so two equality columns (2,
// false, false, false) beat one with probes on a unique index (1, true, false, true).
struct Candidate {
  Score score;
  AccessPath path;
};

// The probes of key part `part` from the first listing of its column that
// converts exactly, and that listing; none without one.
std::optional<std::pair<std::vector<KeyBuffer>, const ProbeListing*>> part_probes(
    const TableColumn& c, const IndexKey::Column& part, const std::vector<ProbeListing>& listings) {
  for (const ProbeListing& l : listings) {
    if (l.column != part.position) continue;
    // A listing that does not convert for this part is passed over for the next one on the same
    // column. The returned pointer refers into `listings`, which must outlive its use.
    if (auto keys = probe_keys(l, c, part.collation)) return std::make_pair(std::move(*keys), &l);
  }
  return std::nullopt;
}

// Matches key parts from the left. Each part with an equality term extends the prefix; the first
// without one takes point probes or range bounds and ends the walk. For an index on (a, b, c) and
// a = 1 AND b > 5 AND c = 2, the prefix holds 1, the bounds hold b > 5, `p` ends at 1 and c = 2
// adds nothing to the path.
std::optional<Candidate> plan_index_scan(const TableSchema& table, const IndexSchema& index,
                                         const std::vector<std::optional<ComparisonTerm>>& terms,
                                         const std::vector<ProbeListing>& listings = {}) {
  if (index.kind.tag != IndexKind::Tag::BTree || index.columns.empty()) return std::nullopt;
  // Every part must be a plain column, even those after the matched ones, because the loops below
  // dereference column() without a check.
  for (const IndexKey& k : index.columns) {
    if (k.column() == nullptr) return std::nullopt;
  }
  bool any_term = false;
  for (const auto& t : terms) any_term = any_term || t.has_value();
  if (!any_term && listings.empty()) return std::nullopt;

  std::vector<bool> used(terms.size(), false);
  std::vector<Value> equals;
  std::vector<KeyBound> bounds;
  std::optional<std::pair<std::vector<KeyBuffer>, const ProbeListing*>> probes;
  std::size_t p = 0;
  for (; p < index.columns.size(); ++p) {
    const IndexKey::Column& part = *index.columns[p].column();
    const TableColumn& c = table.columns[part.position];
    const Collation kc = part.collation;
    // A part keyed under another collation than its column's cannot serve. On the first part that
    // refuses the index; on a later one the equality parts before it still make a prefix, without
    // probes or bounds.
    if (kc != c.collation) {
      if (p == 0) return std::nullopt;
      break;
    }
    bool found = false;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (used[i] || !terms[i] || terms[i]->op != Op::Eq || terms[i]->column != part.position) {
        continue;
      }
      auto b = convert_for_key(c.data_type, kc, Op::Eq, terms[i]->value);
      // If the conversion changed the operator, the value is no single point in this key. The
      // search goes on, as another equality on the same column may convert exactly.
      if (!b || b->op != Op::Eq) continue;
      // A term serves one part only, so a column that stands twice in the index needs a second
      // equality term for its second part.
      used[i] = true;
      equals.push_back(std::move(b->value));
      found = true;
      break;
    }
    if (found) continue;
    // A listing reads fewer entries than a range on the same part.
    probes = part_probes(c, part, listings);
    if (probes) break;
    // All range terms on this part are collected, so b > 3 AND b < 9 gives two bounds.
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (used[i] || !terms[i] || !is_range_op(terms[i]->op) ||
          terms[i]->column != part.position) {
        continue;
      }
      auto b = convert_for_key(c.data_type, kc, terms[i]->op, terms[i]->value);
      // One range value without a conversion gives up the whole index, even when equality parts
      // were already matched.
      if (!b) return std::nullopt;
      used[i] = true;
      bounds.push_back(std::move(*b));
    }
    // Only the bounds go; an equality prefix found before this part still makes a path. On the
    // first part nothing is left, and the test below refuses the index.
    if (bounds_admit_nan(c, bounds)) bounds.clear();
    break;
  }
  // With no prefix, bounds or probes the scan would have nothing to seek to and would read the
  // whole index.
  if (p == 0 && bounds.empty() && !probes) return std::nullopt;
  IndexScan s;
  s.index_name = index.name;
  s.index_table = index_table_name(table.name, index.name);
  // `equals` was filled in key-part order, so encoding the values one after another gives the
  // leading part of an index key.
  for (const Value& v : equals) encode_or_drop(v, s.prefix);
  s.bounds = std::move(bounds);
  for (const IndexKey& k : index.columns) s.columns.push_back(k.column()->position);
  s.equality_columns = p;
  s.unique = index.unique;
  // Probes are found only on the way out of the loop at part `p`, so `p` is a valid position in
  // s.columns here and names the probed part.
  if (probes) {
    s.probes = std::move(probes->first);
    s.probed = true;
    // Unnormalised key bytes equal exactly when the values are equal: every
    // entry reached makes the listing true.
    if (!is_normalised(table.columns[s.columns[p]])) s.decided = probes->second->conjunct;
  }
  const Score score{p, s.probed, !s.bounds.empty(), index.unique};
  return Candidate{score, AccessPath(std::move(s))};
}

// The expression key's type as far as the planner can tell.
std::optional<DataType> expression_key_type(const Expr& e) {
  // COLLATE changes how a value compares, not its type, so the type comes from the expression
  // under it.
  if (const auto* c = e.as<Expr::Collate>()) return expression_key_type(*c->expr);
  if (const auto* c = e.as<Expr::Cast>()) {
    // A cast to any other type has no key type here, and an index on such an expression is not
    // used.
    const TypeTag t = c->data_type.tag();
    if (t == TypeTag::Integer || t == TypeTag::Real || t == TypeTag::Text) return c->data_type;
    return std::nullopt;
  }
  if (const auto* f = e.as<Expr::Function>()) {
    static constexpr std::string_view kText[] = {"HEX",  "TRIM",   "LOWER",  "UPPER",
                                                 "LTRIM", "RTRIM", "SUBSTR", "CONCAT",
                                                 "TYPEOF", "REPLACE", "SUBSTRING"};
    for (std::string_view n : kText) {
      // The name alone decides, in any letter case; the arguments are not looked at.
      if (eq_ignore_ascii_case(f->name, n)) return DataType(TypeTag::Text);
    }
  }
  return std::nullopt;
}

bool is_literal_or_parameter(const Expr& e) {
  return e.is<Expr::Literal>() || e.is<Expr::Parameter>();
}

// Uses an index through its first key alone, when a conjunct equates that expression with a
// literal or parameter. With an index on LOWER(name) and the conjunct LOWER(name) = 'ann', the
// prefix is the encoded 'ann' and the score is (1, false, false, unique). Later keys of the index
// are neither matched nor checked.
std::optional<Candidate> plan_expression_index(const TableSchema& table, const IndexSchema& index,
                                               const std::vector<const Expr*>& conjuncts) {
  if (index.kind.tag != IndexKind::Tag::BTree || index.columns.empty()) return std::nullopt;
  const IndexKey::Expression* key = index.columns[0].expression();
  if (key == nullptr || key->expr == nullptr) return std::nullopt;
  const Expr& e = *key->expr;
  // Conjuncts are matched to the key by expression text, and the text of a parameter does not tell
  // its value.
  if (expr_has_parameter(e)) return std::nullopt;
  const auto type = expression_key_type(e);
  if (!type) return std::nullopt;
  // Numeric keys and keys with an explicit collation must match by expr_text_equal. Other text
  // keys match by normalised text, unless the conjunct's own side brings an explicit collation.
  const bool by_text = type->tag() == TypeTag::Integer || type->tag() == TypeTag::Real ||
                       eval::expr_explicit_collation(e).has_value();
  for (const Expr* c : conjuncts) {
    const auto* b = c->as<Expr::BinaryOp>();
    if (b == nullptr || b->op != Op::Eq) continue;
    const Expr* x = b->left.get();
    const Expr* k = b->right.get();
    // Puts the expression in `x` and the constant in `k`, so that 'ann' = LOWER(name) is treated
    // like LOWER(name) = 'ann'.
    if (is_literal_or_parameter(*x)) {
      std::swap(x, k);
    } else if (!is_literal_or_parameter(*k)) {
      continue;
    }
    const bool matches = (by_text || eval::expr_explicit_collation(*x).has_value())
                             ? expr_text_equal(*x, e)
                             : normalized_expr_text(*x) == normalized_expr_text(e);
    if (!matches) continue;
    const auto v = constant_value(*k);
    // Once the expression has matched, a value that is absent or does not convert exactly ends the
    // attempt; no later conjunct is tried.
    if (!v) return std::nullopt;
    auto bound = bound_literal(*type, Op::Eq, *v);
    if (!bound || bound->op != Op::Eq) return std::nullopt;
    if (bound->value.is(TypeTag::Text)) {
      // Under another collation than Binary, texts with different bytes may be equal, and a prefix
      // made from one spelling would miss the others. Such a conjunct is skipped and the next one
      // tried.
      const auto coll = eval::comparison_collation(*x, *k, table.column_map());
      if (coll.value_or(Collation::Binary) != Collation::Binary) continue;
    }
    IndexScan s;
    s.index_name = index.name;
    s.index_table = index_table_name(table.name, index.name);
    encode_or_drop(bound->value, s.prefix);
    s.equality_columns = 1;
    s.unique = index.unique;
    return Candidate{Score{1, false, false, index.unique}, AccessPath(std::move(s))};
  }
  return std::nullopt;
}

}  // namespace

// Flattens nested ANDs with a stack of its own instead of recursion. An OR stays whole as one
// conjunct. The pointers refer into `where`, which must outlive the result.
std::vector<const Expr*> split_conjuncts(const Expr& where) {
  std::vector<const Expr*> out;
  std::vector<const Expr*> stack{&where};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* b = e->as<Expr::BinaryOp>(); b != nullptr && b->op == Op::And) {
      // The right side goes on first so that the left is popped first: a AND (b AND c) comes out
      // as a, b, c, in the order written.
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::optional<Value> constant_value(const Expr& expr) {
  if (const auto* l = expr.as<Expr::Literal>()) return l->value;
  // An outer row's value bound into a subquery: a literal as far as the key
  // goes, unless it carries a collation of its own.
  if (const auto* b = expr.as<Expr::BoundColumn>(); b != nullptr && b->collation == Collation::Binary) {
    return b->value;
  }
  if (const auto* p = expr.as<Expr::Parameter>()) {
    const auto params = eval::statement_params();
    // Parameters count from 1, so with two of them bound, index 0 or 3 has no value and the
    // comparison yields no term.
    if (p->index < 1 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  // A constant call, cast, sign or operator (as in g = -1, id <= $1 + 9) is
  // evaluated as the filter would evaluate it; one that fails leaves the
  // comparison to the filter.
  if ((expr.is<Expr::Function>() || expr.is<Expr::Cast>() || expr.is<Expr::UnaryOp>() ||
       expr.is<Expr::BinaryOp>()) &&
      expr_is_constant(expr)) {
    eval::EvalScope scope;
    const eval::EvalEnv env{scope};
    auto v = eval::eval_expr_in_context(expr, env);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  return std::nullopt;
}

// Gives the term without the note that an operator computed its value; plan_access_path needs that
// note and calls analyze_conjunct itself.
std::optional<ComparisonTerm> analyze_comparison(const Expr& conjunct, const TableSchema& table) {
  return analyze_conjunct(conjunct, table).term;
}

// Whether every row that passes `where` also meets the index predicate. Without that a partial
// index could lack matching rows, so anything not recognised answers false. Recognised are a
// predicate equal in text to the whole clause or to one conjunct, and an IS NOT NULL on a column
// that the conjuncts show to be non-null. An index without a predicate covers every row.
bool predicate_implied(const Expr* predicate, const Expr& where,
                       const std::vector<const Expr*>& conjuncts) {
  if (predicate == nullptr) return true;
  if (expr_text_equal(*predicate, where)) return true;
  for (const Expr* c : conjuncts) {
    if (expr_text_equal(*predicate, *c)) return true;
  }
  const auto* nn = predicate->as<Expr::IsNotNull>();
  if (nn == nullptr) return false;
  const auto* col = nn->expr->as<Expr::Column>();
  if (col == nullptr) return false;
  auto names_col = [&](const Expr& e) {
    const auto* c = e.as<Expr::Column>();
    return c != nullptr && eq_ignore_ascii_case(c->name, col->name);
  };
  // A comparison with NULL is not true, so a conjunct such as a > 5 passes no row with a NULL `a`
  // and implies a IS NOT NULL.
  for (const Expr* c : conjuncts) {
    if (const auto* n = c->as<Expr::IsNotNull>(); n != nullptr && names_col(*n->expr)) return true;
    if (const auto* b = c->as<Expr::BinaryOp>();
        b != nullptr && is_comparison(b->op) && (names_col(*b->left) || names_col(*b->right))) {
      return true;
    }
  }
  return false;
}

// Whether the index part right after the equality parts is the table's only primary-key column,
// which makes the walk go in primary-key order. An index on (g, id) with g = 3 AND id > 10
// qualifies: `g` is fixed, and the entries under it are ordered by `id`. Bounds on that part are
// not required.
bool index_range_on_primary_key(const TableSchema& table, const AccessPath& path) {
  const auto* s = std::get_if<IndexScan>(&path);
  // A probed scan is several walks in turn, each with an order of its own, so it does not qualify.
  if (s == nullptr || s->probed || table.primary_key.size() != 1) return false;
  const IndexSchema* index = nullptr;
  for (const IndexSchema& i : table.indexes) {
    if (i.name == s->index_name) {
      index = &i;
      break;
    }
  }
  if (index == nullptr || index->kind.tag != IndexKind::Tag::BTree) return false;
  for (const IndexKey& k : index->columns) {
    if (k.column() == nullptr) return false;
  }
  // With every indexed column fixed by equality, no part is left that could be the primary key.
  if (s->equality_columns >= s->columns.size()) return false;
  const std::size_t key = table.primary_key[0];
  if (s->columns[s->equality_columns] != key) return false;
  // Both the column and the index part must be Binary, or the index could order the key's values
  // differently from the table.
  if (table.columns[key].collation != Collation::Binary) return false;
  if (s->equality_columns >= index->columns.size()) return false;
  return index->columns[s->equality_columns].column()->collation == Collation::Binary;
}

// Besides a range on the key, this accepts a non-unique B-tree with all its parts fixed by
// equality. The index columns are then the same in every entry reached, and the answer counts on
// such entries being ordered by the primary key. Bounds, probes, a unique index or a key of
// several columns rule this second case out.
bool index_walk_yields_key_order(const TableSchema& table, const AccessPath& path) {
  if (index_range_on_primary_key(table, path)) return true;
  const auto* s = std::get_if<IndexScan>(&path);
  if (s == nullptr || s->probed || !s->bounds.empty() || s->unique || table.primary_key.size() != 1) return false;
  if (table.columns[table.primary_key[0]].collation != Collation::Binary) return false;
  for (const IndexSchema& index : table.indexes) {
    if (index.name != s->index_name) continue;
    if (index.unique || index.kind.tag != IndexKind::Tag::BTree) return false;
    for (const IndexKey& k : index.columns) {
      if (k.column() == nullptr) return false;
    }
    return s->equality_columns == index.columns.size();
  }
  return false;
}

// Paths other than index and inverted scans, such as the full scan and the primary-key paths,
// count as reading in key order. An inverted scan never does.
bool path_yields_key_order(const TableSchema& table, const AccessPath& path) {
  if (std::holds_alternative<IndexScan>(path)) return index_walk_yields_key_order(table, path);
  return !std::holds_alternative<InvertedScan>(path);
}

// One prefix for each walk of the index. A scan with prefix P and probes A and B gives PA and PB,
// in the order of the probes; without probes the prefix itself is the one walk. A probed scan with
// no probes gives no walk.
std::vector<KeyBuffer> index_walk_prefixes(const IndexScan& scan) {
  if (!scan.probed) return {scan.prefix};
  std::vector<KeyBuffer> out;
  out.reserve(scan.probes.size());
  for (const KeyBuffer& probe : scan.probes) {
    KeyBuffer& key = out.emplace_back(scan.prefix);
    key.insert(key.end(), probe.begin(), probe.end());
  }
  return out;
}

// Table t and index i give __idx_t_i. Both index planners take the name from here, so the format
// must stay the one under which the index data is kept.
std::string index_table_name(std::string_view table, std::string_view index) {
  return fmt::format("__idx_{}_{}", table, index);
}

// Tries, in turn, a lookup by the full primary key, a range on a single-column key, an inverted
// scan if allowed, a key prefix that decides the whole clause, the best secondary index, a key
// prefix that decides part of it, and a full scan. A lookup or range marked `exact` stands for the
// whole clause; the early rules return at once, so their order is also their preference.
AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool allow_inverted) {
  if (where == nullptr) return FullScan{};
  const std::vector<const Expr*> conjuncts = split_conjuncts(*where);
  std::vector<std::optional<ComparisonTerm>> terms;
  std::vector<std::optional<BetweenTerms>> betweens;
  terms.reserve(conjuncts.size());
  betweens.reserve(conjuncts.size());
  // computed[i], terms[i] and betweens[i] all describe conjuncts[i]. That is why unusable entries
  // are reset below and not erased.
  std::vector<bool> computed;
  for (const Expr* c : conjuncts) {
    ConjunctTerm t = analyze_conjunct(*c, table);
    computed.push_back(t.computed);
    terms.push_back(std::move(t.term));
    betweens.push_back(usable_between(*c, table));
  }
  // A part of the clause that fails to evaluate fails on every row the
  // filter tests; bounds from operators could leave no row to test and so
  // hide the error (id > CAST('x' AS INTEGER) AND id < 0 - 1). Without them
  // the path is the one literal bounds alone give, and the filter meets it.
  const bool any_computed =
      std::find(computed.begin(), computed.end(), true) != computed.end() ||
      std::any_of(betweens.begin(), betweens.end(), [](const auto& b) { return b && b->computed; });
  // Checked only when an operator gave some bound, as otherwise there is nothing to withdraw.
  if (any_computed && has_failing_constant(*where)) {
    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
      if (computed[i]) terms[i].reset();
      if (betweens[i] && betweens[i]->computed) betweens[i].reset();
    }
  }

  // What the secondary indexes read beyond the comparison terms: each
  // BETWEEN as its two range terms, and the conjuncts that list a column's
  // values as point probes.
  std::vector<std::optional<ComparisonTerm>> index_terms = terms;
  std::vector<ProbeListing> listings;
  if (index_roads_enabled() && !table.indexes.empty()) {
    for (const auto& b : betweens) {
      if (!b) continue;
      // x BETWEEN 3 AND 7 adds x >= 3 and x <= 7 after the conjuncts' own terms, so from here
      // `index_terms` no longer lines up with `conjuncts`.
      index_terms.push_back(ComparisonTerm{b->low, b->column, Op::GtEq});
      index_terms.push_back(ComparisonTerm{b->high, b->column, Op::LtEq});
    }
    for (const Expr* c : conjuncts) {
      if (auto l = probe_listing(*c, table)) listings.push_back(std::move(*l));
    }
  }

  const auto& pk = table.primary_key;
  auto key_slot = [&](std::size_t column) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < pk.size(); ++i) {
      if (pk[i] == column) return i;
    }
    return std::nullopt;
  };
  // The lookup's values come from bound_literal without being normalised, so they would not match
  // a key that holds normalised ones.
  const bool pk_normalised =
      std::any_of(pk.begin(), pk.end(), [&](std::uint16_t p) { return is_normalised(table.columns[p]); });

  // Primary-key lookup.
  if (!pk.empty() && !pk_normalised) {
    // One slot for each key column, in key order: for the key (a, b), the clause b = 2 AND a = 1
    // fills the slots as 1, 2.
    std::vector<std::optional<Value>> slots(pk.size());
    bool all_eq_on_key = true;
    for (const auto& t : terms) {
      if (!t || t->op != Op::Eq) {
        all_eq_on_key = false;
        continue;
      }
      const auto slot = key_slot(t->column);
      if (!slot) {
        all_eq_on_key = false;
        continue;
      }
      auto b = bound_literal(table.columns[t->column].data_type, Op::Eq, t->value);
      if (b && b->op == Op::Eq) {
        slots[*slot] = std::move(b->value);
      } else {
        // An equality that does not convert exactly empties the slot even if an earlier conjunct
        // filled it, and the lookup is off unless a later one fills it again.
        slots[*slot].reset();
      }
    }
    // The test for an empty key above matters here too: over no slots this condition would hold,
    // and a table without a key would get a lookup.
    if (std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); })) {
      PkLookup out;
      for (auto& s : slots) out.values.push_back(std::move(*s));
      // A repeated column makes the lookup inexact: id = 1 AND id = 2 leaves 2 in the slot, but
      // two conjuncts against one key column leave `exact` false.
      out.exact = conjuncts.size() == pk.size() && all_eq_on_key;
      return out;
    }
  }

  // Range terms in conjunct order, then the BETWEEN ends, each with whether
  // an operator gave its value.
  std::vector<ComparisonTerm> ranges;
  std::vector<bool> range_computed;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!terms[i] || !is_range_op(terms[i]->op)) continue;
    ranges.push_back(*terms[i]);
    range_computed.push_back(computed[i]);
  }
  for (const auto& b : betweens) {
    if (!b) continue;
    ranges.push_back({b->low, b->column, Op::GtEq});
    ranges.push_back({b->high, b->column, Op::LtEq});
    // Two flags for the two ends, to keep `range_computed` in step with `ranges`.
    range_computed.insert(range_computed.end(), 2, b->computed);
  }

  // Primary-key range.
  if (pk.size() == 1) {
    const std::size_t k = pk[0];
    // Stays true while each conjunct is a range or a BETWEEN on the key: id > 3 AND id < 9 is
    // exact, and adding g = 1 makes it inexact.
    bool exact = true;
    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
      const bool range_on_k = terms[i] && is_range_op(terms[i]->op) && terms[i]->column == k;
      if (!range_on_k && !(betweens[i] && betweens[i]->column == k)) exact = false;
    }
    const TableColumn& kc = table.columns[k];
    const bool any_on_k =
        std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.column == k; });
    if (!is_normalised(kc) && any_on_k) {
      PkRangeScan range;
      range.exact = exact;
      bool usable = true;
      for (std::size_t r = 0; r < ranges.size(); ++r) {
        if (ranges[r].column != k) continue;
        auto b = bound_literal(kc.data_type, ranges[r].op, ranges[r].value);
        // A single bound without a conversion drops the key range altogether, and planning goes on
        // with the rules below.
        if (!b) {
          usable = false;
          break;
        }
        range.bounds.push_back(std::move(*b));
        range.operator_bounds = range.operator_bounds || range_computed[r];
      }
      usable = usable && !bounds_admit_nan(kc, range.bounds);
      if (usable) {
        for (const KeyBound& b : range.bounds) {
          if (!b.is_lower()) continue;
          KeyBuffer enc;
          encode_or_drop(b.value, enc);
          // The greatest lower bound wins: id > 3 AND id >= 7 starts at the key of 7. Whether a
          // bound is strict does not show in the start, only in `bounds`. With upper bounds alone
          // the start stays empty.
          if (range.start.empty() || bytes_less(range.start, enc)) range.start = std::move(enc);
        }
        if (exact) return range;
        // Other conjuncts remain, so an index that also fixes some of them is preferred when it
        // walks the same key range: for g = 3 AND id > 10, an index on (g, id) reads only the
        // entries of g = 3.
        std::optional<Candidate> best;
        for (const IndexSchema& index : table.indexes) {
          if (!predicate_implied(index.predicate_expr.get(), *where, conjuncts)) continue;
          // No listings are passed, so the candidate has no probes. `ranges` and `index_terms`
          // both hold the conjuncts' terms first and the BETWEEN ends after them, an order the
          // bounds must keep for bounds_equal to find them the same.
          auto c = plan_index_scan(table, index, index_terms);
          if (!c) continue;
          const auto& s = std::get<IndexScan>(c->path);
          if (s.equality_columns == 0 || !index_range_on_primary_key(table, c->path) ||
              !bounds_equal(s.bounds, range.bounds)) {
            continue;
          }
          if (!best || c->score > best->score) best = std::move(c);
        }
        if (best) return std::move(best->path);
        return range;
      }
    }
  }

  // Comes before the key prefix and the secondary indexes, so an inverted scan is taken even where
  // one of those would fit.
  if (allow_inverted) {
    if (auto inverted = plan_inverted_scan(table, *where)) return std::move(*inverted);
  }

  // Primary-key prefix.
  std::optional<PkPrefixScan> prefix;
  if (pk.size() > 1) {
    // Collects values for the leading key columns and stops at the first without one: for the key
    // (a, b, c), a = 1 AND c = 3 gives the prefix 1 alone.
    PkPrefixScan p;
    for (std::size_t i = 0; i < pk.size(); ++i) {
      const std::size_t col = pk[i];
      if (std::find(pk.begin(), pk.begin() + static_cast<std::ptrdiff_t>(i), col) !=
          pk.begin() + static_cast<std::ptrdiff_t>(i)) {
        break;
      }
      const TableColumn& c = table.columns[col];
      const Value* decided = nullptr;
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (!terms[t] || terms[t]->op != Op::Eq || terms[t]->column != col) continue;
        const auto* b = conjuncts[t]->as<Expr::BinaryOp>();
        // Only a bare literal or parameter counts here. An equality with a computed value, as in a
        // = 1 + 1, does not extend the prefix.
        const bool literal_form =
            (column_ref_name(*b->left) && is_literal_or_parameter(*b->right)) ||
            (column_ref_name(*b->right) && is_literal_or_parameter(*b->left));
        if (!literal_form) continue;
        decided = &terms[t]->value;
        break;
      }
      if (decided == nullptr) break;
      const TypeTag ct = c.data_type.tag();
      // The value is encoded as it stands, without bound_literal, so its type must already be the
      // column's. A NULL or a Real given for an Integer column ends the prefix here.
      const bool type_ok = (ct == TypeTag::Integer || ct == TypeTag::Blob ||
                            ct == TypeTag::Boolean || ct == TypeTag::Time ||
                            ct == TypeTag::Date || ct == TypeTag::Timestamp ||
                            (ct == TypeTag::Text && c.collation == Collation::Binary)) &&
                           decided->tag() == ct;
      if (!type_ok) break;
      encode_or_drop(*decided, p.prefix);
      p.values.push_back(*decided);
    }
    // A prefix needs at least one value and must leave at least one key column open.
    if (!p.values.empty() && p.values.size() < pk.size()) {
      // The values come from different columns and so from different conjuncts; equal counts mean
      // that no conjunct is left over.
      if (conjuncts.size() == p.values.size()) {
        p.decides_where = true;
        return p;
      }
      // Kept in reserve while other conjuncts remain: any usable secondary index is taken before
      // it.
      prefix = std::move(p);
    }
  }

  // Secondary indexes.
  std::optional<Candidate> best;
  for (const IndexSchema& index : table.indexes) {
    if (!predicate_implied(index.predicate_expr.get(), *where, conjuncts)) continue;
    std::optional<Candidate> c;
    // The first key chooses the planner. An index that starts with a column and has an expression
    // further on goes to plan_index_scan, which refuses it.
    if (!index.columns.empty() && index.columns[0].expression() != nullptr) {
      c = plan_expression_index(table, index, conjuncts);
    } else {
      c = plan_index_scan(table, index, index_terms, listings);
    }
    // Only a strictly higher score replaces the best, so among equals the index listed first in
    // the table wins.
    if (c && (!best || c->score > best->score)) best = std::move(c);
  }
  if (best) return std::move(best->path);
  if (prefix) return std::move(*prefix);
  return FullScan{};
}

bool expr_has_parameter(const Expr& expr) {
  struct Finder final : frontend::ExprVisitor {
    bool found = false;
    frontend::WalkStep visit(const Expr& e) override {
      if (e.is<Expr::Parameter>()) {
        found = true;
        return frontend::WalkStep::Stop;
      }
      return frontend::WalkStep::Continue;
    }
  } finder;
  frontend::walk(expr, finder);
  return finder.found;
}

// Recurses through the expression and stops at the first window function found. Node kinds not
// handled here answer false.
bool expr_contains_window_function(const Expr& e) {
  if (e.is<Expr::WindowFunction>()) return true;
  auto any = [](const std::vector<Expr>& list) {
    return std::any_of(list.begin(), list.end(),
                       [](const Expr& x) { return expr_contains_window_function(x); });
  };
  if (const auto* b = e.as<Expr::BinaryOp>()) {
    return expr_contains_window_function(*b->left) || expr_contains_window_function(*b->right);
  }
  if (const auto* b = e.as<Expr::IsDistinctFrom>()) {
    return expr_contains_window_function(*b->left) || expr_contains_window_function(*b->right);
  }
  if (const auto* u = e.as<Expr::UnaryOp>()) return expr_contains_window_function(*u->expr);
  if (const auto* u = e.as<Expr::IsNull>()) return expr_contains_window_function(*u->expr);
  if (const auto* u = e.as<Expr::IsNotNull>()) return expr_contains_window_function(*u->expr);
  if (const auto* c = e.as<Expr::Cast>()) return expr_contains_window_function(*c->expr);
  if (const auto* f = e.as<Expr::Function>()) return any(f->args);
  if (const auto* c = e.as<Expr::Case>()) {
    // The operand and the ELSE branch of a CASE are optional, so both are tested before they are
    // followed.
    if (c->operand && expr_contains_window_function(*c->operand)) return true;
    for (const auto& [w, t] : c->conditions) {
      if (expr_contains_window_function(w) || expr_contains_window_function(t)) return true;
    }
    return c->else_result && expr_contains_window_function(*c->else_result);
  }
  if (const auto* c = e.as<Expr::Coalesce>()) return any(c->args);
  if (const auto* a = e.as<Expr::ArrayLiteral>()) return any(a->elements);
  if (const auto* q = e.as<Expr::Quantified>()) {
    if (expr_contains_window_function(*q->left)) return true;
    // The right side is searched only when it is an array; otherwise the left side alone decides.
    if (const auto* arr = std::get_if<Expr::Quantified::Array>(&q->right)) {
      return expr_contains_window_function(*arr->expr);
    }
  }
  return false;
}

// Counts subqueries at this level without looking inside them: one with another nested in it
// counts as 1. For a IN (SELECT ...) AND EXISTS (...) the sum is 1 + 1 = 2.
std::size_t count_subqueries(const Expr& e) {
  auto sum = [](const std::vector<Expr>& list) {
    std::size_t n = 0;
    for (const Expr& x : list) n += count_subqueries(x);
    return n;
  };
  // The expression left of IN belongs to the outer level, so subqueries inside it are added to the
  // one counted here.
  if (const auto* s = e.as<Expr::InSubquery>()) return 1 + count_subqueries(*s->expr);
  if (e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) return 1;
  if (const auto* b = e.as<Expr::BinaryOp>()) return count_subqueries(*b->left) + count_subqueries(*b->right);
  if (const auto* b = e.as<Expr::IsDistinctFrom>()) {
    return count_subqueries(*b->left) + count_subqueries(*b->right);
  }
  if (const auto* l = e.as<Expr::Like>()) return count_subqueries(*l->expr) + count_subqueries(*l->pattern);
  if (const auto* u = e.as<Expr::UnaryOp>()) return count_subqueries(*u->expr);
  if (const auto* u = e.as<Expr::IsNull>()) return count_subqueries(*u->expr);
  if (const auto* u = e.as<Expr::IsNotNull>()) return count_subqueries(*u->expr);
  if (const auto* c = e.as<Expr::Cast>()) return count_subqueries(*c->expr);
  if (const auto* f = e.as<Expr::Function>()) {
    // A call's FILTER condition is held apart from its arguments and may be absent.
    return sum(f->args) + (f->filter ? count_subqueries(*f->filter) : 0);
  }
  if (const auto* i = e.as<Expr::InList>()) return count_subqueries(*i->expr) + sum(i->list);
  if (const auto* b = e.as<Expr::Between>()) {
    return count_subqueries(*b->expr) + count_subqueries(*b->low) + count_subqueries(*b->high);
  }
  if (const auto* c = e.as<Expr::Case>()) {
    std::size_t n = c->operand ? count_subqueries(*c->operand) : 0;
    for (const auto& [w, t] : c->conditions) n += count_subqueries(w) + count_subqueries(t);
    return n + (c->else_result ? count_subqueries(*c->else_result) : 0);
  }
  if (const auto* c = e.as<Expr::Coalesce>()) return sum(c->args);
  return 0;
}

}  // namespace orvanta::sql::plan
