// FROM items: named tables and table functions, derived tables, JSON_TABLE.
#include "sql/frontend/lower_from.h"

#include <type_traits>

#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_query.h"
#include "sql/frontend/lowering_support.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace {

using parser::LiteralKind;

SqlError refuse(const char* what) { return unsupported(what); }

// An absent alias, or one that only renames the table, passes; an alias with a column list is
// refused, so `t AS x` is accepted and `t AS x(a, b)` is not.
Result<void, SqlError> refuse_alias_columns(const std::optional<parser::TableAlias>& alias) {
  if (alias && !alias->columns.empty()) return std::unexpected(refuse("table column aliases"));
  return {};
}

// Clauses that FromItem gets no value for here are refused up front, since ignoring one would
// silently change what the query means. For `S.T AS x` the result has name "S.T" and alias "x",
// both in the case they were written.
Result<FromItem, SqlError> lower_named(const parser::NamedTable& t) {
  if (t.hints) return std::unexpected(refuse("table hints"));
  if (t.version) return std::unexpected(refuse("table version"));
  if (t.with_ordinality) return std::unexpected(refuse("WITH ORDINALITY"));
  if (t.partitions) return std::unexpected(refuse("table partitions"));
  if (!t.json_path.empty()) return std::unexpected(refuse("table JSON path"));
  if (t.sample) return std::unexpected(refuse("TABLESAMPLE"));
  if (!t.index_hints.empty()) return std::unexpected(refuse("table index hints"));
  FromItem out;
  out.name = object_name_to_string(t.name);
  ORV_CHECK(refuse_engine_scope_name(out.name));
  ORV_CHECK(refuse_alias_columns(t.alias));
  if (t.alias) {
    // The alias gets the same check as the table name, so a name refused directly can't come in
    // through AS either.
    ORV_CHECK(refuse_engine_scope_name(t.alias->name.value));
    out.alias = t.alias->name.value;
  }
  if (t.args) {
    if (t.args_settings) return std::unexpected(refuse("table function SETTINGS"));
    std::vector<Expr> args;
    args.reserve(t.args->size());
    for (const parser::FunctionArg& arg : *t.args) {
      // get_if gives null when the argument is anything but a plain expression, so the test below
      // has to come before the double dereference. Named arguments are refused because only the
      // position survives in the lowered list.
      const auto* value = std::get_if<parser::Box<parser::Expr>>(&arg.value);
      if (arg.name || !value) return std::unexpected(refuse("non-positional table function argument"));
      args.push_back(ORV_TRY(lower_expr(**value)));
    }
    out.args = std::move(args);
  }
  return out;
}

// Tells by the lowered body's kind whether a query writes data; lower_derived applies it to the
// subquery and to its CTEs.
bool is_dml(const QueryBody& body) {
  const QueryBodyKind k = body.kind();
  return k == QueryBodyKind::Insert || k == QueryBodyKind::Update || k == QueryBodyKind::Delete;
}

// The alias is mandatory because it becomes the item's name; every later use of d.alias relies on
// the test for it here.
Result<FromItem, SqlError> lower_derived(const parser::DerivedTable& d) {
  if (d.sample) return std::unexpected(refuse("TABLESAMPLE"));
  if (!d.alias) return std::unexpected(refuse("derived table requires alias"));
  ORV_CHECK(refuse_alias_columns(d.alias));
  ORV_CHECK(refuse_engine_scope_name(d.alias->name.value));
  // Lowering comes before the DML tests because they read the lowered bodies. An error inside the
  // subquery is therefore reported ahead of a DML refusal.
  SelectQuery query = ORV_TRY(lower_query_with_ctes(*d.subquery));
  if (is_dml(query.body)) return std::unexpected(refuse("INSERT, UPDATE or DELETE as a derived table"));
  for (const CteDefinition& cte : query.ctes)
    if (is_dml(cte.body.body)) return std::unexpected(refuse("WITH-DML inside subqueries (PG forbids)"));
  FromItem out;
  out.name = d.alias->name.value;
  // The query is moved away here, so any further check on it or its CTEs belongs above this line.
  out.subquery = DerivedTable{boxed(std::move(query)), d.lateral, d.alias->name.value};
  return out;
}

