/*
 * Turns a parsed statement into the text lines of its plan and returns them as rows, without
 * running the statement. explain_statement calls explain_lines, which picks a form by statement
 * kind; queries go on through explain_query (WITH items), explain_query_body (compounds) and
 * explain_plan_node (one SELECT). Names are resolved in the order WITH item, view, stored table.
 * Access lines come from plan_access_path and explain_access_path, and a lookup or planning error
 * ends the whole listing.
 */
#include "sql/plan/explain_statement.h"

#include <fmt/core.h>

#include <string>
#include <vector>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/plan/access_path.h"
#include "sql/plan/cte_walk_plan.h"
#include "sql/plan/explain_access.h"
#include "sql/plan/explain_listing.h"
#include "sql/plan/select_shape.h"
#include "sql/plan/single_table_select.h"
#include "sql/plan/sort_limit.h"
#include "sql/plan/view_merge.h"

namespace orvanta::sql::plan {
namespace {

using frontend::SelectStmt;
using Lines = std::vector<std::string>;
using CteNames = std::vector<std::string_view>;

std::string lowered(std::string_view name) { return ascii_lowercase(name).to_string(); }

// Only the WITH names are folded here, so `lowered_name` must arrive in lower case: "Orders" would
// not match a WITH item named Orders, while "orders" does.
bool is_cte(const CteNames& names, std::string_view lowered_name) {
  for (std::string_view name : names) {
    if (ascii_lowercase(name).view() == lowered_name) return true;
  }
  return false;
}

// Adds the indent to lines that may already have one, so nesting adds up: a line indented by two
// spaces and passed with two more ends at four.
void append_indented(Lines& out, Lines lines, std::string_view indent) {
  for (std::string& line : lines) out.push_back(fmt::format("{}{}", indent, line));
}

Result<std::optional<std::uint64_t>, SqlError> table_row_count(const ExplainContext& context,
                                                               const TableSchema& table) {
  // The count is asked for under the name the catalog holds; the schema's own name serves when the
  // lookup finds nothing.
  const TableSchema* stored = context.catalog.lookup_table(table.name);
  return context.row_count(stored != nullptr ? stored->name : table.name);
}

// The access-path line of one table read without a WHERE clause (the base
// table of a join and each joined table).
Result<std::string, SqlError> unfiltered_table_line(const ExplainContext& context, std::string_view name,
                                                    const std::optional<std::string>& alias,
                                                    std::string_view reported) {
  // The lower-case key serves the lookup and the printed line, while `reported` keeps the
  // statement's spelling for the error.
  const std::string key = lowered(name);
  const TableSchema* table = context.catalog.lookup_table(key);
  if (table == nullptr) return std::unexpected(SqlError::TableNotFound{std::string(reported)});
  const AccessPath path = plan_access_path(*table, nullptr, false);
  const std::optional<std::uint64_t> rows = ORV_TRY(table_row_count(context, *table));
  // A view into the caller's alias string, which outlives the call below.
  std::optional<std::string_view> shown_alias;
  if (alias) shown_alias = *alias;
  return explain_access_path(key, shown_alias, path, *table, rows);
}

const char* join_kind_line(frontend::JoinType type) {
  switch (type) {
    case frontend::JoinType::Inner: return "NESTED LOOP";
    case frontend::JoinType::Cross: return "CROSS JOIN";
    case frontend::JoinType::Left: return "LEFT JOIN";
    case frontend::JoinType::Right: return "RIGHT JOIN";
    case frontend::JoinType::FullOuter: return "FULL OUTER JOIN";
  }
  // Reached only by a value outside the enumerators; it keeps the function returning a valid
  // string.
  return "NESTED LOOP";
}

const char* compound_line(frontend::CompoundOperator op) {
  switch (op) {
    case frontend::CompoundOperator::Union: return "UNION";
    case frontend::CompoundOperator::Intersect: return "INTERSECT";
    case frontend::CompoundOperator::Except: return "EXCEPT";
  }
  return "UNION";
}

bool has_window_function(const SelectStmt& select) {
  for (const frontend::SelectItem& item : select.columns) {
    // Items such as `*` have no expression and are skipped.
    if (const auto* expr = item.expression(); expr != nullptr && expr_contains_window_function(expr->expr)) {
      return true;
    }
  }
  return false;
}

// Adds one line per subquery, not one per clause: two in WHERE and one in the select list give
// three SUBQUERY lines. Subqueries in FROM are not counted here, as they get a line of their own
// as derived tables.
void push_subquery_lines(const SelectStmt& select, Lines& out) {
  std::size_t count = 0;
  if (select.where_clause) count += count_subqueries(*select.where_clause);
  if (select.having) count += count_subqueries(*select.having);
  for (const frontend::SelectItem& item : select.columns) {
    if (const auto* expr = item.expression()) count += count_subqueries(expr->expr);
  }
  for (std::size_t i = 0; i < count; ++i) out.emplace_back("SUBQUERY");
}

// "OFFSET 5" / "LIMIT 10", or the bare word when the expression has no
// integer value now (a parameter not bound yet).
std::string count_line(std::string_view word, const Expr& expr) {
  auto value = eval_integer_expr(expr);
  if (!value) return std::string(word);
  return fmt::format("{} {}", word, *value);
}

// Adds the steps after the table access in a fixed order, one line for each that is present. For
// `GROUP BY a ORDER BY a LIMIT 10` it adds "GROUP BY", "SORT" and "LIMIT 10".
void push_long_tail(const SelectStmt& select, Lines& out) {
  push_subquery_lines(select, out);
  if (has_window_function(select)) out.emplace_back("WINDOW");
  if (!select.group_by.empty()) out.emplace_back("GROUP BY");
  if (select.distinct) out.emplace_back("DISTINCT");
  if (!select.order_by.empty()) out.emplace_back("SORT");
  if (select.offset) out.push_back(count_line("OFFSET", *select.offset));
  if (select.limit) out.push_back(count_line("LIMIT", *select.limit));
}

// Unlike push_subquery_lines this also looks at derived tables in FROM and in joins, and it stops
// at the first hit. merge_simple_view uses it to turn down a view body.
bool select_has_subquery(const SelectStmt& select) {
  if (select.from_subquery) return true;
  for (const frontend::JoinClause& join : select.joins) {
    if (join.subquery) return true;
  }
  if (select.where_clause && frontend::contains_subquery(*select.where_clause)) return true;
  if (select.having && frontend::contains_subquery(*select.having)) return true;
  for (const frontend::SelectItem& item : select.columns) {
    if (const auto* expr = item.expression(); expr != nullptr && frontend::contains_subquery(expr->expr)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Rewrites a read of a view as a read of the view's table, or returns none when the body is more
// than `SELECT * FROM table [WHERE ...]`. `outer.from` must be set, and `parsed` must be the
// parsed text of `view`. `is_with_name` is asked with a lower-case name.
std::optional<SelectStmt> merge_simple_view(const SelectStmt& outer, const catalog::Catalog& catalog,
                                            const catalog::ViewDef& view, const frontend::Statement& parsed,
                                            const std::function<bool(std::string_view)>& is_with_name) {
  // With column aliases the view's columns are called something else than the table's, so the
  // outer statement's names would not resolve after a merge.
  if (!outer.joins.empty() || !view.column_aliases.empty()) return std::nullopt;
  const auto* query = parsed.as<frontend::SelectQuery>();
  if (query == nullptr || !query->ctes.empty() || query->recursive) return std::nullopt;
  const SelectStmt* inner = query->body.as_select();
  // Each of these steps must finish before the outer clauses apply. With LIMIT 10 in the view and
  // `WHERE id = 5` outside, a merged statement would filter first and limit afterwards, which can
  // give other rows.
  if (inner == nullptr || !inner->joins.empty() || !inner->group_by.empty() || inner->distinct ||
      inner->having || inner->limit || inner->offset || !inner->order_by.empty() || select_has_subquery(*inner) ||
      has_window_function(*inner)) {
    return std::nullopt;
  }
  // Only a lone `*` passes every table column through under its own name, so the outer statement
  // can use the table directly.
  if (inner->columns.size() != 1 ||
      !std::holds_alternative<frontend::SelectItem::AllColumns>(inner->columns.front().item)) {
    return std::nullopt;
  }
  if (!inner->from) return std::nullopt;
  // The merged statement names the table by the reader's alias, under which
  // a WHERE qualified with the view's own table name or alias would not
  // resolve.
  bool qualified = false;
  if (inner->where_clause) frontend::has_qualified_column(*inner->where_clause, qualified);
  if (qualified) return std::nullopt;
  const std::string base = lowered(*inner->from);
  // A WITH item of the reading statement with the same name would capture the table once merged,
  // so that case is refused. Requiring a stored table also keeps a view over a view from merging.
  if (is_with_name(base) || catalog.lookup_table(base) == nullptr) return std::nullopt;

  SelectStmt merged = outer;
  merged.from = inner->from;
  // Without an alias the view's own name becomes one, so `v.id` in the outer statement still
  // resolves after FROM has changed to the table.
  merged.from_alias = outer.from_alias ? outer.from_alias : std::optional<std::string>(lowered(*outer.from));
  merged.from_args = inner->from_args;
  merged.from_subquery = inner->from_subquery;
  merged.from_json_table = inner->from_json_table;
  if (inner->where_clause && outer.where_clause) {
    // The view's condition goes first and both must hold: `active = 1` in the view and `id = 5`
    // outside give `active = 1 AND id = 5`. When only the outer statement has a WHERE, the copy
    // above already carries it.
    merged.where_clause = frontend::make_binary(*inner->where_clause, frontend::BinaryOperator::And, *outer.where_clause);
  } else if (inner->where_clause) {
    merged.where_clause = inner->where_clause;
  }
  merged.joins.clear();
  return merged;
}

namespace {

// The outer SELECT with a simple view merged in, or none. A view text that
// does not parse does not merge either (it is then shown as SCAN VIEW).
std::optional<SelectStmt> flatten_view(const SelectStmt& outer, const catalog::Catalog& catalog,
                                       const catalog::ViewDef& view, const CteNames& ctes) {
  auto parsed = frontend::parse_statement(view.sql, true);
  if (!parsed) return std::nullopt;
  // The lambda holds `ctes` by reference, which is fine because it is used only during this call.
  return merge_simple_view(outer, catalog, view, *parsed,
                           [&ctes](std::string_view name) { return is_cte(ctes, name); });
}

// Whether an index read for the statement holds every column it needs: a
// plain B-tree index without a predicate whose binary-collated key columns,
// with the primary key, include every column read.
bool select_is_covered(const catalog::Catalog& catalog, const SelectStmt& select) {
  const std::optional<SingleTableSelect> prepared = prepare_single_table_select(catalog, select);
  // Only a plain filtered scan of one table can earn the COVERING mark; other kinds are never
  // marked.
  if (!prepared || prepared->kind != SingleTableSelect::Kind::FilteredScan) return false;
  const TableSchema& table = *prepared->table;
  const AccessPath path = plan_access_path(table, prepared->where.get(), true);
  const auto* scan = std::get_if<IndexScan>(&path);
  if (scan == nullptr) return false;
  const IndexSchema* index = nullptr;
  // The scan carries just the index name, so the schema with its kind, predicate and keys has to
  // be found again.
  for (const IndexSchema& candidate : table.indexes) {
    if (candidate.name == scan->index_name) index = &candidate;
  }
  if (index == nullptr || index->kind.tag != IndexKind::Tag::BTree || index->predicate_expr) return false;
  // One flag per table column, by position. With columns (id, a, b), primary key id and an index
  // on a, the flags end as (true, true, false): reading id and a is covered, reading b is not.
  std::vector<bool> held(table.columns.size(), false);
  for (const IndexKey& key : index->columns) {
    const IndexKey::Column* column = key.column();
    // An expression key has no column, and it rules out the whole index, as does any collation but
    // binary, even if the query doesn't read that key.
    if (column == nullptr || column->collation != Collation::Binary) return false;
    if (column->position < held.size()) held[column->position] = true;
  }
  for (std::size_t position : table.primary_key_positions()) {
    if (position < held.size()) held[position] = true;
  }
  for (std::size_t position : prepared->needed) {
    if (position >= held.size() || !held[position]) return false;
  }
  return true;
}

Result<Lines, SqlError> explain_plan_node(const ExplainContext& context, const SelectStmt& select,
                                          const CteNames& ctes);

// A derived table is run as its own query: one line with its alias.
std::string derived_table_line(const frontend::DerivedTable& derived) {
  return fmt::format("{} {}", derived.lateral ? "SCAN LATERAL SUBQUERY" : "SCAN SUBQUERY", lowered(derived.alias));
}

// Appends one line per joined table to `out`, then returns it by move. The caller's vector is left
// moved-from, so the result must be assigned back to it or the lines gathered so far are lost.
Result<Lines, SqlError> explain_join_tables(const ExplainContext& context, const SelectStmt& select,
                                            const CteNames& ctes, Lines& out) {
  for (const frontend::JoinClause& join : select.joins) {
    if (join.subquery) {
      out.push_back(derived_table_line(*join.subquery));
      continue;
    }
    const std::string name = lowered(join.table.name);
    // WITH names are tested before the catalog so that they hide a view or table of the same name,
    // as they do for the FROM item in explain_plan_node.
    if (is_cte(ctes, name)) {
      out.push_back(fmt::format("SCAN CTE {}", name));
      continue;
    }
    if (context.catalog.lookup_view(name) != nullptr) {
      out.push_back(fmt::format("SCAN VIEW {}", name));
      continue;
    }
    // Passes the original spelling along for the error message. Join tables get no WHERE, so their
    // line shows the path chosen without a filter.
    out.push_back(ORV_TRY(unfiltered_table_line(context, name, join.table.alias, join.table.name)));
  }
  return std::move(out);
}

// Lists one SELECT. The branches run from no FROM, derived table, WITH item and view to stored
// table, and each returns its own list; only a stored table without joins gets a path planned from
// its WHERE.
Result<Lines, SqlError> explain_plan_node(const ExplainContext& context, const SelectStmt& select,
                                          const CteNames& ctes) {
  Lines out;
  // Must come first, since later branches read `*select.from`. A SELECT without FROM yields this
  // single line, whatever other clauses it has.
  if (!select.from) {
    out.emplace_back("CONSTANT ROW");
    return out;
  }
  if (select.from_subquery) {
    out.push_back(derived_table_line(*select.from_subquery));
    if (!select.joins.empty()) {
      out = ORV_TRY(explain_join_tables(context, select, ctes, out));
      // One line stands for all joins and names the kind of the last one: `a JOIN b LEFT JOIN c`
      // shows the three accesses, then "LEFT JOIN".
      out.emplace_back(join_kind_line(select.joins.back().join_type));
    }
    push_long_tail(select, out);
    return out;
  }
  const std::string name = lowered(*select.from);
  // Tested before the catalog lookups, so a WITH item hides a stored table or view of the same
  // name.
  if (is_cte(ctes, name)) {
    out.push_back(fmt::format("SCAN CTE {}", name));
    out = ORV_TRY(explain_join_tables(context, select, ctes, out));
    if (!select.joins.empty()) out.emplace_back("NESTED LOOP");
    if (has_window_function(select)) out.emplace_back("WINDOW");
    if (!select.group_by.empty()) out.emplace_back("GROUP BY");
    if (select.distinct) out.emplace_back("DISTINCT");
    if (!select.order_by.empty()) out.emplace_back("SORT");
    if (select.limit) out.emplace_back("LIMIT");
    return out;
  }
  // Views come before tables here; a view that can't be merged is shown as one SCAN VIEW line,
  // without the plan of its body.
  if (const catalog::ViewDef* view = context.catalog.lookup_view(name)) {
    // A merged view reads a table, never another view: one level at most.
    if (auto merged = flatten_view(select, context.catalog, *view, ctes)) {
      // The merged statement takes the place of the original entirely, so the lines below describe
      // the table with both WHERE conditions.
      return explain_plan_node(context, *merged, ctes);
    }
    out.push_back(fmt::format("SCAN VIEW {}", name));
    if (!select.joins.empty()) {
      out = ORV_TRY(explain_join_tables(context, select, ctes, out));
      out.emplace_back(join_kind_line(select.joins.back().join_type));
    }
    if (!select.order_by.empty()) out.emplace_back("SORT");
    if (select.limit) out.emplace_back("LIMIT");
    return out;
  }
  const TableSchema* table = context.catalog.lookup_table(name);
  // Reports the name as written in the statement, not the lower-case form.
  if (table == nullptr) return std::unexpected(SqlError::TableNotFound{*select.from});

  if (!select.joins.empty()) {
    // In a join the base table is shown unfiltered too, so a WHERE on its key does not turn this
    // line into a SEARCH.
    out.push_back(ORV_TRY(unfiltered_table_line(context, name, select.from_alias, *select.from)));
    out = ORV_TRY(explain_join_tables(context, select, ctes, out));
    out.emplace_back(join_kind_line(select.joins.back().join_type));
    if (select.where_clause && frontend::contains_subquery(*select.where_clause)) out.emplace_back("SUBQUERY");
    push_long_tail(select, out);
    return out;
  }

  SelectShape shape = ORV_TRY(choose_select_shape(select, *table, nullptr, context.allow_ann));
  // `fused_shape` is optional and has a say only when choose_select_shape found nothing special,
  // so it can't override a shape already chosen.
  if (shape.kind == SelectShapeKind::Plain && context.fused_shape) shape.kind = context.fused_shape(select, *table);
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  AccessPath path = plan_access_path(*table, where, false);
  // An IN (SELECT ...) the run turns into a set probes its index then.
  std::optional<AccessPath> listed_by_subquery =
      where != nullptr && std::holds_alternative<FullScan>(path) ? subquery_listing_path(context.catalog, *table, *where)
                                                                 : std::nullopt;
  // From here on `path` is an index walk, which also keeps the FILTER line below from appearing.
  if (listed_by_subquery) path = std::move(*listed_by_subquery);
  const std::optional<std::uint64_t> rows = ORV_TRY(table_row_count(context, *table));
  std::optional<std::string_view> alias;
  if (select.from_alias) alias = *select.from_alias;
  std::string access = explain_access_path(name, alias, path, *table, rows);
  // The 13 is the length of " IN (1 value)", so exactly that text is replaced. It must match what
  // explain_access_path prints; if the wording changes there, find() fails and the made-up count
  // stays in the line. Testing `listed_by_subquery` leaves a real one-value list alone.
  if (const auto at = access.find(" IN (1 value)"); listed_by_subquery && at != std::string::npos) {
    access.replace(at, 13, " IN (SELECT ...)");
  }
  if (select_is_covered(context.catalog, select)) access += " COVERING";
  // Asked only for a special shape. An index name returned here replaces the line built so far,
  // along with its COVERING mark and IN text, so this step has to follow them.
  if (const std::optional<std::string> read = context.fused_index && shape.kind != SelectShapeKind::Plain
                                                  ? context.fused_index(select, *table)
                                                  : std::nullopt) {
    // Only the name is set, so the line shows the index without any probed values.
    IndexScan walk;
    walk.index_name = *read;
    access = explain_access_path(name, alias, AccessPath(std::move(walk)), *table, rows);
  }
  // A labelled shape is a single line, "<label> over <access>", followed at most by LIMIT. The
  // other tail steps are left out.
  if (const auto label = select_shape_label(shape.kind)) {
    out.push_back(fmt::format("{} over {}", *label, access));
    if (select.limit) out.emplace_back("LIMIT");
    return out;
  }
  out.push_back(std::move(access));
  // The test is on `path`, as `access` has just been moved from. FILTER appears only for a WHERE
  // over a full scan; an indexed path shows its condition in the access line.
  if (select.where_clause && std::holds_alternative<FullScan>(path)) out.emplace_back("FILTER");
  push_long_tail(select, out);
  return out;
}

// Recursion adds two spaces per level. `(A UNION B) EXCEPT C` gives EXCEPT, then UNION and C at
// two spaces, and A and B at four, with UNION's arms listed before C.
Result<Lines, SqlError> explain_query_body(const ExplainContext& context, const frontend::QueryBody& body,
                                           const CteNames& ctes) {
  switch (body.kind()) {
    case frontend::QueryBodyKind::Compound: {
      const frontend::CompoundSelect& compound = *body.as_compound();
      Lines out;
      out.push_back(fmt::format("{}{}", compound_line(compound.op), compound.all ? " ALL" : ""));
      append_indented(out, ORV_TRY(explain_query_body(context, *compound.left, ctes)), "  ");
      append_indented(out, ORV_TRY(explain_query_body(context, *compound.right, ctes)), "  ");
      return out;
    }
    case frontend::QueryBodyKind::Insert: return Lines{fmt::format("INSERT INTO {}", body.as_insert()->table)};
    case frontend::QueryBodyKind::Update: return Lines{fmt::format("UPDATE {}", body.as_update()->table)};
    case frontend::QueryBodyKind::Delete: return Lines{fmt::format("DELETE FROM {}", body.as_delete()->table)};
    // A plain SELECT leaves the switch and is handled below it.
    case frontend::QueryBodyKind::Select: break;
  }
  return explain_plan_node(context, *body.as_select(), ctes);
}

// The result holds views into the names inside `query`, which must outlive it.
CteNames cte_names_of(const frontend::SelectQuery& query) {
  CteNames names;
  for (const frontend::CteDefinition& cte : query.ctes) names.push_back(cte.name);
  return names;
}

// A recursive item's body: its step shown as the index walk when it takes
// one (cte_walk_plan.h), else as any other body.
Result<Lines, SqlError> explain_recursive_body(const ExplainContext& context, const frontend::CteDefinition& cte,
                                               const CteNames& names) {
  // The right arm of the compound is taken as the recursive step. A body that isn't a UNION (with
  // or without ALL), or whose right arm is itself a compound, is listed the ordinary way.
  const frontend::CompoundSelect* compound = cte.body.body.as_compound();
  const SelectStmt* step = compound != nullptr ? compound->right->as_select() : nullptr;
  if (step == nullptr || compound->op != frontend::CompoundOperator::Union) {
    return explain_query_body(context, cte.body.body, names);
  }
  auto walk = ORV_TRY(explain_cte_walk_step(context, *step, cte.name,
                                            [&names](std::string_view name) { return is_cte(names, name); }));
  // No walk is not an error: the whole body is then explained as usual, heading and both arms
  // included.
  if (!walk) return explain_query_body(context, cte.body.body, names);
  Lines out;
  out.push_back(fmt::format("{}{}", compound_line(compound->op), compound->all ? " ALL" : ""));
  // Only the step is replaced. The left arm goes through explain_query_body like any other, and
  // the heading is built the same way, so both forms line up.
  append_indented(out, ORV_TRY(explain_query_body(context, *compound->left, names)), "  ");
  append_indented(out, std::move(*walk), "  ");
  return out;
}

// WITH lines (each body indented by `body_indent`), then the main body.
Result<Lines, SqlError> explain_query(const ExplainContext& context, const frontend::SelectQuery& query,
                                      std::string_view with_indent, std::string_view body_indent) {
  // All names are gathered before the first body is explained, so each body is listed with every
  // WITH name in view, its own and later ones included.
  const CteNames names = cte_names_of(query);
  Lines out;
  for (const frontend::CteDefinition& cte : query.ctes) {
    out.push_back(fmt::format("{}WITH {} AS", with_indent, cte.name));
    // Only a query marked recursive has its items tried as index walks. With indents "" and "  ",
    // an item `t` over table logs gives "WITH t AS", then "  SCAN TABLE logs rows=1200".
    append_indented(out,
                    ORV_TRY(query.recursive ? explain_recursive_body(context, cte, names)
                                            : explain_query_body(context, cte.body.body, names)),
                    body_indent);
  }
  append_indented(out, ORV_TRY(explain_query_body(context, query.body, names)), "");
  return out;
}

// Puts the verb before an ordinary access line, for example "DELETE FROM SCAN TABLE logs
// rows=1200". The path is planned from the statement's WHERE, and no alias is shown.
Result<std::string, SqlError> explain_dml_target(const ExplainContext& context, std::string_view table_name,
                                                 const std::optional<Expr>& where, std::string_view verb) {
  const std::string name = lowered(table_name);
  const TableSchema* table = context.catalog.lookup_table(name);
  if (table == nullptr) return std::unexpected(SqlError::TableNotFound{std::string(table_name)});
  const AccessPath path = plan_access_path(*table, where ? &*where : nullptr, false);
  const std::optional<std::uint64_t> rows = ORV_TRY(table_row_count(context, *table));
  return fmt::format("{} {}", verb, explain_access_path(name, std::nullopt, path, *table, rows));
}

std::string alter_table_line(const frontend::AlterTableStmt& alter) {
  using Op = frontend::AlterTableOp;
  const std::string& t = alter.table;
  // The branches are chosen at compile time by the operation's type. The last `else` takes
  // whatever type is left, so a new operation needs its own branch above it or it would print as
  // ENABLE TRIGGER ALL.
  return std::visit(
      [&](const auto& op) -> std::string {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::AddColumn>) {
          return fmt::format("ALTER TABLE {} ADD COLUMN {}", t, op.column.name);
        } else if constexpr (std::is_same_v<T, Op::DropColumn>) {
          return fmt::format("ALTER TABLE {} DROP COLUMN {}", t, op.name);
        } else if constexpr (std::is_same_v<T, Op::RenameColumn>) {
          return fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", t, op.old_name, op.new_name);
        } else if constexpr (std::is_same_v<T, Op::RenameTable>) {
          return fmt::format("ALTER TABLE {} RENAME TO {}", t, op.new_name);
        } else if constexpr (std::is_same_v<T, Op::DisableTrigger>) {
          return fmt::format("ALTER TABLE {} DISABLE TRIGGER {}", t, op.name);
        } else if constexpr (std::is_same_v<T, Op::EnableTrigger>) {
          return fmt::format("ALTER TABLE {} ENABLE TRIGGER {}", t, op.name);
        } else if constexpr (std::is_same_v<T, Op::DisableAllTriggers>) {
          return fmt::format("ALTER TABLE {} DISABLE TRIGGER ALL", t);
        } else {
          return fmt::format("ALTER TABLE {} ENABLE TRIGGER ALL", t);
        }
      },
      alter.op.op);
}

// Dispatches on the statement kind. View DDL and ALTER TABLE lines are built from the statement
// alone, without a catalog lookup, so naming a missing table there gives a line and not
// TableNotFound.
Result<Lines, SqlError> explain_lines(const ExplainContext& context, const frontend::Statement& stmt) {
  using K = frontend::StatementKind;
  switch (stmt.kind()) {
    case K::CreateView:
      return Lines{fmt::format("CREATE VIEW {}", lowered(stmt.as<frontend::CreateViewStmt>()->name))};
    case K::DropView: return Lines{fmt::format("DROP VIEW {}", lowered(stmt.as<frontend::DropViewStmt>()->name))};
    case K::AlterTable: return Lines{alter_table_line(*stmt.as<frontend::AlterTableStmt>())};
    case K::Insert: {
      const frontend::InsertStmt& insert = *stmt.as<frontend::InsertStmt>();
      const std::string table = lowered(insert.table);
      if (const auto* values = std::get_if<frontend::InsertSource::Values>(&insert.source.source)) {
        // The count is the number of value lists in the statement: `VALUES (1), (2)` shows "(2
        // rows)". The target table isn't looked up.
        return Lines{fmt::format("INSERT INTO {} ({} rows)", table, values->rows.size())};
      }
      const auto& source = std::get<frontend::InsertSource::Select>(insert.source.source);
      Lines out{fmt::format("INSERT INTO {} ... SELECT", table)};
      // The source query sits under the INSERT line: its WITH headings at two spaces, their bodies
      // at four, and the main body at none. The indents are already in the lines, hence the empty
      // one here.
      append_indented(out, ORV_TRY(explain_query(context, source.query, "  ", "    ")), "");
      return out;
    }
    case K::Select: return explain_query(context, *stmt.as<frontend::SelectQuery>(), "", "  ");
    case K::Update: {
      const frontend::UpdateStmt& update = *stmt.as<frontend::UpdateStmt>();
      return Lines{ORV_TRY(explain_dml_target(context, update.table, update.where_clause, "UPDATE"))};
    }
    case K::Delete: {
      const frontend::DeleteStmt& del = *stmt.as<frontend::DeleteStmt>();
      return Lines{ORV_TRY(explain_dml_target(context, del.table, del.where_clause, "DELETE FROM"))};
    }
    // A nested EXPLAIN is refused with an error of its own, ahead of the general one for other
    // kinds.
    case K::Explain: return std::unexpected(SqlError::Unsupported{"EXPLAIN EXPLAIN"});
    default: return std::unexpected(SqlError::Unsupported{"EXPLAIN for this statement type"});
  }
}

}  // namespace

// Gives one row per line, each with a single TEXT value under the column "plan".
// annotate_explain_analyze relies on this form: it appends its measurement to the first row's
// first value only if that is TEXT.
Result<QueryResult, SqlError> explain_statement(const ExplainContext& context, const frontend::Statement& stmt) {
  Lines lines = ORV_TRY(explain_lines(context, stmt));
  QueryResult result;
  result.columns.emplace_back("plan");
  result.rows.reserve(lines.size());
  for (std::string& line : lines) {
    Row row;
    // The line is moved into the row, so `lines` holds nothing usable after the loop.
    row.push_back(Value::text(std::move(line)));
    result.rows.push_back(std::move(row));
  }
  return result;
}

}  // namespace orvanta::sql::plan
