// CREATE TABLE: column definitions, table constraints, and the SQL text kept
// beside every stored expression so that the catalog can parse it again.
#include "sql/frontend/lower_create_table.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/frontend/expr_placement.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_statement_kinds.h"
#include "sql/frontend/lowering_support.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace p = parser;
namespace {

// Lowers column definitions and whole CREATE TABLE statements. lower_column_def gathers one
// column's options into a ColumnSpec, with uniqueness and a foreign key beside it because the
// table statement stores those in its own lists. lower_create_table runs it over the columns first
// and applies the table constraints afterwards, since a table-level PRIMARY KEY has to find and
// change columns already collected. Both levels build foreign keys through make_foreign_key. The
// first refusal ends the lowering.
ForeignKeyAction lower_action(const std::optional<p::ReferentialAction>& action) {
  if (!action) return ForeignKeyAction::NoAction;
  switch (*action) {
    case p::ReferentialAction::Restrict: return ForeignKeyAction::Restrict;
    case p::ReferentialAction::Cascade: return ForeignKeyAction::Cascade;
    case p::ReferentialAction::SetNull: return ForeignKeyAction::SetNull;
    case p::ReferentialAction::NoAction: return ForeignKeyAction::NoAction;
    case p::ReferentialAction::SetDefault: return ForeignKeyAction::SetDefault;
  }
  return ForeignKeyAction::NoAction;
}

// Shared by column-level REFERENCES and table-level FOREIGN KEY. The referred table and columns
// are folded here, whereas the local columns are stored as given, so callers have to pass them
// already in lower case. The constraint name keeps its spelling.
ForeignKeyDef make_foreign_key(std::optional<std::string> name, std::vector<std::string> columns,
                               const p::ObjectName& table, const std::vector<p::Ident>& referred,
                               const std::optional<p::ReferentialAction>& on_delete,
                               const std::optional<p::ReferentialAction>& on_update,
                               const p::ConstraintCharacteristics& c) {
  ForeignKeyDef fk;
  fk.name = std::move(name);
  fk.columns = std::move(columns);
  fk.foreign_table = lower_ascii(object_name_to_string(table));
  for (const p::Ident& r : referred) fk.referred_columns.push_back(lower_ascii(r.value));
  fk.on_delete = lower_action(on_delete);
  fk.on_update = lower_action(on_update);
  // Characteristics that were not written count as false: a plain foreign key is checked without
  // deferral.
  fk.deferrable = c.deferrable.value_or(false);
  fk.initially_deferred = c.initially_deferred.value_or(false);
  return fk;
}

std::optional<std::string> constraint_name(const std::optional<p::Ident>& name) {
  if (!name) return std::nullopt;
  return name->value;
}

// The key parts that are plain identifiers; other key expressions are skipped.
// The parser keeps key parts as identifiers only.
std::vector<std::string> plain_key_names(const std::vector<p::Ident>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const p::Ident& part : parts) out.push_back(part.value);
  return out;
}

}  // namespace

