// SELECT lowering, joins and select items.
#include "sql/frontend/lower_select.h"

#include "sql/frontend/lower_clauses.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_from.h"
#include "sql/frontend/lowering_support.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace {

using Unit = Result<void, SqlError>;

// Lowers a parsed SELECT into a SelectStmt and refuses the forms that have no lowering here.
// lower_select first rejects whole features, then lowers FROM, the select items, WHERE, GROUP BY
// and HAVING in that order, so an error in FROM is reported before one in the select list. FROM is
// flattened: the first item fills the from fields, and everything after it becomes one
// left-to-right list of joins. lower_join and the comma handling share join_from_item to build the
// entries of that list.
Unit refuse_select(const char* what) { return std::unexpected(unsupported(what)); }

// The features refused before anything is lowered, in their reporting order.
Unit reject_select_features(const parser::Select& s) {
  if (!s.hints.empty()) return refuse_select("SELECT optimizer hints");
  if (!s.modifiers.empty()) return refuse_select("SELECT modifiers");
  if (s.top) return refuse_select("SELECT TOP");
  // Runs ahead of lower_wildcard_options, so in a SELECT an unqualified * with EXCLUDE is reported
  // with this text and before SELECT INTO and the refusals after it.
  for (const parser::SelectItem& item : s.projection)
    if (item.kind == parser::SelectItem::Kind::Wildcard && item.options.exclude) return refuse_select("SELECT EXCLUDE");
  if (s.into) return refuse_select("SELECT INTO");
  if (!s.lateral_views.empty()) return refuse_select("LATERAL VIEW");
  if (s.prewhere) return refuse_select("PREWHERE");
  if (s.connect_by) return refuse_select("CONNECT BY");
  if (!s.cluster_by.empty()) return refuse_select("CLUSTER BY");
  if (!s.distribute_by.empty()) return refuse_select("DISTRIBUTE BY");
  if (!s.sort_by.empty()) return refuse_select("SORT BY");
  if (!s.windows.empty()) return refuse_select("WINDOW definitions");
  if (s.qualify) return refuse_select("QUALIFY");
  if (s.value_table_mode != parser::ValueTableMode::None) return refuse_select("SELECT value table mode");
  // FROM t alone is refused, while FROM t SELECT a has a projection and passes.
  if (s.from_first && s.projection.empty()) return refuse_select("FROM without SELECT");
  return {};
}

Result<JoinType, SqlError> lower_join_kind(parser::JoinKind kind) {
  using K = parser::JoinKind;
  switch (kind) {
    case K::Inner: return JoinType::Inner;
    case K::Left: return JoinType::Left;
    case K::Right: return JoinType::Right;
    case K::Full: return JoinType::FullOuter;
    case K::Cross: return JoinType::Cross;
    default: return std::unexpected(unsupported("join type: " + parser::join_kind_sql(kind)));
  }
}

// A JsonTableSpec in the item is not carried over, so callers must refuse such an item first, as
// both do here. The ON clause is left for lower_join to fill.
JoinClause join_from_item(JoinType type, FromItem item) {
  JoinClause out;
  out.join_type = type;
  out.table = TableRef{std::move(item.name), std::move(item.alias), std::move(item.args)};
  out.subquery = std::move(item.subquery);
  return out;
}

// The FROM clause: the first item into the from* fields, every join and every
// further comma-separated item into `joins`.
Unit lower_from_clause(std::span<const parser::TableWithJoins> from, SelectStmt& out) {
  // FROM a, b JOIN c ON p gives a in the from fields and then two joins: Cross with b, Inner with
  // c on p. The order of the list is the order of execution.
  for (std::size_t i = 0; i < from.size(); ++i) {
    FromItem item = ORV_TRY(lower_table_factor(from[i].relation));
    if (i == 0) {
      out.from = std::move(item.name);
      out.from_alias = std::move(item.alias);
      out.from_args = std::move(item.args);
      out.from_subquery = std::move(item.subquery);
      out.from_json_table = std::move(item.json_table);
    } else {
      if (item.json_table) return refuse_select("JSON_TABLE in extra FROM positions not supported");
      out.joins.push_back(join_from_item(JoinType::Cross, std::move(item)));
    }
    for (const parser::Join& join : from[i].joins) {
      JoinClause lowered = ORV_TRY(lower_join(join));
      // The joins are run left to right, so `a, b RIGHT JOIN c` would pad c
      // against a x b where SQL pads it against b alone, then crosses with a.
      if (i > 0 && (lowered.join_type == JoinType::Right || lowered.join_type == JoinType::FullOuter)) {
        return refuse_select("RIGHT or FULL JOIN after a comma-separated FROM item");
      }
      out.joins.push_back(std::move(lowered));
    }
  }
  // Runs once the list is complete, so any other refusal in FROM is reported first. LATERAL stays
  // allowed under inner, left and cross joins.
  for (const JoinClause& j : out.joins) {
    if (j.subquery && j.subquery->lateral && (j.join_type == JoinType::Right || j.join_type == JoinType::FullOuter))
      return refuse_select("LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN");
  }
  return {};
}

