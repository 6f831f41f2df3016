/*
 * Decides from a statement's syntax whether a recursive step is a plain two-item join, and builds
 * the EXPLAIN lines for running it as an index nested loop. The shape check yields the position of
 * the item that is not recursive, which the explain step then resolves in the catalog. ON and
 * WHERE are split into conjuncts, and the first one that equates a table column with an item
 * column and has a usable key or index supplies the search clause. An unmet requirement gives
 * none, not an error; an error comes only from the row count.
 */
#include "sql/plan/cte_walk_plan.h"

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/access_path.h"
#include "sql/plan/equality_probe.h"
#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

namespace {

using frontend::JoinType;
using frontend::SelectStmt;

bool walk_needs_more(const Expr& e) { return e.contains_aggregate(true) || frontend::contains_subquery(e); }

// Which FROM item a column reference of a join condition reads.
enum class WalkSide : std::uint8_t { Table, TableOrItem, Item, Unknown };
// The default, Unknown, marks an expression that is no usable column reference; it never pairs
// into a key.
struct WalkSideColumn {
  WalkSide side = WalkSide::Unknown;
  std::size_t column = 0;  // the table's, for Table and TableOrItem
};

// The item's columns are not known here. An unqualified name found in the table is therefore
// marked TableOrItem, and one not found there is taken as the item's. Qualifiers are compared with
// the table's reference first.
WalkSideColumn walk_side_of(const Expr& e, const TableSchema& table, std::string_view table_ref,
                            std::string_view item_ref) {
  if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    if (eq_ignore_ascii_case(q->table, table_ref)) {
      if (auto c = find_column(table, q->column)) return {WalkSide::Table, *c};
      // A qualifier that names the table settles the side, so a missing column is Unknown and not
      // tried as the item's.
      return {};
    }
    return {eq_ignore_ascii_case(q->table, item_ref) ? WalkSide::Item : WalkSide::Unknown, 0};
  }
  if (const auto* c = e.as<Expr::Column>()) {
    if (auto p = find_column(table, c->name)) return {WalkSide::TableOrItem, *p};
    return {WalkSide::Item, 0};
  }
  return {};
}

