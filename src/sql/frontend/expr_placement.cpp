// Placement rules over the parser's tree and the lowered tree.
#include "sql/frontend/expr_placement.h"

#include <array>

#include "sql/frontend/expr_walk.h"
#include "sql/frontend/jsonpath_probe.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lowering_support.h"

namespace orvanta::sql::frontend {
namespace {

// Refuses or reports constructs that a clause may not hold, over two trees. Checks on the parser's
// tree run through the recursive placement(), which returns the first refusal as an error naming
// the clause. Checks on the lowered tree hand a small visitor to walk(); it records its first
// finding, stops the walk, and the calling function turns the finding into an error or a plain
// value. The time zone checks also lean on infer_type() and literal_text_of(), and they count
// whatever those cannot determine as dependent.
constexpr std::array<std::string_view, 19> kPlacementAggregates = {
    "SUM", "AVG", "MIN", "MAX", "COUNT", "EVERY", "BIT_OR", "BIT_AND", "BOOL_OR", "BOOL_AND",
    "STDDEV", "STDDEV_POP", "STDDEV_SAMP", "VAR_POP", "VAR_SAMP", "VARIANCE", "ARRAY_AGG", "STRING_AGG",
    "GROUP_CONCAT",
};

// `windows`: refuse window calls too; otherwise they are left, unentered, to
// the refusal of the clause that meets them later.
Result<void, SqlError> placement(const parser::Expr& e, std::string_view clause, bool windows) {
  namespace p = parser;
  if (const auto* b = e.as<p::BinaryExpr>()) {
    // The left side goes first, so when both sides hold a refused call the error is about the left
    // one.
    ORV_CHECK(placement(*b->left, clause, windows));
    return placement(*b->right, clause, windows);
  }
  if (const auto* u = e.as<p::UnaryExpr>()) return placement(*u->operand, clause, windows);
  if (const auto* n = e.as<p::Nested>()) return placement(*n->inner, clause, windows);
  if (const auto* c = e.as<p::Cast>()) return placement(*c->operand, clause, windows);
  if (const auto* c = e.as<p::Case>()) {
    for (const p::WhenClause& w : c->whens) {
      ORV_CHECK(placement(w.condition, clause, windows));
      ORV_CHECK(placement(w.result, clause, windows));
    }
    if (c->else_result) return placement(*c->else_result, clause, windows);
    return {};
  }
  const auto* call = e.as<p::FunctionCall>();
  // A node kind without a branch above ends the descent with success, so a new parser node that
  // can hold calls needs its own branch.
  if (!call) return {};
  const p::Function& f = call->function;
  // This test precedes the name test, so SUM(x) OVER () is handled as a window call and not as an
  // aggregate.
  if (f.over || f.over_name) {
    if (!windows) return {};
    return std::unexpected(unsupported("window functions are not allowed in " + std::string(clause)));
  }
  if (!f.name.parts.empty()) {
    // Only the last part of a dotted name counts, in upper case, so s.sum(x) is matched as SUM.
    const std::string last = upper_ascii(f.name.parts.back().value);
    // MIN and MAX with more than one argument are the scalar least and
    // greatest, which any clause may hold.
    const bool scalar_min_max = (last == "MIN" || last == "MAX") &&
                                f.args.kind == p::FunctionArguments::Kind::List && f.args.args.size() > 1;
    for (std::string_view agg : kPlacementAggregates)
      if (last == agg && !scalar_min_max)
        return std::unexpected(unsupported("aggregate functions are not allowed in " + std::string(clause)));
  }
  // The name test stands before this return, so an aggregate call is refused even when its
  // arguments are not a list.
  if (f.args.kind != p::FunctionArguments::Kind::List) return {};
  for (const p::FunctionArg& arg : f.args.args) {
    if (arg.name) continue;
    if (const auto* value = std::get_if<p::Box<p::Expr>>(&arg.value)) ORV_CHECK(placement(**value, clause, windows));
  }
  return {};
}

// An unknown type counts as a match, so a column on the left of a path operator is still examined,
// while a TO_TSVECTOR call there is ruled out.
bool json_or_unknown(const std::optional<DataType>& t) {
  return !t || t->tag() == TypeTag::Json || t->tag() == TypeTag::Jsonb;
}
bool text_or_unknown(const std::optional<DataType>& t) { return !t || t->tag() == TypeTag::Text; }

class TimeDependenceScan final : public ExprVisitor {
 public:
  // Once the kind is no longer None the walk stops, so a finding is not overwritten by a later
  // node.
  TimeDependence found;