Result<LoweredColumn, SqlError> lower_column_def(const p::ColumnDef& column) {
  using K = p::ColumnOption::Kind;
  LoweredColumn out;
  ColumnSpec& spec = out.spec;
  spec.name = column.name.value;
  // The type is lowered before the options are read, so an unsupported type is reported ahead of a
  // faulty option.
  spec.data_type = ORV_TRY(lower_data_type(column.type));
  // Kept apart from spec until the options are read, because the INTERVAL check below has to tell
  // a written COLLATE from none.
  std::optional<Collation> collation;
  for (const p::ColumnOptionDef& def : column.options) {
    const p::ColumnOption& o = def.option;
    switch (o.kind) {
      case K::Null: spec.nullable = true; break;
      case K::NotNull: spec.nullable = false; break;
      case K::PrimaryKey:
        spec.is_primary_key = true;
        spec.nullable = false;
        break;
      case K::Unique:
        if (o.nulls_not_distinct) return std::unexpected(unsupported("UNIQUE NULLS NOT DISTINCT"));
        // Only noted here. The index entry is made by the table lowering, which also knows whether
        // the column is a primary key.
        out.unique = true;
        break;
      case K::Default:
        // The text is rendered from the parser's tree, while the checks that follow look at the
        // lowered expression.
        spec.default_sql = p::to_sql(*o.expr);
        spec.default_expr = ORV_TRY(lower_expr(*o.expr));
        // Evaluated per row where no statement context runs a query.
        if (contains_subquery(*spec.default_expr)) return std::unexpected(unsupported("subquery in DEFAULT expression"));
        ORV_CHECK(refuse_bound_parameters(*spec.default_expr, "DEFAULT expression"));
        break;
      case K::References:
        // The column's own name is the single local column. It is folded to meet the rule of
        // make_foreign_key, although spec.name itself keeps its case.
        out.foreign_key = make_foreign_key(constraint_name(def.constraint_name), {lower_ascii(spec.name)}, o.name,
                                           o.referred_columns, o.on_delete, o.on_update, o.characteristics);
        break;
      case K::Check: {
        std::string sql = p::to_sql(*o.expr);
        Expr e = ORV_TRY(lower_expr(*o.expr));
        if (contains_subquery(e)) return std::unexpected(unsupported("subquery in CHECK constraint"));
        ORV_CHECK(refuse_bound_parameters(e, "CHECK constraint"));
        spec.check_sql = std::move(sql);
        spec.check_expr = std::move(e);
        spec.check_name = constraint_name(def.constraint_name);
        break;
      }
      case K::Collate: collation = ORV_TRY(lower_collation(o.name)); break;
      case K::Generated: {
        // No column type numbers rows by itself: the way left is a key the
        // INSERT computes.
        if (o.generated != p::ColumnOption::Generated::AlwaysExpr || !o.expr)
          return std::unexpected(unsupported(fmt::format(
              "identity column '{0}' (GENERATED ... AS IDENTITY); no column numbers its rows by itself: "
              "declare '{0}' INTEGER PRIMARY KEY and give each row its value, e.g. INSERT ... SELECT "
              "coalesce(max({0}), 0) + 1, ...",
              spec.name)));
        Expr e = ORV_TRY(lower_expr(*o.expr));
        // This check reads the parser's tree and the ones after it the lowered tree, so the two
        // arguments are not interchangeable.
        ORV_CHECK(check_aggregate_window_placement(*o.expr, "GENERATED"));
        if (contains_subquery(e)) return std::unexpected(unsupported("subquery in GENERATED expression"));
        ORV_CHECK(check_session_tz_jsonpath(e, "GENERATED expression"));
        ORV_CHECK(refuse_bound_parameters(e, "GENERATED expression"));
        spec.generated_sql = p::to_sql(*o.expr);
        spec.generated_expr = std::move(e);
        // Without the word STORED the column is virtual.
        spec.generated_kind = o.stored.value_or(false) ? GeneratedKind::Stored : GeneratedKind::Virtual;
        break;
      }
    }
  }
  // A later NULL must not undo PRIMARY KEY: a key column never holds NULL.
  if (spec.is_primary_key) spec.nullable = false;
  // Tested after the loop because options come in either order: DEFAULT 1 GENERATED ... and
  // GENERATED ... DEFAULT 1 have to be refused alike.
  if (spec.generated_expr) {
    if (spec.default_expr) return std::unexpected(unsupported("DEFAULT and GENERATED cannot be combined"));
    if (spec.is_primary_key) return std::unexpected(unsupported("GENERATED column cannot be PRIMARY KEY"));
  }
  // INTERVAL has a comparison rule of its own, so a written COLLATE is refused, even COLLATE
  // BINARY. Other types fall back to BINARY when none is written.
  if (spec.data_type.tag() == TypeTag::Interval) {
    if (collation)
      return std::unexpected(unsupported("collations are not supported by type " + spec.data_type.to_string()));
    spec.collation = Collation::IntervalLength;
  } else {
    spec.collation = collation.value_or(Collation::Binary);
  }
  return out;
}

