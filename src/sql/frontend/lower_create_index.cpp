// CREATE INDEX: key parts as column or expression keys with their collations,
// the partial-index predicate, and the index kind chosen by USING.
#include <optional>
#include <string>
#include <utility>

#include "sql/frontend/expr_placement.h"
#include "sql/frontend/index_options.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_statement_kinds.h"
#include "sql/frontend/lowering_support.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace p = parser;
namespace {

// Builds the CREATE INDEX statement from the parser's node. lower_create_index first sends the key
// parts through add_key, which fills three lists in step: columns, key_exprs and collations. It
// then lowers the partial-index predicate and last picks the index kind with its options.
// Expression keys and the predicate are kept in two forms, the lowered tree and SQL text rendered
// from the parser's tree. Any refusal abandons the half-filled statement, so callers see a
// complete one or an error.
const p::Expr& strip_parentheses(const p::Expr& e) {
  const p::Expr* at = &e;
  while (const auto* nested = at->as<p::Nested>()) at = nested->inner.get();
  return *at;
}

Result<void, SqlError> add_expression_key(CreateIndexStmt& out, const p::Expr& key,
                                          std::optional<Collation> collation) {
  // Both checks work on the lowered tree, so lowering has to come first. Nothing is appended until
  // they pass, which keeps the three lists equally long.
  Expr lowered = ORV_TRY(lower_expr(key));
  ORV_CHECK(check_session_tz_jsonpath(lowered, "index expression"));
  ORV_CHECK(refuse_bound_parameters(lowered, "index expression"));
  // For an expression key the column entry holds its rendered SQL, taken without the outer
  // parentheses that add_key removed: (a + b) is stored as the text of a + b.
  out.columns.push_back(p::to_sql(key));
  out.key_exprs.emplace_back(std::move(lowered));
  out.collations.push_back(collation);
  return {};
}

Result<void, SqlError> add_key(CreateIndexStmt& out, const p::Expr& written) {
  // Parentheses are dropped before the form is examined, so ((name)) is a plain column key and not
  // an expression key.
  const p::Expr& key = strip_parentheses(written);
  if (const auto* id = key.as<p::Identifier>()) {
    out.columns.push_back(id->ident.value);
    // The empty entries hold this key's place: position i in all three lists has to describe the
    // same key part. An empty expression marks a plain column, an empty collation one without
    // COLLATE.
    out.key_exprs.emplace_back();
    out.collations.emplace_back();
    return {};
  }
  if (const auto* c = key.as<p::Collate>()) {
    const Collation collation = ORV_TRY(lower_collation(c->collation));
    // Parentheses may also sit inside COLLATE, so (name) COLLATE NOCASE still reaches the column
    // branch.
    const p::Expr& operand = strip_parentheses(*c->operand);
    if (const auto* id = operand.as<p::Identifier>()) {
      out.columns.push_back(id->ident.value);
      out.key_exprs.emplace_back();
      out.collations.emplace_back(collation);
      return {};
    }
    // A column key takes whichever collation lower_collation accepts, but an expression key takes
    // BINARY alone: lower(name) COLLATE NOCASE is refused here.
    if (collation != Collation::Binary)
      return std::unexpected(unsupported("expression index keys require BINARY collation"));
    return add_expression_key(out, operand, Collation::Binary);
  }
  return add_expression_key(out, key, std::nullopt);
}

Result<void, SqlError> add_predicate(CreateIndexStmt& out, const p::Expr& predicate) {
  Expr lowered = ORV_TRY(lower_expr(predicate));
  const std::string prefix = "partial index predicate cannot contain ";
  // The general rules for stored expressions come first and name the offending construct
  // themselves. Dependence on the session or on volatile calls is examined after them.
  if (const auto found = check_stored_expr_rules(lowered)) return std::unexpected(unsupported(prefix + std::string(*found)));
  switch (scan_time_dependence(lowered).kind) {
    case TimeDependence::Kind::None: break;
    case TimeDependence::Kind::SessionTimeZone:
      return std::unexpected(unsupported(prefix + "session-time-zone-dependent JSON path evaluation"));
    case TimeDependence::Kind::VolatileCall:
      return std::unexpected(unsupported(prefix + "non-deterministic functions"));
  }
  // The text comes from the parser's tree, so it has to be rendered from predicate and not from
  // the lowered form.
  out.predicate_sql = p::to_sql(predicate);
  out.predicate_expr = std::move(lowered);
  return {};
}

// FTS and ANN arrive as custom method names, not as kinds of their own. The written name is
// folded, so lower_name must be given in lower case.
bool is_custom(const p::IndexMethod& m, std::string_view lower_name) {
  return m.kind == p::IndexMethod::Kind::Custom && lower_ascii(m.custom.value) == lower_name;
}

}  // namespace

Result<Statement, SqlError> lower_create_index(const p::CreateIndex& s) {
  if (s.nulls_distinct == false) return std::unexpected(unsupported("UNIQUE NULLS NOT DISTINCT"));
  if (!s.name) return std::unexpected(parse_error("index name required"));
  CreateIndexStmt out;
  out.index_name = object_name_to_string(*s.name);
  out.table_name = object_name_to_string(s.table);
  for (const p::IndexColumn& column : s.columns) ORV_CHECK(add_key(out, column.column.expr));
  if (out.columns.empty()) return std::unexpected(parse_error("index must have at least one column"));
  if (s.predicate) ORV_CHECK(add_predicate(out, *s.predicate));
  using M = p::IndexMethod::Kind;
  // A missing USING clause selects BTREE.
  if (!s.method || s.method->kind == M::BTree) {
    out.kind = IndexKind{IndexKind::Tag::BTree, 0};
  } else if (s.method->kind == M::Gin) {
    const GinOpclass ops = ORV_TRY(parse_gin_options(s.with));
    // The second field of IndexKind is a byte whose meaning depends on the tag: the operator class
    // for GIN, the parsed options for FTS, the metric for ANN and 0 for BTREE.
    out.kind = IndexKind{IndexKind::Tag::Gin, static_cast<std::uint8_t>(ops)};
  } else if (is_custom(*s.method, "fts")) {
    out.kind = IndexKind{IndexKind::Tag::Fts, ORV_TRY(parse_fts_options(s.with))};
  } else if (is_custom(*s.method, "ann")) {
    AnnOptions ann = ORV_TRY(parse_ann_options(s.with));
    out.kind = IndexKind{IndexKind::Tag::Ann, static_cast<std::uint8_t>(ann.metric)};
    // The filter columns do not fit in the kind's byte, so they travel in a field of their own.
    out.ann_filter_cols = std::move(ann.filter_columns);
  } else {
    return std::unexpected(
        unsupported("index method " + p::to_sql(*s.method) + "; supported: BTREE, GIN, FTS, ANN"));
  }
  out.unique = s.unique;
  out.if_not_exists = s.if_not_exists;
  out.concurrently = s.concurrently;
  return make_statement(std::move(out));
}

}  // namespace orvanta::sql::frontend
