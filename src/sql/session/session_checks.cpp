/*
 * Searches stored table expressions for JSON path evaluation that depends on the session time
 * zone, and turns the first hit into the refusal of a zone change. A visitor applies the per-node
 * test across an expression tree, and the catalog check runs that scan over generated columns,
 * index keys and index predicates. A separate check decides whether triggers or parameterized
 * expressions block the INSERT fast path. Nothing is remembered between calls, so each answer
 * reflects the catalog as passed in.
 */
#include "sql/session/session_checks.h"

#include <fmt/core.h>

#include "sql/catalog/catalog.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/expr_placement.h"
#include "sql/frontend/expr_walk.h"

namespace orvanta::sql::session {
namespace {

using frontend::BinaryOperator;
using frontend::WalkStep;

// A type that cannot be inferred counts as a match, so doubt leads to a refusal and not to a
// missed dependency.
bool json_or_unknown(const std::optional<DataType>& t) {
  return !t || t->tag() == TypeTag::Json || t->tag() == TypeTag::Jsonb;
}
bool text_or_unknown(const std::optional<DataType>& t) { return !t || t->tag() == TypeTag::Text; }

bool node_uses_session_tz(const Expr& e) {
  if (const auto* f = e.as<Expr::Function>()) {
    std::string upper = f->name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return frontend::is_session_tz_jsonpath_function(upper, f->args);
  }
  const auto* b = e.as<Expr::BinaryOp>();
  if (b == nullptr) return false;
  switch (b->op) {
    case BinaryOperator::JsonPathExistsTz:
    case BinaryOperator::JsonPathMatchTz: return true;
    // Unlike the Tz operators above, which depend on the zone whatever their path says, this one
    // depends on it only if its path operand does.
    case BinaryOperator::JsonPathExists: return frontend::jsonpath_uses_session_tz(b->right.get());
    case BinaryOperator::JsonPathMatch:
      // All three conditions must hold: a left side known to be INTEGER, for instance, rules the
      // dependency out before the path is looked at.
      return json_or_unknown(frontend::infer_type(*b->left)) &&
             text_or_unknown(frontend::infer_type(*b->right)) &&
             frontend::jsonpath_uses_session_tz(b->right.get());
    default: return false;
  }
}

class SessionZoneScan final : public frontend::ExprVisitor {
 public:
  bool found = false;
  WalkStep visit(const Expr& e) override {
    if (node_uses_session_tz(e)) found = true;
    return found ? WalkStep::Stop : WalkStep::Continue;
  }
};

// A null expression, as for an ordinary column or an index without a predicate, uses no zone.
bool uses_zone(const ExprPtr& expr) {
  bool found = false;
  if (expr) expr_uses_session_timezone(*expr, found);
  return found;
}


SqlError zone_refusal(const std::string& what) {
  return SqlError::Unsupported{fmt::format(
      "cannot change the session time zone while {} uses session-dependent JSON path evaluation; "
      "rewrite or drop/recreate that definition first",
      what)};
}

}  // namespace

void expr_uses_session_timezone(const Expr& expr, bool& found) {
  if (found) return;
  SessionZoneScan scan;
  frontend::walk(expr, scan);
  if (scan.found) found = true;
}

std::optional<SqlError> session_zone_dependency(const catalog::Catalog& catalog) {
  for (const auto& [key, entry] : catalog.tables()) {
    const TableSchema& table = *entry;
    for (const TableColumn& column : table.columns) {
      if (uses_zone(column.generated_expr)) {
        return zone_refusal(fmt::format("generated column \"{}.{}\"", table.name, column.name));
      }
    }
    // Columns are checked before indexes, and an index's keys before its predicate. A table with
    // both a dependent column and a dependent predicate is therefore refused by the column's name
    // first.
    for (const IndexSchema& index : table.indexes) {
      for (const IndexKey& key_part : index.columns) {
        if (const auto* expression = key_part.expression(); expression && uses_zone(expression->expr)) {
          return zone_refusal(
              fmt::format("expression key of index \"{}\" on table \"{}\"", index.name, table.name));
        }
      }
      if (uses_zone(index.predicate_expr)) {
        return zone_refusal(
            fmt::format("predicate of partial index \"{}\" on table \"{}\"", index.name, table.name));
      }
    }
  }
  return std::nullopt;
}

bool fast_path_blocked(const catalog::Catalog& catalog) {
  for (const auto& [table, triggers] : catalog.table_triggers()) {
    for (const auto& trigger : triggers) {
      // Disabled triggers do not count, but one enabled trigger on table a also blocks the fast
      // path for an INSERT into table b.
      if (trigger.enabled) return true;
    }
  }
  return catalog.has_parameterized_expressions();
}

std::string lower_ascii_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace orvanta::sql::session
