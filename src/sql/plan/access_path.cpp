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
#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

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

bool bytes_less(const KeyBuffer& a, const KeyBuffer& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Bounds are coerced to the key column's type, so equal tags and an equal
// order position are SQL equality here.
bool value_sql_eq(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null() || a.tag() != b.tag()) return false;
  return Value::cmp(a, b) == 0;
}

bool bounds_equal(const std::vector<KeyBound>& a, const std::vector<KeyBound>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].op != b[i].op || !value_sql_eq(a[i].value, b[i].value)) return false;
  }
  return true;
}

// A BETWEEN usable as two range terms: not negated, a column of the table,
// constant ends.
struct BetweenTerms {
  std::size_t column;
  Value low, high;
};
std::optional<BetweenTerms> usable_between(const Expr& e, const TableSchema& table) {
  const auto* b = e.as<Expr::Between>();
  if (b == nullptr || b->negated) return std::nullopt;
  const auto name = column_ref_name(*b->expr);
  if (!name) return std::nullopt;
  const auto col = find_column(table, *name);
  if (!col) return std::nullopt;
  auto low = constant_value(*b->low);
  if (!low) return std::nullopt;
  auto high = constant_value(*b->high);
  if (!high) return std::nullopt;
  return BetweenTerms{*col, std::move(*low), std::move(*high)};
}

void collect_between_ranges(const Expr& where, const TableSchema& table,
                            std::vector<ComparisonTerm>& out) {
  if (const auto* b = where.as<Expr::BinaryOp>(); b != nullptr && b->op == Op::And) {
    collect_between_ranges(*b->left, table, out);
    collect_between_ranges(*b->right, table, out);
    return;
  }
  if (auto t = usable_between(where, table)) {
    out.push_back({t->low, t->column, Op::GtEq});
    out.push_back({t->high, t->column, Op::LtEq});
  }
}

// The value of an equality term converted for key part collation `kc` of a
// column of type `type`, with the operator bound_literal may change.
std::optional<KeyBound> convert_for_key(DataType type, Collation kc, Op op, const Value& v) {
  if (kc == Collation::IntervalLength && v.is(TypeTag::Interval)) {
    return KeyBound{op, v.normalize_for_collation(Collation::IntervalLength)};
  }
  auto b = bound_literal(type, op, v);
  if (!b) return std::nullopt;
  b->value = b->value.normalize_for_collation(kc);
  return b;
}

using Score = std::tuple<std::size_t, bool, bool>;
struct Candidate {
  Score score;
  AccessPath path;
};

std::optional<Candidate> plan_index_scan(const TableSchema& table, const IndexSchema& index,
                                         const std::vector<std::optional<ComparisonTerm>>& terms) {
  if (index.kind.tag != IndexKind::Tag::BTree || index.columns.empty()) return std::nullopt;
  for (const IndexKey& k : index.columns) {
    if (k.column() == nullptr) return std::nullopt;
  }
  bool any_term = false;
  for (const auto& t : terms) any_term = any_term || t.has_value();
  if (!any_term) return std::nullopt;

  std::vector<bool> used(terms.size(), false);
  std::vector<Value> equals;
  std::vector<KeyBound> bounds;
  std::size_t p = 0;
  for (; p < index.columns.size(); ++p) {
    const IndexKey::Column& part = *index.columns[p].column();
    const TableColumn& c = table.columns[part.position];
    const Collation kc = part.collation;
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
      if (!b || b->op != Op::Eq) continue;
      used[i] = true;
      equals.push_back(std::move(b->value));
      found = true;
      break;
    }
    if (found) continue;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (used[i] || !terms[i] || !is_range_op(terms[i]->op) ||
          terms[i]->column != part.position) {
        continue;
      }
      auto b = convert_for_key(c.data_type, kc, terms[i]->op, terms[i]->value);
      if (!b) return std::nullopt;
      used[i] = true;
      bounds.push_back(std::move(*b));
    }
    break;
  }
  if (p == 0 && bounds.empty()) return std::nullopt;
  IndexScan s;
  s.index_name = index.name;
  s.index_table = index_table_name(table.name, index.name);
  for (const Value& v : equals) encode_or_drop(v, s.prefix);
  s.bounds = std::move(bounds);
  for (const IndexKey& k : index.columns) s.columns.push_back(k.column()->position);
  s.equality_columns = p;
  s.unique = index.unique;
  const Score score{p, !s.bounds.empty(), index.unique};
  return Candidate{score, AccessPath(std::move(s))};
}