  WalkStep visit(const Expr& e) override {
    if (const auto* f = e.as<Expr::Function>()) {
      const std::string upper = upper_ascii(f->name);
      // The volatile test comes first. The upper-cased name serves only for comparing; the stored
      // spelling goes into the finding and from there into the error message.
      if (is_volatile_function_call(upper, f->args)) {
        found = {TimeDependence::Kind::VolatileCall, f->name};
      } else if (is_session_tz_jsonpath_function(upper, f->args)) {
        found.kind = TimeDependence::Kind::SessionTimeZone;
      }
    } else if (const auto* b = e.as<Expr::BinaryOp>()) {
      bool dependent = false;
      switch (b->op) {
        case BinaryOperator::JsonPathExistsTz:
        case BinaryOperator::JsonPathMatchTz: dependent = true; break;
        // The path is the right operand. This operator is judged by the path alone, without a look
        // at the operand types.
        case BinaryOperator::JsonPathExists: dependent = jsonpath_uses_session_tz(b->right.get()); break;
        case BinaryOperator::JsonPathMatch:
          // The types are tested first because a right operand that is no text literal would count
          // as dependent by itself. TO_TSVECTOR(a) on the left infers as TsVector, so that match
          // is not reported.
          dependent = json_or_unknown(infer_type(*b->left)) && text_or_unknown(infer_type(*b->right)) &&
                      jsonpath_uses_session_tz(b->right.get());
          break;
        default: break;
      }
      if (dependent) found.kind = TimeDependence::Kind::SessionTimeZone;
    }
    return found.kind == TimeDependence::Kind::None ? WalkStep::Continue : WalkStep::Stop;
  }
};

class StoredRules final : public ExprVisitor {
 public:
  // The view points at string literals, so it stays valid after the visitor is gone.
  std::optional<std::string_view> category;

  WalkStep visit(const Expr& e) override {
    // A node is seen before its children, so the outermost construct decides the category:
    // SUM(t.a) reports aggregates, not cross-table references.
    if (e.is<Expr::QualifiedColumn>()) {
      category = "cross-table references";
    } else if (const auto* f = e.as<Expr::Function>()) {
      // The argument count matters: MAX(a) is an aggregate, while MAX(a, b) is not and the walk
      // goes on into its arguments.
      if (is_aggregate_function_name(f->name, f->args.size())) {
        category = "aggregates";
      } else if (is_volatile_function_call(upper_ascii(f->name), f->args)) {
        category = "non-deterministic functions";
      }
    } else if (e.is<Expr::CountStar>()) {
      category = "aggregates";
    } else if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) {
      category = "subqueries";
    } else if (const auto* q = e.as<Expr::Quantified>();
               q && std::holds_alternative<Expr::Quantified::Subquery>(q->right)) {
      category = "subqueries";
    } else if (e.is<Expr::Parameter>()) {
      category = "bound parameters";
    } else if (e.is<Expr::WindowFunction>()) {
      category = "window functions";
    }
    return category ? WalkStep::Stop : WalkStep::Continue;
  }
};

}  // namespace

Result<void, SqlError> check_aggregate_window_placement(const parser::Expr& expr, std::string_view clause) {
  return placement(expr, clause, true);
}

Result<void, SqlError> check_aggregate_placement(const parser::Expr& expr, std::string_view clause) {
  return placement(expr, clause, false);
}

TimeDependence scan_time_dependence(const Expr& expr) {
  TimeDependenceScan scan;
  walk(expr, scan);
  return scan.found;
}

Result<void, SqlError> check_session_tz_jsonpath(const Expr& expr, std::string_view clause) {
  const TimeDependence found = scan_time_dependence(expr);
  switch (found.kind) {
    case TimeDependence::Kind::None: return {};
    case TimeDependence::Kind::VolatileCall:
      return std::unexpected(
          unsupported("volatile function " + found.function + "() not allowed in " + std::string(clause)));
    case TimeDependence::Kind::SessionTimeZone:
      return std::unexpected(
          unsupported("session-time-zone-dependent JSON path evaluation not allowed in " + std::string(clause)));
  }
  // The switch returns for each enumerator; this line gives the function a value on the remaining
  // path.
  return {};
}

bool is_session_tz_jsonpath_function(std::string_view n, std::span<const Expr> args) {
  if (n == "JSONB_PATH_EXISTS_TZ" || n == "JSONB_PATH_MATCH_TZ" || n == "JSONB_PATH_QUERY_TZ" ||
      n == "JSONB_PATH_QUERY_FIRST_TZ" || n == "JSONB_PATH_QUERY_ARRAY_TZ") {
    return true;
  }
  if (n == "JSON_VALUE" || n == "JSON_QUERY" || n == "JSON_EXISTS" || n == "JSONB_PATH_MATCH" ||
      n == "JSONB_PATH_EXISTS" || n == "JSONB_PATH_QUERY_FIRST" || n == "JSONB_PATH_QUERY_ARRAY") {
    // The path is the second argument. A call with fewer than two arguments passes null, which
    // counts as dependent.
    return jsonpath_uses_session_tz(args.size() >= 2 ? &args[1] : nullptr);
  }
  return false;
}

