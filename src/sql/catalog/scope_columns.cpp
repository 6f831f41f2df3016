/*
 * Derives the output columns of a query from its parsed form and the catalog, without running it.
 * FROM items and joins are gathered into one scope list whose names carry a lower-cased alias
 * prefix, and project() maps the select list over it. Nested queries recurse through
 * query_output_columns with a CTE scope that grows definition by definition. Two negative answers
 * are kept apart: an error, such as too many columns, and an empty optional when the columns
 * cannot be determined. query_answer_forms falls back on the written select list when no fitting
 * columns are found.
 */
#include "sql/catalog/scope_columns.h"

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"

namespace orvanta::sql::catalog {

namespace {

using frontend::SelectItem;
using frontend::SelectStmt;
using Derived = std::optional<ColumnList>;

SqlError too_many_columns() { return invalid_value("schema exceeds 65535 logical columns"); }

// Scopes and projections both grow through this check, which keeps their indexes within the 16-bit
// `position` that callers cast to.
Result<void, SqlError> append(ColumnList& list, TableColumn column) {
  if (list.size() >= kMaxLogicalColumns) return std::unexpected(too_many_columns());
  list.push_back(std::move(column));
  return {};
}

// The collation named by a COLLATE clause at the top of the item.
std::optional<Collation> explicit_collation(const Expr& e) {
  // Only the outermost node is looked at; a COLLATE inside a function argument is not found.
  if (const auto* c = e.as<Expr::Collate>()) return c->collation;
  return std::nullopt;
}

// The declared collation of the scope column an expression names.
std::optional<Collation> column_collation(const Expr& e, const ColumnList& scope) {
  // Scope names have the form "t.a". A bare `a` is searched as the suffix ".a", which hits "t.a"
  // but not "t.ba"; a qualified name must equal the whole scope name. ASCII case is ignored in
  // both.
  std::string qualified;
  std::string suffix;
  if (const auto* c = e.as<Expr::Column>()) {
    suffix = "." + c->name;
  } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    qualified = q->table + "." + q->column;
  } else {
    return std::nullopt;
  }
  // The first match in scope order answers: with "t.a" and "u.a" in scope, a bare `a` takes the
  // collation of "t.a".
  for (const TableColumn& col : scope) {
    const std::string_view name = col.name;
    const bool hit = qualified.empty()
                         ? name.size() > suffix.size() && eq_ignore_ascii_case(name.substr(name.size() - suffix.size()), suffix)
                         : name.size() == qualified.size() && eq_ignore_ascii_case(name, qualified);
    if (hit) return col.collation;
  }
  return std::nullopt;
}

// One output column per projection item; none for NEW.* and OLD.*.
// `joined`: the scope holds several items, whose star columns keep their
// item's qualifier in their names ("w.x.v"), as the rows they name do.
Result<Derived, SqlError> project(const std::vector<SelectItem>& items, const ColumnList& scope, bool joined) {
  ColumnList out;
  for (const SelectItem& item : items) {
    if (std::holds_alternative<SelectItem::AllColumns>(item.item)) {
      // Either way a star's column answers as it did in its item.
      for (const TableColumn& c : scope) {
        TableColumn own = c;
        // Take the name "t.id" with prefix length 2. For a single item the name becomes "id"; in a
        // join it stays "t.id" and an answer_from of 0 becomes 2, which still points at "id". The
        // min keeps the erase and the shift within the name.
        const auto prefix = std::min<std::uint32_t>(c.item_prefix, static_cast<std::uint32_t>(c.name.size()));
        if (!joined) {
          own.name.erase(0, prefix);
        } else if (own.answer_from != kAnswerPastLastDot) {
          // kAnswerPastLastDot is a marker, not an offset, so it must pass through without being
          // shifted.
          own.answer_from += prefix;
        }
        // An output column has no item prefix; extend_scope_columns sets a new one when the column
        // enters an outer scope.
        own.item_prefix = 0;
        ORV_CHECK(append(out, std::move(own)));
      }
      continue;
    }
    const SelectItem::Expression* e = item.expression();
    if (e == nullptr) return Derived();
    TableColumn c;
    c.name = frontend::output_name(*e);
    c.answer_from = frontend::output_answer_from(*e);
    // No type is worked out for an expression, so its column is Null and nullable, whereas a
    // star's column keeps what its scope column held.
    c.data_type = TypeTag::Null;
    c.nullable = true;
    // An explicit COLLATE wins over the named column's collation, and Binary is the last resort.
    // An expression such as `a || b` is neither case and gets Binary.
    c.collation = explicit_collation(e->expr)
                      .or_else([&] { return column_collation(e->expr, scope); })
                      .value_or(Collation::Binary);
    ORV_CHECK(append(out, std::move(c)));
  }
  // Numbered at the end, because columns copied by a star still hold their position in the scope.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].position = static_cast<std::uint16_t>(i);
  return Derived(std::move(out));
}

// A named FROM item: a CTE, else a table (a TEMP table standing for its
// internal table); false when neither exists.
Result<bool, SqlError> add_named(ColumnList& scope, const std::string& name, std::string_view alias,
                                 const Catalog& catalog, const CteColumnScope& ctes) {
  const std::string lowered = ascii_lowercase(name).to_string();
  if (auto cte = ctes.find(lowered); cte != ctes.end()) {
    // A CTE whose columns are unknown ends the search. Going on to the catalog would pick up a
    // table that the CTE's name hides.
    if (!cte->second.derived) return false;
    const TableSchema schema = ORV_TRY(
        TableSchema::from_columns(lowered, cte->second.names, cte->second.collations, cte->second.answers));
    ORV_CHECK(extend_scope_columns(scope, schema, alias));
    return true;
  }
  const TableSchema* table = catalog.lookup_table(catalog.resolve_temp_name(name));
  if (table == nullptr) return false;
  ORV_CHECK(extend_scope_columns(scope, *table, alias));
  return true;
}

Result<bool, SqlError> add_derived(ColumnList& scope, const frontend::DerivedTable& derived,
                                   const Catalog& catalog, const CteColumnScope& ctes) {
  if (!derived.query) return false;
  const Derived columns = ORV_TRY(query_output_columns(*derived.query, catalog, ctes));
  if (!columns) return false;
  // Parallel vectors: entry i of each describes column i. Types and nullability are not passed on
  // to the outer scope.
  std::vector<std::string> names;
  std::vector<std::uint8_t> collations;
  std::vector<std::uint32_t> answers;
  for (const TableColumn& c : *columns) {
    names.push_back(c.name);
    collations.push_back(static_cast<std::uint8_t>(c.collation));
    answers.push_back(c.answer_from);
  }
  const TableSchema schema = ORV_TRY(TableSchema::from_columns(derived.alias, names, collations, answers));
  ORV_CHECK(extend_scope_columns(scope, schema, derived.alias));
  return true;
}

Result<Derived, SqlError> select_columns(const SelectStmt& s, const Catalog& catalog,
                                         const CteColumnScope& ctes) {
  if (s.from_args || s.from_json_table) return Derived();
  // Without a FROM the scope stays empty, and `SELECT 1` still projects to one column.
  ColumnList scope;
  if (s.from_subquery) {
    if (!ORV_TRY(add_derived(scope, *s.from_subquery, catalog, ctes))) return Derived();
  } else if (s.from) {
    const std::string& alias = s.from_alias ? *s.from_alias : *s.from;
    if (!ORV_TRY(add_named(scope, *s.from, alias, catalog, ctes))) return Derived();
  }
  // One item that cannot be resolved empties the whole answer, because a star over a partial scope
  // would yield too few columns.
  for (const frontend::JoinClause& join : s.joins) {
    if (join.subquery) {
      if (!ORV_TRY(add_derived(scope, *join.subquery, catalog, ctes))) return Derived();
      continue;
    }
    if (join.table.args) return Derived();
    const std::string& alias = join.table.alias ? *join.table.alias : join.table.name;
    if (!ORV_TRY(add_named(scope, join.table.name, alias, catalog, ctes))) return Derived();
  }
  return project(s.columns, scope, !s.joins.empty());
}

// RETURNING items over the target table's columns.
Result<Derived, SqlError> returning_columns(const std::string& table,
                                            const std::optional<std::vector<SelectItem>>& returning,
                                            const Catalog& catalog) {
  if (!returning) return Derived();
  const TableSchema* target = catalog.lookup_table(catalog.resolve_temp_name(table));
  if (target == nullptr) return Derived();
  ColumnList scope;
  // The prefix is the table name as the statement writes it, not the internal name that a TEMP
  // table resolves to.
  ORV_CHECK(extend_scope_columns(scope, *target, table));
  return project(*returning, scope, false);
}

}  // namespace