// The expression key's type as far as the planner can tell.
std::optional<DataType> expression_key_type(const Expr& e) {
  if (const auto* c = e.as<Expr::Collate>()) return expression_key_type(*c->expr);
  if (const auto* c = e.as<Expr::Cast>()) {
    const TypeTag t = c->data_type.tag();
    if (t == TypeTag::Integer || t == TypeTag::Real || t == TypeTag::Text) return c->data_type;
    return std::nullopt;
  }
  if (const auto* f = e.as<Expr::Function>()) {
    static constexpr std::string_view kText[] = {"HEX",  "TRIM",   "LOWER",  "UPPER",
                                                 "LTRIM", "RTRIM", "SUBSTR", "CONCAT",
                                                 "TYPEOF", "REPLACE", "SUBSTRING"};
    for (std::string_view n : kText) {
      if (eq_ignore_ascii_case(f->name, n)) return DataType(TypeTag::Text);
    }
  }
  return std::nullopt;
}

bool is_literal_or_parameter(const Expr& e) {
  return e.is<Expr::Literal>() || e.is<Expr::Parameter>();
}

std::optional<Candidate> plan_expression_index(const TableSchema& table, const IndexSchema& index,
                                               const std::vector<const Expr*>& conjuncts) {
  if (index.kind.tag != IndexKind::Tag::BTree || index.columns.empty()) return std::nullopt;
  const IndexKey::Expression* key = index.columns[0].expression();
  if (key == nullptr || key->expr == nullptr) return std::nullopt;
  const Expr& e = *key->expr;
  if (expr_has_parameter(e)) return std::nullopt;
  const auto type = expression_key_type(e);
  if (!type) return std::nullopt;
  const bool by_text = type->tag() == TypeTag::Integer || type->tag() == TypeTag::Real ||
                       eval::expr_explicit_collation(e).has_value();
  for (const Expr* c : conjuncts) {
    const auto* b = c->as<Expr::BinaryOp>();
    if (b == nullptr || b->op != Op::Eq) continue;
    const Expr* x = b->left.get();
    const Expr* k = b->right.get();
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
    if (!v) return std::nullopt;
    auto bound = bound_literal(*type, Op::Eq, *v);
    if (!bound || bound->op != Op::Eq) return std::nullopt;
    if (bound->value.is(TypeTag::Text)) {
      const auto coll = eval::comparison_collation(*x, *k, table.column_map());
      if (coll.value_or(Collation::Binary) != Collation::Binary) continue;
    }
    IndexScan s;
    s.index_name = index.name;
    s.index_table = index_table_name(table.name, index.name);
    encode_or_drop(bound->value, s.prefix);
    s.equality_columns = 1;
    s.unique = index.unique;
    return Candidate{Score{1, false, index.unique}, AccessPath(std::move(s))};
  }
  return std::nullopt;
}

}  // namespace

std::vector<const Expr*> split_conjuncts(const Expr& where) {
  std::vector<const Expr*> out;
  std::vector<const Expr*> stack{&where};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* b = e->as<Expr::BinaryOp>(); b != nullptr && b->op == Op::And) {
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

std::optional<ComparisonTerm> analyze_comparison(const Expr& conjunct, const TableSchema& table) {
  const auto* b = conjunct.as<Expr::BinaryOp>();
  if (b == nullptr) return std::nullopt;
  if (b->op != Op::Eq && !is_range_op(b->op)) return std::nullopt;
  if (const auto name = column_ref_name(*b->left)) {
    if (auto v = constant_value(*b->right)) {
      const auto col = find_column(table, *name);
      if (!col) return std::nullopt;
      return ComparisonTerm{std::move(*v), *col, b->op};
    }
  }
  if (const auto name = column_ref_name(*b->right)) {
    if (auto v = constant_value(*b->left)) {
      const auto col = find_column(table, *name);
      if (!col) return std::nullopt;
      return ComparisonTerm{std::move(*v), *col, mirror(b->op)};
    }
  }
  return std::nullopt;
}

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
  for (const Expr* c : conjuncts) {
    if (const auto* n = c->as<Expr::IsNotNull>(); n != nullptr && names_col(*n->expr)) return true;
    if (const auto* b = c->as<Expr::BinaryOp>();
        b != nullptr && is_comparison(b->op) && (names_col(*b->left) || names_col(*b->right))) {
      return true;
    }
  }
  return false;
}

bool index_range_on_primary_key(const TableSchema& table, const AccessPath& path) {
  const auto* s = std::get_if<IndexScan>(&path);
  if (s == nullptr || table.primary_key.size() != 1) return false;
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
  if (s->equality_columns >= s->columns.size()) return false;
  const std::size_t key = table.primary_key[0];
  if (s->columns[s->equality_columns] != key) return false;
  if (table.columns[key].collation != Collation::Binary) return false;
  if (s->equality_columns >= index->columns.size()) return false;
  return index->columns[s->equality_columns].column()->collation == Collation::Binary;
}

