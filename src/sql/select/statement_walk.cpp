/*
 * Inspects parsed expression trees to tell callers what a statement contains and which constants
 * its WHERE pins down, without evaluating anything. Whole-tree questions go through two small
 * visitors handed to frontend::walk, which supplies the nodes while the visitor judges one at a
 * time and may stop the walk early. Questions about WHERE conditions instead follow AND nodes
 * directly and hand back literals or parameter numbers, so an answer can be worked out before
 * parameters have values. The functions keep no state between calls.
 */
#include "sql/select/statement_walk.h"

#include <algorithm>

#include "common/identifier.h"
#include "sql/frontend/expr_placement.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/plan/comparison_ops.h"
#include "sql/select/output_columns.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {

namespace {

using frontend::BinaryOperator;
using frontend::ExprVisitor;
using frontend::SelectItem;
using frontend::SelectStmt;
using frontend::WalkStep;
using plan::is_range_op;
using plan::mirror;

// A highest of 0 doubles as "none seen", which relies on parameters being numbered from 1. With
// stop_at_first set, highest is merely the first number met, so it may be compared with 0 but not
// used as a maximum.
class ParameterFinder final : public ExprVisitor {
 public:
  std::size_t highest = 0;
  bool stop_at_first = false;
  WalkStep visit(const Expr& e) override {
    if (const auto* p = e.as<Expr::Parameter>()) {
      highest = std::max(highest, p->index);
      if (stop_at_first) return WalkStep::Stop;
    }
    return WalkStep::Continue;
  }
};

// True also when the type cannot be inferred or is Null, so the answer means "could be one of
// these tags" and false means the type is known to be another.
bool untyped_or(const Expr& e, std::initializer_list<TypeTag> tags) {
  const std::optional<DataType> t = e.infer_type();
  if (!t || t->tag() == TypeTag::Null) return true;
  return std::find(tags.begin(), tags.end(), t->tag()) != tags.end();
}

// Changes a to z only and leaves other bytes alone, so the result does not vary with the process
// locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

class SessionFinder final : public ExprVisitor {
 public:
  bool stable = true;
  WalkStep visit(const Expr& e) override {
    if (!depends(e)) return WalkStep::Continue;
    stable = false;
    return WalkStep::Stop;
  }

 private:
  // Judges this node alone. Operands and arguments get their own visit because the walk continues
  // after a false answer, so `default: return false` does not clear what lies beneath the
  // operator.
  static bool depends(const Expr& e) {
    if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>() ||
        e.is<Expr::WindowFunction>() || e.is<Expr::Quantified>()) {
      return true;
    }
    if (const auto* b = e.as<Expr::BinaryOp>()) {
      switch (b->op) {
        case BinaryOperator::JsonPathExistsTz:
        case BinaryOperator::JsonPathMatchTz: return true;
        case BinaryOperator::JsonPathExists: return frontend::jsonpath_uses_session_tz(&*b->right);
        // This operator counts only when its operands could be JSON on the left and text on the
        // right; with operand types known to be others, the path check is not consulted.
        case BinaryOperator::JsonPathMatch:
          return untyped_or(*b->left, {TypeTag::Json, TypeTag::Jsonb}) &&
                 untyped_or(*b->right, {TypeTag::Text}) && frontend::jsonpath_uses_session_tz(&*b->right);
        default: return false;
      }
    }
    if (const auto* f = e.as<Expr::Function>()) return !frontend::is_deterministic_call(upper(f->name), f->args);
    return false;
  }
};

// The column part of a plain or qualified reference.
const std::string* column_part(const Expr& e) {
  if (const auto* c = e.as<Expr::Column>()) return &c->name;
  if (const auto* q = e.as<Expr::QualifiedColumn>()) return &q->column;
  return nullptr;
}

// A literal fills the Value alternative and a parameter its number, so callers can tell `5` from
// `$5`. Anything else gives none, even a constant expression such as `1 + 1`.
std::optional<KeySlotValue> constant_operand(const Expr& e) {
  if (const auto* lit = e.as<Expr::Literal>()) return KeySlotValue(lit->value);
  if (const auto* p = e.as<Expr::Parameter>()) return KeySlotValue(p->index);
  return std::nullopt;
}

// Any qualifier is ignored: both `t.a` and `u.a` match "a". Callers therefore need an expression
// in which the name can mean just one column.
bool names_column(const Expr& e, std::string_view column) {
  const std::string* name = column_part(e);
  return name != nullptr && name->size() == column.size() && eq_ignore_ascii_case(*name, column);
}