Result<Statement, SqlError> lower_create_table(const p::CreateTable& s) {
  // Neither form can be carried by the lowered statement: the table would be
  // created without the query's rows or the other table's columns.
  if (s.as_query) return std::unexpected(unsupported("CREATE TABLE ... AS"));
  if (s.like) return std::unexpected(unsupported("CREATE TABLE ... LIKE"));
  CreateTableStmt out;
  out.name = object_name_to_string(s.name);
  out.temporary = s.temporary;
  out.if_not_exists = s.if_not_exists;
  out.strict = s.strict;
  for (const p::ColumnDef& c : s.columns) {
    LoweredColumn col = ORV_TRY(lower_column_def(c));
    // The key list takes the name as written, unlike the unique and foreign key lists, which hold
    // folded names.
    if (col.spec.is_primary_key) out.primary_key.push_back(col.spec.name);
    if (col.foreign_key) out.foreign_keys.push_back(std::move(*col.foreign_key));
    // A column that is itself declared PRIMARY KEY gets no separate unique index: id INTEGER
    // PRIMARY KEY UNIQUE adds nothing to unique_indices.
    if (col.unique && !col.spec.is_primary_key)
      out.unique_indices.push_back(UniqueIndexDef{std::nullopt, {lower_ascii(col.spec.name)}});
    // This comes last because the move empties col.spec, whose name and key flag the lines above
    // still read.
    out.columns.push_back(std::move(col.spec));
  }
  using K = p::TableConstraint::Kind;
  // The column loop has to be finished by now. Foreign keys and unique indexes from constraints
  // therefore follow those written on columns.
  for (const p::TableConstraint& t : s.constraints) {
    switch (t.kind) {
      case K::PrimaryKey:
        for (const std::string& key : plain_key_names(t.columns)) {
          out.primary_key.push_back(key);
          // Column names match without regard to ASCII case, as everywhere
          // else a column is named: ID and id are one column.
          const std::string folded = lower_ascii(key);
          // The column gets the same two marks that a column-level PRIMARY KEY would have set, so
          // later steps need not care where the key was declared. Both names are folded for the
          // comparison, and so PRIMARY KEY (ID) reaches a column id.
          for (ColumnSpec& col : out.columns) {
            if (lower_ascii(col.name) != folded) continue;
            col.nullable = false;
            col.is_primary_key = true;
          }
        }
        break;
      case K::ForeignKey: {
        std::vector<std::string> cols;
        // Folded here because make_foreign_key stores local columns as it receives them.
        for (const p::Ident& c : t.columns) cols.push_back(lower_ascii(c.value));
        out.foreign_keys.push_back(make_foreign_key(constraint_name(t.name), std::move(cols), t.foreign_table,
                                                    t.referred_columns, t.on_delete, t.on_update,
                                                    t.characteristics));
        break;
      }
      case K::Check: {
        // The text is rendered from the parser's tree and stored together with the lowered
        // expression, so both halves of the constraint come from the same node.
        std::string sql = p::to_sql(*t.check);
        Expr e = ORV_TRY(lower_expr(*t.check));
        if (contains_subquery(e)) return std::unexpected(unsupported("subquery in CHECK constraint"));
        ORV_CHECK(refuse_bound_parameters(e, "CHECK constraint"));
        out.check_constraints.push_back(TableCheckConstraint{constraint_name(t.name), std::move(e), std::move(sql)});
        break;
      }
      case K::Unique: {
        if (t.nulls_not_distinct) return std::unexpected(unsupported("UNIQUE NULLS NOT DISTINCT"));
        std::vector<std::string> cols;
        for (const std::string& key : plain_key_names(t.columns)) cols.push_back(lower_ascii(key));
        // A constraint without columns adds no index. The written constraint name goes along,
        // whereas a UNIQUE on a column makes an unnamed entry.
        if (!cols.empty()) out.unique_indices.push_back(UniqueIndexDef{constraint_name(t.name), std::move(cols)});
        break;
      }
      case K::Index: break;
    }
  }
  return make_statement(std::move(out));
}

}  // namespace orvanta::sql::frontend
