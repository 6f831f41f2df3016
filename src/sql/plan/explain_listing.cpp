/*
 * Finds the index walk that `column IN (SELECT ...)` would take, without running the subquery.
 * subquery_listing_path goes through the AND-ed parts of WHERE, has selected_column check the
 * subquery's shape and resolve its one column, then plans the table over a made-up one-value set.
 * reads_only does the name checks that keep correlated subqueries out.
 */
#include "sql/plan/explain_listing.h"

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

namespace {

// Whether every column `e` names is one of `inner`'s (unqualified, or under
// the table's name or alias) and no subquery hides in it.
bool reads_only(const Expr& e, const TableSchema& inner, const frontend::SelectStmt& sub) {
  // Tested first, because the visitor below judges column names against one table only and a
  // nested SELECT would bring names of its own.
  if (frontend::contains_subquery(e)) return false;
  struct Finder final : frontend::ExprVisitor {
    const TableSchema& inner;
    const frontend::SelectStmt& sub;
    bool foreign = false;
    Finder(const TableSchema& t, const frontend::SelectStmt& s) : inner(t), sub(s) {}
    frontend::WalkStep visit(const Expr& x) override {
      if (const auto* c = x.as<Expr::Column>()) {
        // Plain assignment is enough: the first foreign name stops the walk, so a later column
        // can't set the flag back to false.
        foreign = !find_column(inner, c->name);
      } else if (const auto* q = x.as<Expr::QualifiedColumn>()) {
        const bool own = eq_ignore_ascii_case(q->table, *sub.from) ||
                         (sub.from_alias && eq_ignore_ascii_case(q->table, *sub.from_alias));
        foreign = !own || !find_column(inner, q->column);
      } else if (x.is<Expr::BoundColumn>() || x.is<Expr::InputRef>()) {
        // Already resolved references carry no name to look up in `inner`, so they count as
        // foreign.
        foreign = true;
      }
      return foreign ? frontend::WalkStep::Stop : frontend::WalkStep::Continue;
    }
  } finder(inner, sub);
  frontend::walk(e, finder);
  return !finder.foreign;
}

// The one column a plain one-table subquery selects; none for another shape.
const TableColumn* selected_column(const catalog::Catalog& catalog, const frontend::SelectStmt& sub) {
  // The tests on the FROM item come before the lookup, since `*sub.from` is read below and must
  // name a table, not a table function or derived table.
  if (!sub.from || sub.from_subquery || sub.from_args || sub.from_json_table || !sub.joins.empty() ||
      sub.columns.size() != 1) {
    return nullptr;
  }
  const TableSchema* inner = catalog.lookup_table(*sub.from);
  const frontend::SelectItem::Expression* item = sub.columns[0].expression();
  if (inner == nullptr || item == nullptr) return nullptr;
  const std::optional<std::string_view> name = column_ref_name(item->expr);
  const std::optional<std::size_t> position = name ? find_column(*inner, *name) : std::nullopt;
  if (!position || !reads_only(item->expr, *inner, sub)) return nullptr;
  for (const std::optional<Expr>* part : {&sub.where_clause, &sub.having, &sub.limit, &sub.offset}) {
    if (*part && !reads_only(**part, *inner, sub)) return nullptr;
  }
  for (const Expr& g : sub.group_by) {
    if (!reads_only(g, *inner, sub)) return nullptr;
  }
  return &inner->columns[*position];
}

}  // namespace

std::optional<AccessPath> subquery_listing_path(const catalog::Catalog& catalog, const TableSchema& table,
                                                const Expr& where) {
  // The first conjunct that yields a probed walk wins; one that fails any test is passed over and
  // the next is tried.
  for (const Expr* conjunct : split_conjuncts(where)) {
    const auto* in = conjunct->as<Expr::InSubquery>();
    if (in == nullptr || in->negated) continue;
    const std::optional<std::string_view> name = column_ref_name(*in->expr);
    const std::optional<std::size_t> position = name ? find_column(table, *name) : std::nullopt;
    const TableColumn* member = selected_column(catalog, *in->subquery);
    if (!position || member == nullptr) continue;
    const TableColumn& column = table.columns[*position];
    const TypeTag tag = column.data_type.tag();
    if (member->data_type.tag() != tag || (tag != TypeTag::Integer && tag != TypeTag::Text)) continue;
    Expr::InSet set;
    set.expr = frontend::boxed(Expr(*in->expr));
    set.collation = member->collation;
    // One value makes the set non-empty, and its type matches the column. The access line then
    // reads "IN (1 value)", which explain_statement.cpp replaces with "IN (SELECT ...)".
    set.values.insert(tag == TypeTag::Integer ? Value::integer(0) : Value::text(""));
    const Expr stand_in(std::move(set));
    AccessPath path = plan_access_path(table, &stand_in, false);
    // An index walk that doesn't probe the set says nothing about this IN, so it isn't returned.
    if (const auto* scan = std::get_if<IndexScan>(&path); scan != nullptr && scan->probed) return path;
  }
  return std::nullopt;
}

}  // namespace orvanta::sql::plan