// Normalizes the comparison so that the column is on the left: `5 < a` is stored as `a > 5`.
// Nothing is appended when it returns false, as for `a < b`, where neither side is a constant.
bool one_range_bound(const Expr& e, std::string_view column, std::vector<RangeBound>& bounds) {
  const auto* b = e.as<Expr::BinaryOp>();
  if (b == nullptr || !is_range_op(b->op)) return false;
  if (names_column(*b->left, column)) {
    if (auto v = constant_operand(*b->right)) {
      bounds.push_back(RangeBound{b->op, std::move(*v)});
      return true;
    }
  }
  if (names_column(*b->right, column)) {
    if (auto v = constant_operand(*b->left)) {
      bounds.push_back(RangeBound{mirror(b->op), std::move(*v)});
      return true;
    }
  }
  return false;
}

std::optional<std::size_t> column_index(const TableSchema& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const std::string& c = table.columns[i].name;
    if (c.size() == name.size() && eq_ignore_ascii_case(c, name)) return i;
  }
  return std::nullopt;
}

}  // namespace

bool select_has_subquery(const SelectStmt& s) {
  auto has = [](const Expr& e) { return frontend::contains_subquery(e); };
  if (s.where_clause && has(*s.where_clause)) return true;
  if (s.having && has(*s.having)) return true;
  for (const SelectItem& item : s.columns) {
    if (const auto* e = item.expression(); e != nullptr && has(e->expr)) return true;
  }
  for (const auto& o : s.order_by) {
    if (has(o.expr)) return true;
  }
  for (const Expr& g : s.group_by) {
    if (has(g)) return true;
  }
  for (const auto& j : s.joins) {
    if (j.on_clause && has(*j.on_clause)) return true;
  }
  if (s.limit && has(*s.limit)) return true;
  if (s.offset && has(*s.offset)) return true;
  return false;
}

// `found` is only ever raised, never reset, so one flag can gather the answer over several calls;
// the caller must start it at false.
void select_has_parameter(const SelectStmt& select, bool& found) {
  ParameterFinder f;
  f.stop_at_first = true;
  frontend::walk(select, f);
  if (f.highest > 0) found = true;
}

void query_has_parameter(const frontend::QueryBody& body, bool& found) {
  ParameterFinder f;
  f.stop_at_first = true;
  frontend::walk(body, f);
  if (f.highest > 0) found = true;
}

void statement_has_parameter(const frontend::Statement& statement, bool& found) {
  ParameterFinder f;
  f.stop_at_first = true;
  frontend::walk(statement, f);
  if (f.highest > 0) found = true;
}

// Leaves stop_at_first off because the maximum needs the full walk: a statement using `$3` and
// then `$1` gives 3, even though `$2` never occurs.
std::size_t statement_param_count(const frontend::Statement& statement) {
  ParameterFinder f;
  frontend::walk(statement, f);
  return f.highest;
}

// `stable` is only ever lowered, so the caller starts it at true and may pass it through several
// calls.
void expr_depends_on_session(const Expr& expr, bool& stable) {
  SessionFinder f;
  frontend::walk(expr, f);
  if (!f.stable) stable = false;
}

void select_depends_on_session(const SelectStmt& select, bool& stable) {
  SessionFinder f;
  frontend::walk(select, f);
  if (!f.stable) stable = false;
}

void statement_depends_on_session(const frontend::Statement& statement, bool& stable) {
  SessionFinder f;
  frontend::walk(statement, f);
  if (!f.stable) stable = false;
}

// Left sides are handled by recursion and right sides by the loop, so bounds are appended in
// written order. For column a, `a > 1 AND 10 >= a` yields `> 1` and then `<= 10`. One condition of
// any other kind fails the whole chain.
bool column_range_bounds(const Expr& where, std::string_view column, std::vector<RangeBound>& bounds) {
  const Expr* e = &where;
  for (;;) {
    const auto* b = e->as<Expr::BinaryOp>();
    if (b == nullptr || b->op != BinaryOperator::And) return one_range_bound(*e, column, bounds);
    if (!column_range_bounds(*b->left, column, bounds)) return false;
    e = &*b->right;
  }
}

// Only the expression's name is folded; `lowered` must already be in lower case or nothing
// containing letters in upper case will match.
bool is_named_column(std::string_view lowered, const Expr& expr) {
  const std::string* name = column_part(expr);
  if (name == nullptr || name->size() != lowered.size()) return false;
  return ascii_lowercase(*name).view() == lowered;
}