// Appends to what the scope already holds, so calls must follow the order of the FROM items. On an
// error, the columns added so far stay in `scope`.
Result<void, SqlError> extend_scope_columns(ColumnList& scope, const TableSchema& schema,
                                            std::string_view alias) {
  // Alias "T" and column "Id" give "t.Id": the alias is lower-cased and the column keeps its
  // spelling. The prefix length, 2 here, lets project() cut the alias off again.
  const std::string prefix = ascii_lowercase(alias).to_string() + ".";
  for (const TableColumn& source : schema.columns) {
    TableColumn c;
    c.name = prefix + source.name;
    c.data_type = source.data_type;
    c.nullable = source.nullable;
    c.collation = source.collation;
    // Copied unshifted, so it still counts from the name without its prefix; project() adds the
    // prefix length when the qualifier stays.
    c.answer_from = source.answer_from;
    c.item_prefix = static_cast<std::uint32_t>(prefix.size());
    c.position = static_cast<std::uint16_t>(scope.size());
    ORV_CHECK(append(scope, std::move(c)));
  }
  return {};
}

Result<std::optional<ColumnList>, SqlError> query_body_output_columns(const frontend::QueryBody& body,
                                                                      const Catalog& catalog,
                                                                      const CteColumnScope& ctes) {
  if (const SelectStmt* s = body.as_select()) return select_columns(*s, catalog, ctes);
  if (const auto* c = body.as_compound()) {
    // A set operation's columns are those of its left side.
    if (!c->left) return Derived();
    return query_body_output_columns(*c->left, catalog, ctes);
  }
  if (const auto* i = body.as_insert()) return returning_columns(i->table, i->returning, catalog);
  if (const auto* u = body.as_update()) return returning_columns(u->table, u->returning, catalog);
  if (const auto* d = body.as_delete()) return returning_columns(d->table, d->returning, catalog);
  return Derived();
}

