// Function calls, their arguments, OVER (...) and ORDER BY items.
#include "sql/frontend/lower_function.h"

#include "sql/frontend/expr_walk.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lowering_support.h"

namespace orvanta::sql::frontend {
namespace {

// Turns a parsed call, its OVER specification and ORDER BY items into frontend nodes, and returns
// the first unsupported or malformed piece as an error. lower_function_call drives a call: it
// folds the name to upper case, lowers the arguments, then the FILTER, checks DISTINCT and FILTER
// against the kind of call, and ends in plain_call or a WindowFunction node. The order of those
// steps decides which error is reported when a call has several. Arguments, filters and frame
// offsets go back through lower_expr, so nested calls recurse into the same path.
bool is_offset_window_function(const std::string& name) {
  return name == "LAG" || name == "LEAD" || name == "FIRST_VALUE" || name == "LAST_VALUE";
}

// Gives the text that names a clause in the refusal; a kind outside the listed ones falls through
// to the generic wording.
const char* clause_refusal(parser::FunctionArgClause::Kind kind) {
  using K = parser::FunctionArgClause::Kind;
  switch (kind) {
    case K::NullTreatment: return "function argument NULL treatment";
    case K::OrderBy: return "function argument ORDER BY";
    case K::Limit: return "function argument LIMIT";
    case K::OnOverflow: return "function argument ON OVERFLOW";
    case K::Having: return "function argument HAVING";
    case K::Separator: return "function argument SEPARATOR";
    case K::JsonNullOnNull:
    case K::JsonAbsentOnNull: return "function argument JSON NULL clause";
    case K::JsonReturning: return "function argument JSON RETURNING";
  }
  return "function argument clause";
}

// Steps 3 and 4: the call syntax and its arguments.
Result<CallArgs, SqlError> lower_call_arguments(const parser::Function& call, const std::string& name,
                                                bool offset_window) {
  if (call.parameters) return std::unexpected(unsupported("parametric functions"));
  // IGNORE NULLS is refused for every function. RESPECT NULLS passes only on the four offset
  // functions with OVER, where it is the default behaviour and is simply dropped: LAG(x) RESPECT
  // NULLS OVER (...) is accepted, SUM(x) RESPECT NULLS OVER (...) is not.
  if (call.null_treatment && (*call.null_treatment == parser::NullTreatment::IgnoreNulls || !offset_window))
    return std::unexpected(unsupported("function NULL treatment"));
  if (!call.within_group.empty()) return std::unexpected(unsupported("WITHIN GROUP"));

  const parser::FunctionArguments& args = call.args;
  switch (args.kind) {
    // With no argument list at all, COUNT is marked as COUNT(*) and any other name gets an empty
    // argument list.
    case parser::FunctionArguments::Kind::None: return CallArgs{{}, name == "COUNT"};
    case parser::FunctionArguments::Kind::Subquery: return std::unexpected(unsupported("subquery in function"));
    case parser::FunctionArguments::Kind::List: break;
  }
  for (const parser::FunctionArgClause& clause : args.clauses) {
    // The same rule as for NULL treatment after the parentheses, here for LAG(x RESPECT NULLS):
    // this one clause is skipped, and the first other clause ends the lowering.
    const bool skipped_respect_nulls = offset_window &&
                                       clause.kind == parser::FunctionArgClause::Kind::NullTreatment &&
                                       clause.null_treatment == parser::NullTreatment::RespectNulls;
    if (!skipped_respect_nulls) return std::unexpected(unsupported(clause_refusal(clause.kind)));
  }
  // An empty COUNT() counts rows like COUNT(*). The clauses are checked first, so one written
  // inside the parentheses is still refused.
  if (args.args.empty() && name == "COUNT") return CallArgs{{}, true};
  return lower_count_args(name, args.args);
}

// Step 7: DISTINCT and FILTER, the first that applies wins.
Result<void, SqlError> check_distinct_and_filter(bool distinct, const Boxed<Expr>& filter, bool over,
                                                 bool count_star, bool aggregate) {
  if (distinct && over) return std::unexpected(unsupported("DISTINCT window functions"));
  if (distinct && count_star) return std::unexpected(unsupported("COUNT(DISTINCT *)"));
  if (distinct && !aggregate) return std::unexpected(unsupported("DISTINCT on scalar expressions"));
  if (filter && over) return std::unexpected(unsupported("aggregate FILTER in window functions"));
  if (filter && !aggregate) return std::unexpected(unsupported("FILTER on scalar functions"));
  // Reached only for an aggregate without OVER, since the checks above have returned for every
  // other filtered call.
  if (filter && contains_aggregate(*filter, true))
    return std::unexpected(unsupported("aggregate or window functions in FILTER"));
  return {};
}

// Step 8: a call without OVER.
Result<Expr, SqlError> plain_call(std::string name, CallArgs lowered, bool distinct, Boxed<Expr> filter) {
  std::vector<Expr>& args = lowered.args;
  // COUNT(*) FILTER (WHERE p) becomes a COUNT call with an empty argument list, which can carry
  // the filter; without a filter the dedicated node is enough.
  if (lowered.count_star) {
    if (!filter) return Expr::CountStar{};
    return Expr::Function{"COUNT", {}, false, std::move(filter)};
  }
  // IIF(a, b, c) becomes CASE WHEN a THEN b ELSE c END. The count is checked before the arguments
  // are indexed and moved out.
  if (name == "IIF") {
    if (args.size() != 3) return std::unexpected(parse_error("IIF requires exactly three arguments"));
    Expr::Case c;
    c.conditions.emplace_back(std::move(args[0]), std::move(args[1]));
    c.else_result = boxed(std::move(args[2]));
    return c;
  }
  if (name == "NULLIF") {
    // A call rather than CASE WHEN a = b THEN NULL ELSE a END: the first
    // operand is evaluated once, so a volatile call or a subquery in it runs
    // once and both uses see the same value.
    if (args.size() != 2) return std::unexpected(parse_error("NULLIF requires exactly two arguments"));
    return Expr::Function{std::move(name), std::move(args), false, {}};
  }
  if (name == "COALESCE") {
    if (args.empty()) return std::unexpected(parse_error("COALESCE requires at least one argument"));
    return Expr::Coalesce{std::move(args)};
  }
  return Expr::Function{std::move(name), std::move(args), distinct, std::move(filter)};
}

Result<FrameBound, SqlError> lower_frame_bound(const parser::WindowFrameBound& bound) {
  using K = parser::WindowFrameBound::Kind;
  switch (bound.kind) {
    case K::CurrentRow: return FrameBound{FrameBound::Kind::CurrentRow, {}};
    case K::Preceding:
    case K::Following: {
      const bool preceding = bound.kind == K::Preceding;
      // A bound without an offset is the UNBOUNDED form: UNBOUNDED PRECEDING has none, while 2
      // PRECEDING carries the expression 2.
      if (!bound.offset)
        return FrameBound{preceding ? FrameBound::Kind::UnboundedPreceding : FrameBound::Kind::UnboundedFollowing, {}};
      Expr offset = ORV_TRY(lower_expr(*bound.offset));
      return FrameBound{preceding ? FrameBound::Kind::Preceding : FrameBound::Kind::Following, boxed(std::move(offset))};
    }
  }
  return FrameBound{};
}

}  // namespace

Result<Expr, SqlError> lower_function_call(const parser::Function& call) {
  // Must stay a named local: it lives until the return, so it covers the recursive lowering of
  // arguments, filter and window below.
  LoweringDepth depth;
  if (depth.exceeded()) return std::unexpected(LoweringDepth::error());

  // The name comparisons in this code are exact and against upper case, so count(*) and Count(*)
  // match only because of this folding.
  std::string name = upper_ascii(object_name_to_string(call.name));
  const bool over = call.over || call.over_name;
  const bool offset_window = over && is_offset_window_function(name);

  CallArgs lowered = ORV_TRY(lower_call_arguments(call, name, offset_window));
  const bool distinct = call.args.duplicates == parser::FunctionArguments::Duplicates::Distinct;
  Boxed<Expr> filter;
  if (call.filter) filter = boxed(ORV_TRY(lower_expr(*call.filter)));
  // Needs the argument count, so it follows the argument lowering; for COUNT(*) that count is 0.
  const bool aggregate = is_aggregate_function_name(name, lowered.args.size());
  ORV_CHECK(check_distinct_and_filter(distinct, filter, over, lowered.count_star, aggregate));

  // The IIF, NULLIF and COALESCE rewrites apply only on this path; with OVER the name goes into
  // the WindowFunction as it is.
  if (!over) return plain_call(std::move(name), std::move(lowered), distinct, std::move(filter));
  if (call.over_name) return std::unexpected(unsupported("named windows"));
  WindowSpec spec = ORV_TRY(lower_window_spec(*call.over));
  // The node takes neither DISTINCT nor FILTER; nothing is lost, because check_distinct_and_filter
  // refuses both when OVER is present.
  return Expr::WindowFunction{std::move(name), std::move(lowered.args), std::move(spec)};
}

// Serves every function, not just COUNT; the name decides whether a wildcard is allowed and
// appears in the errors.
Result<CallArgs, SqlError> lower_count_args(const std::string& name, std::span<const parser::FunctionArg> args) {
  CallArgs out;
  out.args.reserve(args.size());
  for (const parser::FunctionArg& arg : args) {
    if (arg.name || std::holds_alternative<parser::QualifiedWildcardArg>(arg.value))
      return std::unexpected(unsupported("function arg type in " + name));
    if (std::holds_alternative<parser::WildcardArg>(arg.value)) {
      // The size test keeps the rule that count_star implies an empty argument list: COUNT(*, a)
      // is refused rather than losing a.
      if (name != "COUNT" || args.size() != 1)
        return std::unexpected(unsupported("wildcard must be the sole argument of COUNT, got " + name));
      out.count_star = true;
      continue;
    }
    out.args.push_back(ORV_TRY(lower_expr(*std::get<parser::Box<parser::Expr>>(arg.value))));
  }
  return out;
}

Result<WindowSpec, SqlError> lower_window_spec(const parser::WindowSpec& spec) {
  if (spec.window_name) return std::unexpected(unsupported("named base windows"));
  WindowSpec out;
  out.partition_by = ORV_TRY(lower_expr_list(spec.partition_by));
  out.order_by = ORV_TRY(lower_order_by(spec.order_by));
  if (!spec.frame) return out;
  const parser::WindowFrame& frame = *spec.frame;
  // Refused before the units are mapped, as the two-way choice below would turn GROUPS into RANGE.
  if (frame.units == parser::WindowFrame::Units::Groups) return std::unexpected(unsupported("GROUPS window frame"));
  // EXCLUDE would change which rows a frame holds; ignoring it would give
  // wrong results, so it is refused like the other unsupported frame forms.
  if (frame.exclude) return std::unexpected(unsupported("window frame EXCLUDE"));
  WindowFrame lowered;
  lowered.units = frame.units == parser::WindowFrame::Units::Rows ? WindowFrameUnits::Rows : WindowFrameUnits::Range;
  lowered.start = ORV_TRY(lower_frame_bound(frame.start));
  // A frame with a single bound, such as ROWS 2 PRECEDING, leaves the end unset.
  if (frame.end) lowered.end = ORV_TRY(lower_frame_bound(*frame.end));
  out.frame = std::move(lowered);
  return out;
}

Result<std::vector<OrderByItem>, SqlError> lower_order_by(std::span<const parser::OrderByExpr> items) {
  std::vector<OrderByItem> out;
  out.reserve(items.size());
  for (const parser::OrderByExpr& item : items) out.push_back(ORV_TRY(lower_order_by_item(item)));
  return out;
}

Result<OrderByItem, SqlError> lower_order_by_item(const parser::OrderByExpr& item) {
  if (item.with_fill) return std::unexpected(unsupported("ORDER BY WITH FILL"));
  OrderByItem out;
  // Looks at the parsed node, before lowering, because a unary plus has to be taken off here. +1
  // yields the plain literal 1, which a query's ORDER BY then reads as output position 1; +a is
  // refused, as its operand is not a numeric literal.
  const auto* plus = item.expr.as<parser::UnaryExpr>();
  if (plus && plus->op == parser::UnaryOp::Plus) {
    // ORDER BY +1 sorts by position 1: the one place a unary plus is kept.
    Expr operand = ORV_TRY(lower_expr(*plus->operand));
    const auto* lit = operand.as<Expr::Literal>();
    if (!lit || !(lit->value.is(TypeTag::Integer) || lit->value.is(TypeTag::Real)))
      return std::unexpected(unsupported("unary op: +"));
    out.expr = std::move(operand);
  } else {
    out.expr = ORV_TRY(lower_expr(item.expr));
  }
  // Compared with false rather than negated, so that an item without ASC or DESC is not taken as
  // descending.
  out.descending = item.asc == false;
  out.nulls_first = item.nulls_first;
  return out;
}

}  // namespace orvanta::sql::frontend