// A missing GROUP BY gives an empty list, not an error.
Result<std::vector<Expr>, SqlError> lower_group_by(const std::optional<parser::GroupBy>& group_by) {
  if (!group_by) return std::vector<Expr>{};
  if (group_by->all) return std::unexpected(unsupported("GROUP BY ALL"));
  if (!group_by->modifiers.empty()) return std::unexpected(unsupported("GROUP BY modifiers"));
  return lower_expr_list(group_by->exprs);
}

}  // namespace

// AllColumns carries no options, so an option that got past this check would be silently ignored.
Result<void, SqlError> lower_wildcard_options(const parser::WildcardOptions& o) {
  if (o.ilike) return refuse_select("wildcard ILIKE");
  if (o.exclude) return refuse_select("wildcard EXCLUDE");
  if (o.except) return refuse_select("wildcard EXCEPT");
  if (o.replace) return refuse_select("wildcard REPLACE");
  if (o.rename) return refuse_select("wildcard RENAME");
  return {};
}

Result<JoinClause, SqlError> lower_join(const parser::Join& join) {
  if (join.global) return std::unexpected(unsupported("GLOBAL JOIN"));
  const JoinType type = ORV_TRY(lower_join_kind(join.kind));
  // The relation is lowered before the constraint is looked at, so an error inside it is reported
  // ahead of a refused USING or NATURAL.
  FromItem item = ORV_TRY(lower_table_factor(join.relation));
  if (item.json_table) return std::unexpected(unsupported("JSON_TABLE on right side of JOIN"));
  JoinClause out = join_from_item(type, std::move(item));
  using C = parser::JoinConstraint::Kind;
  switch (join.constraint.kind) {
    // A join without a constraint keeps its type and has no ON clause.
    case C::None: break;
    case C::On: out.on_clause = ORV_TRY(lower_expr(*join.constraint.on)); break;
    case C::Using:
    case C::Natural: return std::unexpected(unsupported("join constraint: " + parser::to_sql(join.constraint)));
  }
  return out;
}

// An unaliased item is named by its text as written: when a qualifier was
// written in another letter case than the folded one (SELECT T.a), that text
// becomes the item's alias, so the output column keeps the written name.
namespace {
// Renders the item twice, folded and as written, and returns the written text only if the two
// differ: T.a against t.a gives the alias T.a, while t.a gives none.
std::optional<std::string> written_name(const parser::Expr& written, const Expr& lowered) {
  // has_qualified_column reports through this flag; without a qualifier the second lowering is
  // skipped.
  bool qualified = false;
  lowered.has_qualified_column(qualified);
  if (!qualified) return std::nullopt;
  // Must be alive while lower_expr runs below, since it is what makes that second lowering keep
  // the qualifiers' letter case.
  const WrittenQualifiers keep;
  auto as_written = lower_expr(written);
  // The item itself has already been lowered, so a failure here only costs the written name and is
  // not passed on.
  if (!as_written) return std::nullopt;
  std::string name = as_written->to_sql();
  if (name == lowered.to_sql()) return std::nullopt;
  return name;
}
}  // namespace

Result<SelectItem, SqlError> lower_select_item(const parser::SelectItem& item) {
  using K = parser::SelectItem::Kind;
  switch (item.kind) {
    case K::Expr: {
      Expr e = ORV_TRY(lower_expr(item.expr));
      std::optional<std::string> alias = written_name(item.expr, e);
      return SelectItem{SelectItem::Expression{std::move(e), std::move(alias)}};
    }
    case K::ExprWithAlias: {
      Expr e = ORV_TRY(lower_expr(item.expr));
      // An explicit alias wins, so the written text is not computed.
      return SelectItem{SelectItem::Expression{std::move(e), item.alias.value}};
    }
    case K::Wildcard:
      ORV_CHECK(lower_wildcard_options(item.options));
      return SelectItem{SelectItem::AllColumns{}};
    // Leaves the switch for the refusal after it; t.* has no lowered form.
    case K::QualifiedWildcard: break;
  }
  return std::unexpected(unsupported("qualified wildcard (table.*)"));
}

// ORDER BY, LIMIT and OFFSET stay unset in the result. lower_query attaches them afterwards, since
// it resolves ORDER BY names against the columns filled in here.
Result<SelectStmt, SqlError> lower_select(const parser::Select& select) {
  ORV_CHECK(reject_select_features(select));
  if (select.distinct == parser::Select::Distinct::On) return std::unexpected(unsupported("DISTINCT ON"));
  SelectStmt out;
  out.distinct = select.distinct == parser::Select::Distinct::Distinct;
  // Fills the from fields and joins of out in place; on an error the half-filled statement is
  // discarded with the return.
  ORV_CHECK(lower_from_clause(select.from, out));
  out.columns.reserve(select.projection.size());
  for (const parser::SelectItem& item : select.projection) out.columns.push_back(ORV_TRY(lower_select_item(item)));
  if (select.selection) out.where_clause = ORV_TRY(lower_where(*select.selection));
  out.group_by = ORV_TRY(lower_group_by(select.group_by));
  if (select.having) out.having = ORV_TRY(lower_expr(*select.having));
  return out;
}

}  // namespace orvanta::sql::frontend