// Single-quoted and dollar-quoted strings; the path is kept without quotes.
Result<std::string, SqlError> json_table_path(const parser::Literal& path) {
  if (path.kind == LiteralKind::SingleQuoted || path.kind == LiteralKind::DollarQuoted) return path.text;
  return std::unexpected(unsupported("JSON_TABLE path must be a string literal, got: " + parser::to_sql(path)));
}

// Turns one column into its engine form, choosing the branch at compile time from the variant's
// alternative. NESTED columns recurse through lower_json_table_columns, so the result has the same
// nesting as the input.
Result<JsonTableColumn, SqlError> lower_json_table_column(const parser::JsonTableColumn& column) {
  return std::visit(
      [](const auto& c) -> Result<JsonTableColumn, SqlError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, parser::JsonTableNamedColumn>) {
          // NULL ON EMPTY and ERROR ON ERROR state what evaluation does anyway;
          // any other clause would be dropped and give a wrong answer.
          using OnKind = parser::JsonTableOnClause::Kind;
          if ((c.on_empty && c.on_empty->kind != OnKind::Null) || (c.on_error && c.on_error->kind != OnKind::Error)) {
            return std::unexpected(unsupported("JSON_TABLE ON EMPTY or ON ERROR clause"));
          }
          std::string path = ORV_TRY(json_table_path(c.path));
          DataType type = ORV_TRY(lower_data_type(c.type));
          return JsonTableColumn{JsonTableColumn::Named{c.name.value, type, std::move(path), c.exists}};
        } else if constexpr (std::is_same_v<T, parser::JsonTableOrdinalityColumn>) {
          // An ordinality column has neither path nor type, so nothing here can fail.
          return JsonTableColumn{JsonTableColumn::Ordinality{c.name.value}};
        } else {
          // The final branch takes every alternative not named above, so a new column kind would
          // land here and needs its own branch first.
          std::string path = ORV_TRY(json_table_path(c.path));
          std::vector<JsonTableColumn> nested = ORV_TRY(lower_json_table_columns(c.columns));
          return JsonTableColumn{JsonTableColumn::Nested{std::move(path), std::move(nested)}};
        }
      },
      column.column);
}

// Unlike a derived table, JSON_TABLE may go without an alias and is then named "json_table".
// Source, root path and columns are lowered in that order, and the first failure is the one
// returned.
Result<FromItem, SqlError> lower_json_table(const parser::JsonTable& t) {
  ORV_CHECK(refuse_alias_columns(t.alias));
  if (t.alias) ORV_CHECK(refuse_engine_scope_name(t.alias->name.value));
  FromItem out;
  out.name = t.alias ? t.alias->name.value : std::string("json_table");
  Expr source = ORV_TRY(lower_expr(t.json_expr));
  std::string root = ORV_TRY(json_table_path(t.path));
  std::vector<JsonTableColumn> columns = ORV_TRY(lower_json_table_columns(t.columns));
  out.json_table = JsonTableSpec{std::move(source), std::move(root), std::move(columns)};
  return out;
}

}  // namespace

// Keeps the columns in written order and stops at the first one that fails; an empty list gives an
// empty vector.
Result<std::vector<JsonTableColumn>, SqlError> lower_json_table_columns(
    std::span<const parser::JsonTableColumn> columns) {
  std::vector<JsonTableColumn> out;
  out.reserve(columns.size());
  for (const parser::JsonTableColumn& c : columns) out.push_back(ORV_TRY(lower_json_table_column(c)));
  return out;
}

// The variant holds one alternative at a time, so the order of these tests doesn't matter;
// whatever matches none of them is refused.
Result<FromItem, SqlError> lower_table_factor(const parser::TableFactor& factor) {
  if (const auto* t = std::get_if<parser::NamedTable>(&factor.factor)) return lower_named(*t);
  if (const auto* d = std::get_if<parser::DerivedTable>(&factor.factor)) return lower_derived(*d);
  if (const auto* j = std::get_if<parser::JsonTable>(&factor.factor)) return lower_json_table(*j);
  return std::unexpected(refuse("non-table FROM source"));
}

}  // namespace orvanta::sql::frontend