// The table column an equality conjunct `table column = item column` keys.
std::optional<std::size_t> walk_keyed_column(const Expr& conjunct, const TableSchema& table, std::string_view table_ref,
                                        std::string_view item_ref) {
  const auto* eq = conjunct.as<Expr::BinaryOp>();
  if (eq == nullptr || eq->op != BinaryOperator::Eq) return std::nullopt;
  const WalkSideColumn l = walk_side_of(*eq->left, table, table_ref, item_ref);
  const WalkSideColumn r = walk_side_of(*eq->right, table, table_ref, item_ref);
  const auto table_side = [](const WalkSideColumn& s) {
    return s.side == WalkSide::Table || s.side == WalkSide::TableOrItem;
  };
  // Either operand order works: `t.id = r.next` and `r.next = t.id` both give the position of
  // `id`. Two operands that both resolve to the table give none, since neither comes from the
  // item.
  if (table_side(l) && r.side == WalkSide::Item) return l.column;
  if (table_side(r) && l.side == WalkSide::Item) return r.column;
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> cte_walk_other_item(const SelectStmt& s, std::string_view item) {
  if (!s.from || s.from_subquery || s.from_args || s.from_json_table || s.joins.size() != 1) return std::nullopt;
  const frontend::JoinClause& join = s.joins.front();
  if (join.subquery || join.table.args || (join.join_type != JoinType::Inner && join.join_type != JoinType::Cross)) {
    return std::nullopt;
  }
  if (!s.group_by.empty() || s.having || !s.order_by.empty() || s.distinct || s.limit || s.offset) {
    return std::nullopt;
  }
  for (const frontend::SelectItem& column : s.columns) {
    const auto* e = column.expression();
    if (e == nullptr || walk_needs_more(e->expr)) return std::nullopt;
  }
  if (s.where_clause && walk_needs_more(*s.where_clause)) return std::nullopt;
  if (join.on_clause && walk_needs_more(*join.on_clause)) return std::nullopt;
  const bool first = eq_ignore_ascii_case(*s.from, item);
  // Exactly one of the two names must be the recursive item; equal answers mean both or neither.
  // With FROM r JOIN t and item r, `first` is true and the result is 1, the position of t.
  if (first == eq_ignore_ascii_case(join.table.name, item)) return std::nullopt;
  return first ? 1 : 0;
}

Result<std::optional<std::vector<std::string>>, SqlError> explain_cte_walk_step(
    const ExplainContext& context, const SelectStmt& step, std::string_view item,
    const std::function<bool(std::string_view)>& is_with_name) {
  using Lines = std::optional<std::vector<std::string>>;
  const std::optional<std::size_t> other = cte_walk_other_item(step, item);
  if (!other) return Lines();
  const frontend::JoinClause& join = step.joins.front();
  // Both arrays are indexed by FROM position, so `*other` selects the table and `1 - *other` the
  // recursive item.
  const std::string_view names[2] = {*step.from, join.table.name};
  const std::optional<std::string>* aliases[2] = {&step.from_alias, &join.table.alias};
  const std::string table_name = ascii_lowercase(names[*other]).to_string();
  // This test comes before the catalog lookup, because a WITH name hides a stored table of the
  // same name.
  if (is_with_name(table_name)) return Lines();
  const TableSchema* table = context.catalog.lookup_table(table_name);
  if (table == nullptr) return Lines();
  const auto reference = [&](std::size_t k) {
    return ascii_lowercase(*aliases[k] ? std::string_view(**aliases[k]) : names[k]).to_string();
  };
  const std::string table_ref = reference(*other);
  const std::string item_ref = reference(1 - *other);

  std::vector<const Expr*> conjuncts;
  // The join is INNER or comma, so ON and WHERE conditions filter alike and can share one list. ON
  // conjuncts come first and so win when several could be probed.
  if (join.on_clause) conjuncts = split_conjuncts(*join.on_clause);
  if (step.where_clause) {
    for (const Expr* c : split_conjuncts(*step.where_clause)) conjuncts.push_back(c);
  }
  std::optional<std::string> clause;
  const std::vector<std::size_t>& pk = table->primary_key_positions();
  for (const Expr* conjunct : conjuncts) {
    const std::optional<std::size_t> column = walk_keyed_column(*conjunct, *table, table_ref, item_ref);
    if (!column) continue;
    // Only a single-column integer primary key is probed directly. With another kind of key, the
    // same conjunct can still be served by an index below.
    if (pk.size() == 1 && pk.front() == *column && table->columns[*column].data_type.tag() == TypeTag::Integer) {
      clause = fmt::format("USING PRIMARY KEY ({} = ?)", table->columns[*column].name);
      break;
    }
    if (const IndexSchema* index = equality_probe_index(*table, *column, table->columns[*column].collation)) {
      clause = fmt::format("USING INDEX {} ({} = ?)", index->name, table->columns[*column].name);
      break;
    }
  }
  if (!clause) return Lines();

  const std::optional<std::uint64_t> rows = ORV_TRY(context.row_count(table->name));
  std::string search = fmt::format("SEARCH TABLE {}", table_name);
  if (*aliases[*other] && !eq_ignore_ascii_case(**aliases[*other], table_name)) search += " AS " + table_ref;
  search += " " + *clause;
  if (rows) search += fmt::format(" of {} rows", *rows);
  std::vector<std::string> out(2);
  out[*other] = std::move(search);
  out[1 - *other] = fmt::format("SCAN CTE {}", ascii_lowercase(names[1 - *other]).view());
  out.emplace_back("INDEX NESTED LOOP");
  return Lines(std::move(out));
}

}  // namespace orvanta::sql::plan
