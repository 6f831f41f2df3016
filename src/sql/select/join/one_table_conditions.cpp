/*
 * Rewrites a join so that conditions on a single FROM item filter that item before rows are
 * paired. It describes each item by name and columns, marks those that outer joins NULL-extend,
 * and assigns each conjunct of the WHERE and ON clauses to the item it reads, if there is exactly
 * one. Conjuncts that may move are then accepted or sent back per item, depending on whether key
 * lookups would be lost. Last, a copy of the statement gets the reduced clauses and a filtering
 * derived table for each item that took conditions. The input statement is never changed, because
 * conjuncts are tracked by their address in it.
 */
#include "sql/select/join/one_table_conditions.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/access_path.h"
#include "sql/select/from_source.h"
#include "sql/select/subquery/subquery_rewrite.h"

namespace orvanta::sql::select {

namespace {

// Relaxed order is enough: the flag stands alone and publishes no other data.
std::atomic<bool> g_one_table_conditions{true};

using frontend::JoinClause;
using frontend::JoinType;
using frontend::SelectStmt;

// One FROM item: what it is called and the columns it has.
struct FromItemNames {
  // `written` and `alias` borrow from the statement, so an item must not outlive it.
  std::string_view written;
  const std::optional<std::string>* alias = nullptr;
  std::string reference;  // lower-cased alias, else name
  std::vector<std::string> columns;
  const TableSchema* table = nullptr;  // a stored table; null for a WITH relation
  bool nullable = false;               // some outer join NULL-extends it
  // Copies of the accepted conjuncts, in the end the WHERE of the item's derived table. Empty
  // means that the item stays as written.
  std::vector<Expr> moved;
};

bool names_equal(std::string_view a, std::string_view b) { return a.size() == b.size() && eq_ignore_ascii_case(a, b); }

bool answers_to_column(const FromItemNames& item, std::string_view name) {
  for (const std::string& c : item.columns)
    if (names_equal(c, name)) return true;
  return false;
}

// The one item whose columns `e` reads; none when it reads none, several, a
// name no item or more than one answers to, or anything evaluated apart
// from the row (a subquery, an aggregate, a window or volatile call).
std::optional<std::size_t> conjunct_owner(const Expr& e, const std::vector<FromItemNames>& items) {
  if (frontend::contains_subquery(e) || frontend::contains_aggregate(e, true)) return std::nullopt;
  std::optional<std::string> volatile_call;
  frontend::contains_volatile_function(e, volatile_call);
  if (volatile_call) return std::nullopt;
  class Owner final : public frontend::ExprVisitor {
   public:
    explicit Owner(const std::vector<FromItemNames>& items) : items_(items) {}
    std::optional<std::size_t> found;
    bool failed = false;
    frontend::WalkStep visit(const Expr& node) override {
      std::optional<std::size_t> at;
      if (const auto* c = node.as<Expr::Column>()) {
        for (std::size_t k = 0; k < items_.size(); ++k) {
          if (!answers_to_column(items_[k], c->name)) continue;
          // A bare name that two items have is ambiguous, and guessing an owner could filter the
          // wrong one.
          if (at) return fail();
          at = k;
        }
      } else if (const auto* q = node.as<Expr::QualifiedColumn>()) {
        // Stopping at the first match is sound because push_one_table_conditions has already
        // refused items that share a reference name.
        for (std::size_t k = 0; k < items_.size() && !at; ++k) {
          if (names_equal(items_[k].reference, q->table) && answers_to_column(items_[k], q->column)) at = k;
        }
      } else {
        return frontend::WalkStep::Continue;
      }
      // For `a.x = b.y` the visit to `a.x` sets `found` to a, then `b.y` resolves to b and fails
      // the walk. A column that no item answers to fails as well.
      if (!at || (found && *found != *at)) return fail();
      found = at;
      return frontend::WalkStep::Continue;
    }

   private:
    frontend::WalkStep fail() {
      failed = true;
      return frontend::WalkStep::Stop;
    }
    const std::vector<FromItemNames>& items_;
  };
  Owner o(items);
  frontend::walk(e, o);
  if (o.failed) return std::nullopt;
  // Still none for a conjunct without columns, such as `1 = 1`, which therefore stays in its
  // clause.
  return o.found;
}

std::optional<FromItemNames> describe_item(const catalog::Catalog& catalog, const CteMap* ctes, std::string_view written,
                             const std::optional<std::string>& alias) {
  FromItemNames item;
  item.written = written;
  item.alias = &alias;
  item.reference = table_ref_lower_name(written, alias);
  const LoweredName lowered = ascii_lowercase(written);
  if (ctes != nullptr) {
    // WITH names are tried first, as they hide stored tables. `table` stays null for them, which
    // later rules out key lookups.
    if (const SharedRelation bound = find_relation(*ctes, lowered.view())) {
      item.columns = bound->columns;
      return item;
    }
  }
  const TableSchema* table = catalog.lookup_table(lowered.view());
  if (table == nullptr) return std::nullopt;
  item.table = table;
  for (const TableColumn& c : table->columns) item.columns.push_back(c.name);
  return item;
}

// Whether `join` could reach `item`'s rows by key lookups: an ON equality
// with a column of the item that is its one-column primary key or the
// leading column of a B-tree index.
bool reachable_by_key(const JoinClause& join, const FromItemNames& item) {
  if (!join.on_clause || item.table == nullptr) return false;
  const TableSchema& table = *item.table;
  const auto keyed = [&](std::string_view name) {
    for (std::size_t p = 0; p < table.columns.size(); ++p) {
      if (!names_equal(table.columns[p].name, name)) continue;
      const auto& pk = table.primary_key_positions();
      if (pk.size() == 1 && pk.front() == p) return true;
      for (const IndexSchema& index : table.indexes) {
        // A partial index holds only the rows that meet its predicate, so it does not count as a
        // way to reach any row of the item.
        if (index.kind.tag != IndexKind::Tag::BTree || index.columns.empty() || index.predicate_expr) continue;
        const IndexKey::Column* lead = index.columns.front().column();
        if (lead != nullptr && lead->position == p) return true;
      }
    }
    return false;
  };
  const auto side = [&](const Expr& e) {
    if (const auto* q = e.as<Expr::QualifiedColumn>()) return names_equal(q->table, item.reference) && keyed(q->column);
    if (const auto* c = e.as<Expr::Column>()) return keyed(c->name);
    return false;
  };
  for (const Expr* conjunct : plan::split_conjuncts(*join.on_clause)) {
    const auto* b = conjunct->as<Expr::BinaryOp>();
    // One side naming a keyed column is enough; the other side may be any expression.
    if (b != nullptr && b->op == frontend::BinaryOperator::Eq && (side(*b->left) || side(*b->right))) return true;
  }
  return false;
}

// With `o.total > 5` moved, `orders o` becomes `(SELECT * FROM orders o WHERE o.total > 5)` under
// the name o. The inner alias lets the moved condition resolve, the outer one the rest of the
// statement, and the star keeps every column available.
frontend::DerivedTable filtered_item(const FromItemNames& item) {
  SelectStmt inner;
  frontend::SelectItem star;
  star.item = frontend::SelectItem::AllColumns{};
  inner.columns.push_back(std::move(star));
  inner.from = std::string(item.written);
  inner.from_alias = *item.alias;
  inner.where_clause = conjoin(item.moved);
  frontend::DerivedTable derived;
  frontend::SelectQuery query;
  query.body = std::move(inner);
  derived.query = frontend::boxed(std::move(query));
  derived.alias = item.reference;
  return derived;
}

}  // namespace

void set_one_table_conditions_enabled(bool on) noexcept { g_one_table_conditions.store(on, std::memory_order_relaxed); }
bool one_table_conditions_enabled() noexcept { return g_one_table_conditions.load(std::memory_order_relaxed); }

std::optional<SelectStmt> push_one_table_conditions(const catalog::Catalog& catalog, const SelectStmt& select,
                                                    const CteMap* ctes) {
  if (!one_table_conditions_enabled()) return std::nullopt;
  if (select.joins.empty() || !select.from || select.from_subquery || select.from_args || select.from_json_table) {
    return std::nullopt;
  }
  std::vector<FromItemNames> items;
  auto first = describe_item(catalog, ctes, *select.from, select.from_alias);
  if (!first) return std::nullopt;
  items.push_back(std::move(*first));
  for (const JoinClause& j : select.joins) {
    if (j.subquery || j.table.args) return std::nullopt;
    auto item = describe_item(catalog, ctes, j.table.name, j.table.alias);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  for (std::size_t a = 0; a < items.size(); ++a) {
    for (std::size_t b = a + 1; b < items.size(); ++b) {
      // A table joined to itself without aliases would make a qualified column fit two items.
      if (items[a].reference == items[b].reference) return std::nullopt;
    }
  }
  // A left or full join NULL-extends the item it brings in; a right or full
  // join every item before it.
  for (std::size_t k = 1; k < items.size(); ++k) {
    // Item k is brought in by joins[k - 1]. For `a LEFT JOIN b RIGHT JOIN c`, the first join marks
    // b and the second marks a and b, so only c can take WHERE conjuncts.
    const JoinType type = select.joins[k - 1].join_type;
    if (type == JoinType::Left || type == JoinType::FullOuter) items[k].nullable = true;
    if (type == JoinType::Right || type == JoinType::FullOuter) {
      for (std::size_t j = 0; j < k; ++j) items[j].nullable = true;
    }
  }

  // Where each moving conjunct came from, so that an item that keeps its
  // conditions can put them back.
  struct Move {
    const Expr* conjunct;
    std::size_t target;
    std::size_t origin;  // 0: the WHERE; k: the ON of joins[k - 1]
  };
  std::vector<Move> moves;
  // Indexed like Move::origin: slot 0 for the WHERE, slot k for the ON of joins[k - 1].
  std::vector<std::vector<const Expr*>> kept(items.size());
  if (select.where_clause) {
    for (const Expr* c : plan::split_conjuncts(*select.where_clause)) {
      const auto at = conjunct_owner(*c, items);
      // Take `a LEFT JOIN b WHERE b.x IS NULL` and a partner with x = 5. The WHERE drops that
      // pair, but filtering b first would leave the a row without a partner, and its padded form
      // would pass.
      if (at && !items[*at].nullable) {
        moves.push_back({c, *at, 0});
      } else {
        kept[0].push_back(c);
      }
    }
  }
  for (std::size_t k = 1; k < items.size(); ++k) {
    const JoinClause& j = select.joins[k - 1];
    if (!j.on_clause) continue;
    const bool inner = j.join_type == JoinType::Inner || j.join_type == JoinType::Cross;
    for (const Expr* c : plan::split_conjuncts(*j.on_clause)) {
      const auto at = conjunct_owner(*c, items);
      bool moves_here = false;
      // A right or full join must still output the rows of item k that fail its ON, so filtering
      // them out beforehand would lose them.
      if (at && *at == k) moves_here = inner || j.join_type == JoinType::Left;
      // `nullable` would be too strict here, as it also counts joins after k, which receive the
      // same rows either way. In `a JOIN b ON a.x = 1 RIGHT JOIN c`, a is nullable, yet `a.x = 1`
      // may move into it.
      if (at && *at < k && inner) {
        // No join up to this one NULL-extends the earlier item.
        moves_here = *at == 0 || (select.joins[*at - 1].join_type != JoinType::Left &&
                                  select.joins[*at - 1].join_type != JoinType::FullOuter);
        for (std::size_t i = *at + 1; i < k && moves_here; ++i) {
          const JoinType type = select.joins[i - 1].join_type;
          moves_here = type != JoinType::Right && type != JoinType::FullOuter;
        }
      }
      if (moves_here) {
        moves.push_back({c, *at, k});
      } else {
        kept[k].push_back(c);
      }
    }
  }
  if (moves.empty()) return std::nullopt;

  for (std::size_t t = 0; t < items.size(); ++t) {
    std::vector<const Expr*> mine;
    for (const Move& m : moves)
      if (m.target == t) mine.push_back(m.conjunct);
    if (mine.empty()) continue;
    bool take = true;
    // The first item has no join that could look it up by key, so it always takes its conjuncts.
    if (t > 0 && items[t].table != nullptr && reachable_by_key(select.joins[t - 1], items[t])) {
      std::vector<Expr> copies;
      for (const Expr* c : mine) copies.push_back(*c);
      const std::optional<Expr> where = conjoin(std::move(copies));
      // Decided once for all conjuncts of the item together. If c is joined on its primary key and
      // `c.note = 'n'` fits no index, the path is a full scan and the condition goes back to its
      // clause.
      take = !std::holds_alternative<plan::FullScan>(plan::plan_access_path(*items[t].table, &*where, false));
    }
    for (const Move& m : moves) {
      if (m.target != t) continue;
      if (take) {
        items[t].moved.push_back(*m.conjunct);
      } else {
        // Returned conjuncts land behind the ones kept earlier; `rebuild` goes by the clause's own
        // order, so this does not show.
        kept[m.origin].push_back(m.conjunct);
      }
    }
  }
  bool any = false;
  for (const FromItemNames& item : items) any = any || !item.moved.empty();
  // Every move may have been sent back, and then the statement is unchanged.
  if (!any) return std::nullopt;

  // Conjuncts keep their order within each clause.
  const auto rebuild = [](const Expr& clause, const std::vector<const Expr*>& keep) -> std::optional<Expr> {
    std::vector<Expr> out;
    for (const Expr* c : plan::split_conjuncts(clause)) {
      for (const Expr* k : keep) {
        // Compares addresses, not contents, so both calls to split_conjuncts must run on the same
        // clause of `select`, not on the copy in `out`.
        if (k == c) {
          out.push_back(*c);
          break;
        }
      }
    }
    return conjoin(std::move(out));
  };
  SelectStmt out = select;
  if (select.where_clause) out.where_clause = rebuild(*select.where_clause, kept[0]);
  for (std::size_t k = 1; k < items.size(); ++k) {
    JoinClause& j = out.joins[k - 1];
    if (!select.joins[k - 1].on_clause) continue;
    j.on_clause = rebuild(*select.joins[k - 1].on_clause, kept[k]);
    // A join that had an ON and is not CROSS keeps one: when `b.x = 1` was all of it, ON TRUE now
    // pairs every left row with the filtered rows of b.
    if (!j.on_clause && j.join_type != JoinType::Cross) j.on_clause = Expr(Expr::Literal{Value::boolean(true)});
  }
  if (!items[0].moved.empty()) {
    out.from_subquery = filtered_item(items[0]);
    // The derived table takes over as the first FROM item and carries the reference name itself,
    // so the plain name and alias are cleared.
    out.from.reset();
    out.from_alias.reset();
  }
  for (std::size_t k = 1; k < items.size(); ++k) {
    if (items[k].moved.empty()) continue;
    out.joins[k - 1].subquery = filtered_item(items[k]);
  }
  return out;
}

}  // namespace orvanta::sql::select