Result<std::optional<ColumnList>, SqlError> query_output_columns(const frontend::SelectQuery& query,
                                                                 const Catalog& catalog,
                                                                 const CteColumnScope& outer) {
  if (query.ctes.empty()) return query_body_output_columns(query.body, catalog, outer);
  // A copy, so the names defined here end with this query and may replace outer ones without
  // changing the caller's scope.
  CteColumnScope scope = outer;
  for (const frontend::CteDefinition& cte : query.ctes) {
    // A body sees the outer CTEs and those defined before it, not itself or later ones. In `WITH a
    // ..., b ...`, b can read a, but a cannot read b.
    const Derived columns = ORV_TRY(query_output_columns(cte.body, catalog, scope));
    CteColumns entry;
    // The entry is stored even when its columns are unknown, so that add_named stops at it.
    entry.derived = columns.has_value();
    if (columns) {
      for (std::size_t i = 0; i < columns->size(); ++i) {
        const TableColumn& c = (*columns)[i];
        // There may be fewer aliases than columns: alias x over columns a and b gives x and b. An
        // alias answers from its first byte, hence 0 below, and aliases beyond the last column are
        // ignored.
        const bool aliased = i < cte.column_aliases.size();
        entry.names.push_back(aliased ? cte.column_aliases[i] : c.name);
        entry.collations.push_back(static_cast<std::uint8_t>(c.collation));
        entry.answers.push_back(aliased ? 0 : c.answer_from);
      }
    }
    scope.insert_or_assign(cte.name, std::move(entry));
  }
  return query_body_output_columns(query.body, catalog, scope);
}

Result<std::optional<ColumnList>, SqlError> query_output_columns(const frontend::SelectQuery& query,
                                                                 const Catalog& catalog) {
  return query_output_columns(query, catalog, CteColumnScope{});
}

// Uses the parsed text alone, with no catalog lookup. For a set operation it follows the left
// sides down to the first SELECT. A star there makes the column count unknowable, so the answer is
// none.
std::optional<std::vector<std::uint32_t>> written_answer_forms(const frontend::QueryBody& body) {
  const frontend::QueryBody* at = &body;
  // Bounded by the tree's height, which the parser caps.
  while (const frontend::CompoundSelect* c = at->as_compound()) at = c->left.get();
  const SelectStmt* select = at->as_select();
  if (select == nullptr) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(select->columns.size());
  for (const SelectItem& item : select->columns) {
    const SelectItem::Expression* e = item.expression();
    if (e == nullptr) return std::nullopt;
    out.push_back(frontend::output_answer_from(*e));
  }
  return out;
}

std::vector<std::uint32_t> query_answer_forms(std::string_view sql, const Catalog& catalog, std::size_t width) {
  // The result has `width` entries in every case. They keep this default when the text does not
  // parse, is not a query, or gives no list of exactly that length.
  std::vector<std::uint32_t> out(width, kAnswerPastLastDot);
  const auto parsed = frontend::parse_statement(sql, true);
  if (!parsed || parsed->as<frontend::SelectQuery>() == nullptr) return out;
  const frontend::SelectQuery& query = *parsed->as<frontend::SelectQuery>();
  // A source dropped since leaves the text: the forms do not change with it.
  if (const auto described = query_output_columns(query, catalog); described && *described &&
                                                                     (*described)->size() == width) {
    for (std::size_t i = 0; i < width; ++i) out[i] = (**described)[i].answer_from;
  } else if (auto written = written_answer_forms(query.body); written && written->size() == width) {
    // Taken only on an exact count: for width 3, a written `SELECT a, b` leaves the defaults in
    // place.
    out = std::move(*written);
  }
  return out;
}

// One byte per column, in column order, with the same cast that fills CteColumns.
std::vector<std::uint8_t> output_collations(const ColumnList& columns) {
  std::vector<std::uint8_t> out;
  out.reserve(columns.size());
  for (const TableColumn& c : columns) out.push_back(static_cast<std::uint8_t>(c.collation));
  return out;
}

}  // namespace orvanta::sql::catalog