bool index_walk_yields_key_order(const TableSchema& table, const AccessPath& path) {
  if (index_range_on_primary_key(table, path)) return true;
  const auto* s = std::get_if<IndexScan>(&path);
  if (s == nullptr || !s->bounds.empty() || s->unique || table.primary_key.size() != 1) return false;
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

bool path_yields_key_order(const TableSchema& table, const AccessPath& path) {
  if (std::holds_alternative<IndexScan>(path)) return index_walk_yields_key_order(table, path);
  return !std::holds_alternative<InvertedScan>(path);
}

std::string index_table_name(std::string_view table, std::string_view index) {
  return fmt::format("__idx_{}_{}", table, index);
}

AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool allow_inverted) {
  if (where == nullptr) return FullScan{};
  const std::vector<const Expr*> conjuncts = split_conjuncts(*where);
  std::vector<std::optional<ComparisonTerm>> terms;
  terms.reserve(conjuncts.size());
  for (const Expr* c : conjuncts) terms.push_back(analyze_comparison(*c, table));

  const auto& pk = table.primary_key;
  auto key_slot = [&](std::size_t column) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < pk.size(); ++i) {
      if (pk[i] == column) return i;
    }
    return std::nullopt;
  };
  const bool pk_normalised =
      std::any_of(pk.begin(), pk.end(), [&](std::uint16_t p) { return is_normalised(table.columns[p]); });

  // Primary-key lookup.
  if (!pk.empty() && !pk_normalised) {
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
        slots[*slot].reset();
      }
    }
    if (std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); })) {
      PkLookup out;
      for (auto& s : slots) out.values.push_back(std::move(*s));
      out.exact = conjuncts.size() == pk.size() && all_eq_on_key;
      return out;
    }
  }

  std::vector<ComparisonTerm> ranges;
  for (const auto& t : terms) {
    if (t && is_range_op(t->op)) ranges.push_back(*t);
  }
  collect_between_ranges(*where, table, ranges);

  // Primary-key range.
  if (pk.size() == 1) {
    const std::size_t k = pk[0];
    bool exact = true;
    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
      const bool range_on_k = terms[i] && is_range_op(terms[i]->op) && terms[i]->column == k;
      const auto between = usable_between(*conjuncts[i], table);
      if (!range_on_k && !(between && between->column == k)) exact = false;
    }
    const TableColumn& kc = table.columns[k];
    const bool any_on_k =
        std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.column == k; });
    if (!is_normalised(kc) && any_on_k) {
      PkRangeScan range;
      range.exact = exact;
      bool usable = true;
      for (const auto& r : ranges) {
        if (r.column != k) continue;
        auto b = bound_literal(kc.data_type, r.op, r.value);
        if (!b) {
          usable = false;
          break;
        }
        range.bounds.push_back(std::move(*b));
      }
      if (usable) {
        for (const KeyBound& b : range.bounds) {
          if (!b.is_lower()) continue;
          KeyBuffer enc;
          encode_or_drop(b.value, enc);
          if (range.start.empty() || bytes_less(range.start, enc)) range.start = std::move(enc);
        }
        if (exact) return range;
        std::optional<Candidate> best;
        for (const IndexSchema& index : table.indexes) {
          if (!predicate_implied(index.predicate_expr.get(), *where, conjuncts)) continue;
          auto c = plan_index_scan(table, index, terms);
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

  if (allow_inverted) {
    if (auto inverted = plan_inverted_scan(table, *where)) return std::move(*inverted);
  }

  // Primary-key prefix.
  std::optional<PkPrefixScan> prefix;
  if (pk.size() > 1) {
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
        const bool literal_form =
            (column_ref_name(*b->left) && is_literal_or_parameter(*b->right)) ||
            (column_ref_name(*b->right) && is_literal_or_parameter(*b->left));
        if (!literal_form) continue;
        decided = &terms[t]->value;
        break;
      }
      if (decided == nullptr) break;
      const TypeTag ct = c.data_type.tag();
      const bool type_ok = (ct == TypeTag::Integer || ct == TypeTag::Blob ||
                            ct == TypeTag::Boolean || ct == TypeTag::Time ||
                            ct == TypeTag::Date || ct == TypeTag::Timestamp ||
                            (ct == TypeTag::Text && c.collation == Collation::Binary)) &&
                           decided->tag() == ct;
      if (!type_ok) break;
      encode_or_drop(*decided, p.prefix);
      p.values.push_back(*decided);
    }
    if (!p.values.empty() && p.values.size() < pk.size()) {
      if (conjuncts.size() == p.values.size()) return p;
      prefix = std::move(p);
    }
  }

  // Secondary indexes.
  std::optional<Candidate> best;
  for (const IndexSchema& index : table.indexes) {
    if (!predicate_implied(index.predicate_expr.get(), *where, conjuncts)) continue;
    std::optional<Candidate> c;
    if (!index.columns.empty() && index.columns[0].expression() != nullptr) {
      c = plan_expression_index(table, index, conjuncts);
    } else {
      c = plan_index_scan(table, index, terms);
    }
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
    if (const auto* arr = std::get_if<Expr::Quantified::Array>(&q->right)) {
      return expr_contains_window_function(*arr->expr);
    }
  }
  return false;
}

std::size_t count_subqueries(const Expr& e) {
  auto sum = [](const std::vector<Expr>& list) {
    std::size_t n = 0;
    for (const Expr& x : list) n += count_subqueries(x);
    return n;
  };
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
