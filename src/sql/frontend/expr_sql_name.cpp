// Expr::to_sql: the short text that names an output column without alias,
// and the part of a select item's name that references answer to.
//
// Exact rules, because the names reach users: no quoting, escaping or
// parentheses are added; forms without a rule render as "?".
#include <string>

#include "sql/frontend/expr.h"
#include "sql/frontend/query.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql {
namespace {

void append_sql(const Expr& e, std::string& out);

// NULLIF(a, b) is lowered to a call (so that a is evaluated once) but names its
// output column like the CASE WHEN a = b THEN NULL ELSE a END it means.
bool is_nullif(const Expr::Function& f) {
  return f.name == "NULLIF" && f.args.size() == 2 && !f.distinct && !f.filter;
}

void append_list(const std::vector<Expr>& args, std::string& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    append_sql(args[i], out);
  }
}

void append_sql(const Expr& e, std::string& out) {
  if (const auto* lit = e.as<Expr::Literal>()) {
    // Room for the text and the punctuation after it: a long literal is then
    // copied once, not again at each character that follows.
    if (lit->value.is(TypeTag::Text)) out.reserve(out.size() + lit->value.as_text().size() + 64);
    lit->value.fmt_display(out);
  } else if (const auto* c = e.as<Expr::Column>()) {
    out += c->name;
  } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    out += q->table;
    out += '.';
    out += q->column;
  } else if (const auto* b = e.as<Expr::BinaryOp>()) {
    append_sql(*b->left, out);
    out += ' ';
    out += frontend::binary_operator_sql(b->op);
    out += ' ';
    append_sql(*b->right, out);
  } else if (const auto* f = e.as<Expr::Function>(); f && is_nullif(*f)) {
    out += '?';  // NULLIF keeps the name of the CASE it stands for
  } else if (const auto* f = e.as<Expr::Function>()) {
    out += f->name;
    if (f->distinct) {
      out += "(DISTINCT ";
      append_list(f->args, out);
      out += ')';
    } else if (f->args.empty() && f->name == "COUNT") {
      out += "(*)";
    } else {
      out += '(';
      append_list(f->args, out);
      out += ')';
    }
    if (f->filter) {
      out += " FILTER (WHERE ";
      append_sql(*f->filter, out);
      out += ')';
    }
  } else if (e.is<Expr::CountStar>()) {
    out += "COUNT(*)";
  } else if (const auto* w = e.as<Expr::WindowFunction>()) {
    out += w->name;
    out += '(';
    append_list(w->args, out);
    out += ')';
  } else {
    out += '?';
  }
}

}  // namespace

std::string Expr::to_sql() const {
  std::string out;
  append_sql(*this, out);
  return out;
}

namespace frontend {

std::string output_name(const SelectItem::Expression& e) { return e.alias ? *e.alias : e.expr.to_sql(); }

std::uint32_t output_answer_from(const SelectItem::Expression& e) {
  if (e.answer_from) return *e.answer_from;
  if (e.alias || e.expr.as<Expr::Column>() != nullptr) return 0;
  // The text is the qualifier, '.', then the column (append_sql).
  if (const auto* q = e.expr.as<Expr::QualifiedColumn>()) return static_cast<std::uint32_t>(q->table.size() + 1);
  return kAnswerPastLastDot;
}

void keep_output_name(SelectItem::Expression& e) {
  if (e.alias) return;
  e.answer_from = output_answer_from(e);
  e.alias = e.expr.to_sql();
}

void keep_output_name(SelectItem::Expression& e, std::string written, std::uint32_t answer_from) {
  if (e.alias || e.expr.to_sql() == written) return;
  e.answer_from = answer_from;
  e.alias = std::move(written);
}

}  // namespace frontend

}  // namespace orvanta::sql
