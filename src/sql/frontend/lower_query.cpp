// Query lowering: refused query clauses, set operations, ORDER BY positions and
// aliases, LIMIT and OFFSET, and the WITH list of a query statement.
#include "sql/frontend/lower_query.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "sql/frontend/lower_clauses.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_function.h"
#include "sql/frontend/lower_select.h"
#include "sql/frontend/lower_statement.h"
#include "sql/frontend/lowering_support.h"
#include "sql/frontend/statement.h"

namespace orvanta::sql::frontend {
namespace {

// ORDER BY n and ORDER BY -n name output positions; the negation of the
// smallest integer saturates to the largest.
std::optional<std::int64_t> order_position(const Expr& e) {
  if (const auto* lit = e.as<Expr::Literal>(); lit && lit->value.is(TypeTag::Integer)) return lit->value.as_integer();
  if (const auto* neg = e.as<Expr::UnaryOp>(); neg && neg->op == UnaryOperator::Neg) {
    const auto* lit = neg->expr->as<Expr::Literal>();
    if (lit && lit->value.is(TypeTag::Integer)) {
      const std::int64_t n = lit->value.as_integer();
      return n == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -n;
    }
  }
  return std::nullopt;
}

Result<std::vector<OrderByItem>, SqlError> lower_query_order_by(const std::optional<parser::OrderBy>& order_by) {
  if (!order_by) return std::vector<OrderByItem>{};
  if (order_by->all) return std::unexpected(unsupported("ORDER BY ALL"));
  std::vector<OrderByItem> items = ORV_TRY(lower_order_by(order_by->exprs));
  for (OrderByItem& item : items) {
    const std::optional<std::int64_t> position = order_position(item.expr);
    if (!position) continue;
    if (*position < 1)
      return std::unexpected(invalid_value("ORDER BY position " + std::to_string(*position) + " out of range"));
    item.output_ordinal = static_cast<std::size_t>(*position - 1);
  }
  return items;
}

// A data-modifying statement as the body of a WITH item: lowered as a
// statement, which must give the statement of the same kind.
Result<QueryBody, SqlError> lower_dml_body(const parser::Statement& s) {
  const char* word = s.as<parser::Insert>()   ? "INSERT"
                     : s.as<parser::Update>() ? "UPDATE"
                     : s.as<parser::Delete>() ? "DELETE"
                                              : nullptr;
  if (!word) return std::unexpected(unsupported("unsupported set expression"));
  Statement lowered = ORV_TRY(lower_statement(s));
  QueryBody out;
  if (InsertStmt* insert = lowered.as<InsertStmt>(); insert && s.as<parser::Insert>()) {
    out.node = boxed(std::move(*insert));
  } else if (UpdateStmt* update = lowered.as<UpdateStmt>(); update && s.as<parser::Update>()) {
    out.node = boxed(std::move(*update));
  } else if (DeleteStmt* del = lowered.as<DeleteStmt>(); del && s.as<parser::Delete>()) {
    out.node = boxed(std::move(*del));
  } else {
    return std::unexpected(parse_error(std::string("expected ") + word + " in WITH-DML body"));
  }
  return out;
}

CompoundOperator compound_operator(parser::SetOperator op) {
  switch (op) {
    case parser::SetOperator::Union: return CompoundOperator::Union;
    case parser::SetOperator::Intersect: return CompoundOperator::Intersect;
    case parser::SetOperator::Except:
    case parser::SetOperator::Minus: return CompoundOperator::Except;
  }
  return CompoundOperator::Union;
}

Result<QueryBody, SqlError> lower_set_operation(const parser::SetOperation& op) {
  using Q = parser::SetQuantifier;
  if (op.quantifier == Q::ByName || op.quantifier == Q::AllByName || op.quantifier == Q::DistinctByName)
    return std::unexpected(unsupported("BY NAME set operations"));
  CompoundSelect out;
  out.op = compound_operator(op.op);
  out.all = op.quantifier == Q::All;
  out.left = boxed(ORV_TRY(lower_query_body(*op.left)));
  out.right = boxed(ORV_TRY(lower_query_body(*op.right)));
  return QueryBody{std::move(out)};
}

}  // namespace

Result<void, SqlError> reject_query_clauses(const parser::Query& q) {
  const char* refused = nullptr;
  if (q.fetch) refused = "FETCH";
  else if (!q.locks.empty()) refused = "query locking clause";
  else if (q.for_clause) refused = "query FOR clause";
  else if (q.settings) refused = "query SETTINGS";
  else if (q.format) refused = "query FORMAT";
  else if (!q.pipes.empty()) refused = "query pipe operators";
  else if (q.order_by && q.order_by->interpolate) refused = "ORDER BY INTERPOLATE";
  else if (!q.limit.limit_by.empty()) refused = "LIMIT BY";
  if (refused) return std::unexpected(unsupported(refused));
  return {};
}

Result<QueryBody, SqlError> lower_query_body(const parser::SetExpr& body) {
  if (const auto* select = std::get_if<parser::Box<parser::Select>>(&body.body)) {
    SelectStmt lowered = ORV_TRY(lower_select(**select));
    return QueryBody{std::move(lowered)};
  }
  if (const auto* op = std::get_if<parser::SetOperation>(&body.body)) return lower_set_operation(*op);
  if (const auto* statement = std::get_if<parser::StatementBody>(&body.body)) return lower_dml_body(*statement->statement);
  // A parenthesised query, VALUES, TABLE name.
  return std::unexpected(unsupported("unsupported set expression"));
}

namespace {

// The name an output column answers to in ORDER BY: its alias, else, for a
// plain column reference, the column's own name (a.id answers to id).
std::optional<std::string> answered_name(const SelectItem::Expression& e) {
  if (e.alias) return lower_ascii(*e.alias);
  if (const auto* c = e.expr.as<Expr::Column>()) return lower_ascii(c->name);
  if (const auto* q = e.expr.as<Expr::QualifiedColumn>()) return lower_ascii(q->column);
  return std::nullopt;
}

// The (qualifier, column) of a plain column reference, lower-cased; the
// qualifier empty for a bare name.
std::optional<std::pair<std::string, std::string>> column_reference(const Expr& e) {
  if (const auto* c = e.as<Expr::Column>()) return std::pair{std::string(), lower_ascii(c->name)};
  if (const auto* q = e.as<Expr::QualifiedColumn>()) return std::pair{lower_ascii(q->table), lower_ascii(q->column)};
  return std::nullopt;
}

// Whether two output columns answering to one ORDER BY name may be different
// values, whatever their aliases: not when they are the same text, nor a bare
// and a qualified reference to one column name (the bare one reads the
// qualified one's column or is itself ambiguous).
bool may_differ(const SelectItem::Expression& a, const SelectItem::Expression& b) {
  if (a.expr.to_sql() == b.expr.to_sql()) return false;
  const auto ra = column_reference(a.expr);
  const auto rb = column_reference(b.expr);
  if (!ra || !rb || ra->second != rb->second) return true;
  return !ra->first.empty() && !rb->first.empty() && ra->first != rb->first;
}

}  // namespace

// A bare ORDER BY name names an output column before any input column; two
// output columns answering to it are ambiguous when they may differ. A
// matched alias sorts by the output name; a matched plain column reference
// by that reference.
Result<void, SqlError> resolve_order_by_aliases(std::vector<OrderByItem>& order_by, std::span<const SelectItem> items) {
  for (OrderByItem& item : order_by) {
    const auto* column = item.expr.as<Expr::Column>();
    if (!column) continue;
    const std::string wanted = lower_ascii(column->name);
    const SelectItem::Expression* match = nullptr;
    bool repeated = false;
    for (const SelectItem& candidate : items) {
      const SelectItem::Expression* e = candidate.expression();
      if (!e || answered_name(*e) != wanted) continue;
      if (match && may_differ(*match, *e)) return std::unexpected(SqlError(SqlError::AmbiguousColumn{column->name}));
      repeated = match != nullptr;
      if (!match) match = e;
    }
    if (!match) continue;
    // Output columns that repeat the name are one value: the sort reads the
    // expression, as the output name would be ambiguous among them.
    if (match->alias && !repeated) item.output_name = *match->alias;
    item.expr = match->expr.clone();
  }
  return {};
}

Result<QueryBody, SqlError> lower_query(const parser::Query& query) {
  ORV_CHECK(reject_query_clauses(query));
  QueryBody body = ORV_TRY(lower_query_body(*query.body));
  std::vector<OrderByItem> order_by = ORV_TRY(lower_query_order_by(query.order_by));
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  if (query.limit.limit && !query.limit.limit_all) limit = ORV_TRY(lower_expr(*query.limit.limit));
  if (query.limit.offset) offset = ORV_TRY(lower_expr(*query.limit.offset));

  if (SelectStmt* select = body.as_select()) {
    ORV_CHECK(resolve_order_by_aliases(order_by, select->columns));
    select->order_by = std::move(order_by);
    select->limit = std::move(limit);
    select->offset = std::move(offset);
  } else if (CompoundSelect* compound = body.as_compound()) {
    compound->order_by = std::move(order_by);
    compound->limit = std::move(limit);
    compound->offset = std::move(offset);
  } else if (!order_by.empty() || limit || offset) {
    return std::unexpected(parse_error("ORDER BY / LIMIT / OFFSET not allowed on DML CTE body"));
  }
  return body;
}

Result<SelectQuery, SqlError> lower_query_with_ctes(const parser::Query& query) {
  SelectQuery out;
  if (query.with) {
    LoweredCtes ctes = ORV_TRY(lower_ctes(*query.with));
    out.ctes = std::move(ctes.ctes);
    out.recursive = ctes.recursive;
  }
  out.body = ORV_TRY(lower_query(query));
  return out;
}

}  // namespace orvanta::sql::frontend