bool is_deterministic_call(std::string_view upper_name, std::span<const Expr> args) {
  if (is_volatile_function_call(upper_name, args)) return false;
  if (is_session_tz_jsonpath_function(upper_name, args)) return false;
  // DATE() and DATE('now') have already returned false as volatile. Of the rest, a literal such as
  // DATE('2024-01-01') gives true and DATE(col) gives false, since the column's text is not known
  // here.
  if (upper_name == "DATE" || upper_name == "TIME" || upper_name == "DATETIME") {
    return !args.empty() && args.front().is<Expr::Literal>();
  }
  return true;
}

bool jsonpath_uses_session_tz(const Expr* path_arg) {
  if (!path_arg) return true;
  const auto text = literal_text_of(*path_arg);
  // A path that cannot be read as literal text gives true, so callers refuse it instead of
  // assuming a fixed result.
  return !text || jsonpath_text_uses_session_tz(*text);
}

std::optional<std::string_view> literal_text_of(const Expr& expr) {
  if (const auto* lit = expr.as<Expr::Literal>(); lit && lit->value.is(TypeTag::Text)) return lit->value.as_text();
  // The recursion peels nested wrappers in either order. A cast to a type other than TEXT ends the
  // search with no text.
  if (const auto* cast = expr.as<Expr::Cast>(); cast && cast->data_type.tag() == TypeTag::Text && cast->expr)
    return literal_text_of(*cast->expr);
  if (const auto* collate = expr.as<Expr::Collate>(); collate && collate->expr) return literal_text_of(*collate->expr);
  return std::nullopt;
}

std::optional<std::string_view> check_stored_expr_rules(const Expr& expr) {
  StoredRules rules;
  walk(expr, rules);
  return rules.category;
}

Result<void, SqlError> refuse_bound_parameters(const Expr& expr, std::string_view clause) {
  bool found = false;
  class Finder final : public ExprVisitor {
   public:
    explicit Finder(bool& f) : found_(f) {}
    WalkStep visit(const Expr& e) override {
      if (!e.is<Expr::Parameter>()) return WalkStep::Continue;
      found_ = true;
      return WalkStep::Stop;
    }

   private:
    bool& found_;
  } finder(found);
  // The walk enters subqueries, so the $1 in EXISTS (SELECT a FROM t WHERE b = $1) is found too.
  walk(expr, finder);
  if (!found) return {};
  return std::unexpected(unsupported(std::string(clause) + " cannot contain bound parameters"));
}

std::optional<DataType> infer_type(const Expr& expr) {
  if (const auto* lit = expr.as<Expr::Literal>()) return lit->value.data_type();
  if (const auto* bound = expr.as<Expr::BoundColumn>()) return bound->value.data_type();
  if (const auto* f = expr.as<Expr::Function>()) {
    // Names are compared exactly as stored, without the upper-casing that the visitors above do.
    if (f->name == "TO_TSVECTOR" || f->name == "STRIP" || f->name == "SETWEIGHT") {
      return DataType(TypeTag::TsVector);
    }
    if (f->name == "TO_TSQUERY" || f->name == "PLAINTO_TSQUERY" || f->name == "PHRASETO_TSQUERY" ||
        f->name == "WEBSEARCH_TO_TSQUERY") {
      return DataType(TypeTag::TsQuery);
    }
    return std::nullopt;
  }
  // The target type settles the answer, so the operand is not inspected.
  if (const auto* cast = expr.as<Expr::Cast>()) return cast->data_type;
  if (const auto* collate = expr.as<Expr::Collate>(); collate && collate->expr) return infer_type(*collate->expr);
  return std::nullopt;
}

bool has_runtime_bound_columns(const Expr& expr) {
  class Finder final : public ExprVisitor {
   public:
    bool found = false;
    WalkStep visit(const Expr& e) override {
      // Plain assignment is enough: the walk stops at the first true, so no later node can reset
      // it.
      found = e.is<Expr::BoundColumn>() || e.is<Expr::InputRef>();
      return found ? WalkStep::Stop : WalkStep::Continue;
    }
  } finder;
  walk(expr, finder);
  return finder.found;
}

}  // namespace orvanta::sql::frontend