std::optional<std::vector<KeySlotValue>> primary_key_equalities(
    std::string_view reference, const TableSchema& table,
    std::span<const std::vector<std::string>> other_scopes, const Expr* where) {
  // Without this check an empty key would leave no slot unfilled and return an empty list, which
  // reads as "every key column is fixed".
  if (table.primary_key.empty() || where == nullptr) return std::nullopt;
  // Under a non-binary collation `=` may hold between different strings, so one constant need not
  // identify one stored key value.
  for (std::uint16_t p : table.primary_key) {
    const TableColumn& c = table.columns.at(p);
    if (c.data_type.tag() == TypeTag::Text && c.collation != Collation::Binary) return std::nullopt;
  }
  // The primary-key slot a reference resolves to.
  auto key_slot = [&](const Expr& e) -> std::optional<std::size_t> {
    std::optional<std::size_t> column;
    if (const auto* q = e.as<Expr::QualifiedColumn>()) {
      if (q->table.size() != reference.size() || !eq_ignore_ascii_case(q->table, reference)) return std::nullopt;
      column = column_index(table, q->column);
    } else if (const auto* c = e.as<Expr::Column>()) {
      // A bare name that another scope also holds may not mean this table's column, so it cannot
      // fix a key slot.
      for (const auto& scope : other_scopes) {
        for (const std::string& n : scope) {
          if (n.size() == c->name.size() && eq_ignore_ascii_case(n, c->name)) return std::nullopt;
        }
      }
      column = column_index(table, c->name);
    }
    if (!column) return std::nullopt;
    // The slot is the place within the key, not within the table: with primary_key {2, 0}, table
    // column 0 is slot 1.
    for (std::size_t k = 0; k < table.primary_key.size(); ++k) {
      if (table.primary_key[k] == *column) return k;
    }
    return std::nullopt;
  };
  std::vector<std::optional<KeySlotValue>> slots(table.primary_key.size());
  std::vector<const Expr*> stack{where};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    const auto* b = e->as<Expr::BinaryOp>();
    // Conditions other than AND and `=` are passed over rather than failing the search, and an OR
    // is not entered. `id = 1 AND x > 3` still gives [1], so the result does not stand for the
    // whole WHERE.
    if (b == nullptr) continue;
    if (b->op == BinaryOperator::And) {
      stack.push_back(&*b->left);
      stack.push_back(&*b->right);
      continue;
    }
    if (b->op != BinaryOperator::Eq) continue;
    std::optional<std::size_t> slot;
    std::optional<KeySlotValue> value;
    // The work is done by the assignments in the conditions, hence the empty body. The second test
    // overwrites whatever the first left in slot and value, which lets `5 = id` succeed.
    if ((slot = key_slot(*b->left)) && (value = constant_operand(*b->right))) {
    } else if ((slot = key_slot(*b->right)) && (value = constant_operand(*b->left))) {
    } else {
      continue;
    }
    // The right side is popped first, so `id = 1 AND id = 2` keeps 2 and drops 1. The caller still
    // has to apply the WHERE to the row it finds.
    if (!slots[*slot]) slots[*slot] = std::move(*value);
  }
  std::vector<KeySlotValue> out;
  for (auto& s : slots) {
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

bool select_has_aggregate_or_subquery(std::span<const SelectItem> items) {
  for (const SelectItem& item : items) {
    const auto* e = item.expression();
    if (e == nullptr) continue;
    if (frontend::contains_aggregate(e->expr, false) || frontend::contains_subquery(e->expr)) return true;
  }
  return false;
}

// Positions follow the select list and may repeat: `*, a` over columns (a, b) gives 0, 1, 0. A
// qualifier is dropped before the lookup, so `columns` should be those of the one table being
// read.
std::optional<std::vector<std::uint16_t>> select_column_positions(std::span<const SelectItem> items,
                                                                  std::span<const TableColumn> columns) {
  std::vector<std::uint16_t> out;
  for (const SelectItem& item : items) {
    if (std::holds_alternative<SelectItem::AllColumns>(item.item)) {
      for (std::size_t i = 0; i < columns.size(); ++i) out.push_back(static_cast<std::uint16_t>(i));
      continue;
    }
    const auto* e = item.expression();
    const std::string* name = e == nullptr ? nullptr : column_part(e->expr);
    if (name == nullptr) return std::nullopt;
    const std::string lowered = ascii_lowercase(*name).to_string();
    std::optional<std::uint16_t> found;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // The comparison is exact against the folded reference, so it matches only column names held
      // in lower case.
      if (columns[i].name == lowered) {
        found = static_cast<std::uint16_t>(i);
        break;
      }
    }
    if (!found) return std::nullopt;
    out.push_back(*found);
  }
  return out;
}

// Key parts that are not plain columns are left out, so the result can be shorter than the key and
// its indexes need not line up with index.columns.
std::vector<std::uint16_t> index_column_positions(const IndexSchema& index) {
  std::vector<std::uint16_t> out;
  for (const IndexKey& part : index.columns) {
    if (const auto* c = part.column()) out.push_back(c->position);
  }
  return out;
}

// Returning one past the match lets the result serve as the next `from` when looking for
// duplicates. For "a" in {"a", "B", "A"}, starting at 0 gives 1, starting at 1 gives 3, and
// starting at 3 gives none.
std::optional<std::size_t> find_name_ignore_case(std::span<const std::string> names, std::size_t from,
                                                 std::string_view name) {
  for (std::size_t i = from; i < names.size(); ++i) {
    if (names[i].size() == name.size() && eq_ignore_ascii_case(names[i], name)) return i + 1;
  }
  return std::nullopt;
}

}  // namespace orvanta::sql::select
