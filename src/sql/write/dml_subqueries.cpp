#include "sql/write/dml_subqueries.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/access_path.h"
#include "sql/select/join_key_table.h"
#include "sql/frontend/expr_walk.h"
#include "sql/select/correlated_select.h"
#include "sql/select/select_context.h"
#include "sql/select/subquery_rewrite.h"
#include "sql/write/row_writer.h"
#include "txn/savepoint.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

bool holds_subquery(const Expr& expr) { return frontend::contains_subquery(expr); }

namespace {

bool is_column(const Expr& e) { return e.as<Expr::Column>() != nullptr || e.as<Expr::QualifiedColumn>() != nullptr; }

// The collation under which two TEXT keys compare equal; none: byte equality.
std::optional<Collation> key_equality(Collation c) {
  if (c == Collation::NoCase || c == Collation::Rtrim) return c;
  return std::nullopt;
}

}  // namespace

// One EXISTS conjunct served by a key table: `inner` selects the subquery's
// key columns under its other predicates; key k pairs with the target column
// at outer_positions[k].
struct DmlSubqueries::SemiJoin {
  frontend::SelectStmt inner;
  std::vector<std::size_t> outer_positions;
  bool negated = false;
};

DmlSubqueries::DmlSubqueries(WriteTxn& txn, const catalog::Catalog& catalog, const TableSchema& schema,
                             std::string_view written_name, const select::CteMap* ctes)
    : txn_(txn),
      schema_(schema),
      source_(txn),
      env_{source_, catalog, select::TxnForm::Write, nullptr, txn.cancel_token},
      scope_(select::new_table_scope(schema.name, std::optional<std::string>(std::string(written_name)),
                                     schema.columns)),
      binding_{catalog, ctes, scope_, nullptr, txn.cancel_token},
      exec_(select::subquery_exec(env_, ctes != nullptr ? *ctes : no_ctes_)) {}

Result<Expr, SqlError> DmlSubqueries::run_once(const Expr& expr) {
  if (!holds_subquery(expr) || select::expr_has_lazy_subquery(expr)) return expr;
  const select::ExprRewriteFn rewrite =
      [this](const frontend::SelectStmt& query) -> Result<std::optional<select::NamedRelation>, SqlError> {
    // Bound without a row, the copy only tells whether the target is read.
    Expr probe = Expr::ScalarSubquery{frontend::boxed(query)};
    const select::OuterColumns outer = ORV_TRY(select::bind_outer_columns(binding_, probe, std::nullopt));
    if (outer) return std::optional<select::NamedRelation>();
    return std::optional<select::NamedRelation>(ORV_TRY(exec_(query)));
  };
  return select::rewrite_expr(expr, rewrite);
}

Result<bool, SqlError> DmlSubqueries::reads_target(const frontend::SelectStmt& shell, const Expr& expr,
                                                   std::optional<std::size_t>* position) {
  frontend::SelectStmt query = shell;
  query.columns.push_back(frontend::SelectItem{frontend::SelectItem::Expression{expr, std::nullopt}});
  Expr probe = Expr::ScalarSubquery{frontend::boxed(std::move(query))};
  const select::OuterColumns outer = ORV_TRY(select::bind_outer_columns(binding_, probe, std::nullopt));
  if (outer && position != nullptr && outer->size() == 1) *position = outer->front();
  return outer.has_value();
}

Result<std::optional<DmlSubqueries::SemiJoin>, SqlError> DmlSubqueries::plan_semi_join(const Expr::Exists& exists) {
  const frontend::SelectStmt& q = *exists.subquery;
  const bool plain = q.from && !q.from_subquery && !q.from_args && !q.from_json_table && q.joins.empty() &&
                     !q.distinct && q.order_by.empty() && !q.limit && !q.offset && q.group_by.empty() &&
                     !q.having && q.where_clause && !holds_subquery(*q.where_clause);
  if (!plain) return std::optional<SemiJoin>();
  for (const frontend::SelectItem& item : q.columns) {
    const auto* e = item.expression();
    if (e == nullptr || e->expr.as<Expr::Literal>() == nullptr) return std::optional<SemiJoin>();
  }
  SemiJoin join;
  join.negated = exists.negated;
  join.inner.from = q.from;
  join.inner.from_alias = q.from_alias;
  std::vector<Expr> rest;
  for (const Expr* c : plan::split_conjuncts(*q.where_clause)) {
    const auto* eq = c->as<Expr::BinaryOp>();
    if (eq != nullptr && eq->op == frontend::BinaryOperator::Eq && is_column(*eq->left) && is_column(*eq->right)) {
      std::optional<std::size_t> left_at;
      std::optional<std::size_t> right_at;
      const bool left_outer = ORV_TRY(reads_target(join.inner, *eq->left, &left_at));
      const bool right_outer = ORV_TRY(reads_target(join.inner, *eq->right, &right_at));
      const std::optional<std::size_t> at = left_outer ? left_at : right_at;
      if (left_outer != right_outer && at) {
        join.outer_positions.push_back(*at);
        const Expr& inner_side = left_outer ? *eq->right : *eq->left;
        join.inner.columns.push_back(frontend::SelectItem{frontend::SelectItem::Expression{inner_side, std::nullopt}});
        continue;
      }
    }
    if (ORV_TRY(reads_target(join.inner, *c, nullptr))) return std::optional<SemiJoin>();
    rest.push_back(*c);
  }
  if (join.outer_positions.empty()) return std::optional<SemiJoin>();
  join.inner.where_clause = select::conjoin(std::move(rest));
  return std::optional<SemiJoin>(std::move(join));
}

// False when the keys' collations differ, so the conjunct is left to the
// per-row evaluation.
Result<bool, SqlError> DmlSubqueries::probe_semi_join(const SemiJoin& join, UpdateTargets& targets) {
  const select::NamedRelation built = ORV_TRY(exec_(join.inner));
  select::JoinKeySpec spec;
  spec.keys_only = true;
  for (std::size_t k = 0; k < join.outer_positions.size(); ++k) {
    const Collation outer = schema_.columns[join.outer_positions[k]].collation;
    const Collation inner = k < built.collations.size() ? built.collations[k] : Collation::Binary;
    if (outer != inner) return false;
    spec.pairs.push_back(select::JoinKeyPair{join.outer_positions[k], k, false});
    spec.collations.push_back(outer);
  }
  StepPoll poll(nullptr);
  select::JoinKeyTable table = ORV_TRY(select::JoinKeyTable::build(built.rows, std::nullopt, spec, poll));
  UpdateTargets all = std::move(targets);
  targets.clear();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (select::poll_due(i) && select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
    const Row& row = all[i].row;
    bool found = false;
    const bool null_key = std::any_of(join.outer_positions.begin(), join.outer_positions.end(),
                                      [&row](std::size_t p) { return row[p].is_null(); });
    if (!null_key) {
      const select::JoinCandidates candidates =
          ORV_TRY(table.candidates(row, spec, built.rows, std::nullopt, poll));
      for (std::size_t r : candidates.positions) {
        bool all_equal = true;
        for (std::size_t k = 0; k < spec.pairs.size() && all_equal; ++k) {
          all_equal = ORV_TRY(eval::eval_equals(row[spec.pairs[k].probe_column], built.rows[r][k],
                                                key_equality(spec.collations[k])));
        }
        if (all_equal) {
          found = true;
          break;
        }
      }
    }
    if (found != join.negated) targets.push_back(std::move(all[i]));
  }
  if (select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
  return true;
}

Result<std::optional<Expr>, SqlError> DmlSubqueries::filter_semi_joins(const Expr& where, UpdateTargets& targets) {
  if (select::expr_has_lazy_subquery(where)) return std::optional<Expr>(where);
  if (select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
  std::vector<Expr> rest;
  for (const Expr* c : plan::split_conjuncts(where)) {
    if (const auto* exists = c->as<Expr::Exists>()) {
      const std::optional<SemiJoin> join = ORV_TRY(plan_semi_join(*exists));
      if (join && ORV_TRY(probe_semi_join(*join, targets))) continue;
    }
    rest.push_back(*c);
  }
  return select::conjoin(std::move(rest));
}

Result<Expr, SqlError> DmlSubqueries::slot_set_value(const Expr& value) {
  select::CorrelatedBinding binding(binding_, schema_.columns.size(), std::move(set_items_));
  Expr slotted = value;
  ORV_CHECK(binding.bind(slotted));
  set_items_ = binding.take_items();
  return slotted;
}

bool DmlSubqueries::set_reads_row() const {
  return std::any_of(set_items_.begin(), set_items_.end(),
                     [](const select::CorrelatedItem& item) { return item.outer_refs.has_value(); });
}

DmlSubqueries::~DmlSubqueries() = default;

namespace {

// The transaction's tree states exchanged with a snapshot's for the guard's
// life; the side cache, which describes the present, is set aside with them.
class SnapshotReads {
 public:
  SnapshotReads(WriteTxn& txn, Savepoint& snapshot) : txn_(txn), snapshot_(snapshot) {
    txn_.exchange_tree_states(snapshot_);
    std::swap(side_cache_, txn_.table_side_cache);
  }
  ~SnapshotReads() {
    std::swap(side_cache_, txn_.table_side_cache);
    txn_.exchange_tree_states(snapshot_);
  }
  SnapshotReads(const SnapshotReads&) = delete;
  SnapshotReads& operator=(const SnapshotReads&) = delete;

 private:
  WriteTxn& txn_;
  Savepoint& snapshot_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> side_cache_;
};

}  // namespace

Result<Value, SqlError> DmlSubqueries::eval_set(const Expr& slotted, std::span<const Value> row) {
  eval::EvalScope scope;
  scope.columns = &schema_.column_map();
  scope.row = row;
  select::CorrelatedResolver resolver(binding_, set_items_, schema_.columns.size(), std::nullopt, exec_);
  std::optional<SnapshotReads> reads;
  if (snapshot_) reads.emplace(txn_, *snapshot_);
  return eval::eval_expr_in_context(slotted, eval::EvalEnv{scope, &resolver});
}

Result<void, SqlError> DmlSubqueries::snapshot_for_set_subqueries() {
  if (snapshot_) return {};
  ORV_CHECK(check_writable(txn_));
  // A savepoint's states, with the transaction moved to a fresh id: every
  // page they reach is copied before it changes, so they stay readable.
  auto taken = txn_.savepoint();
  if (!taken) return std::unexpected(SqlError(std::move(taken).error()));
  snapshot_ = std::make_unique<Savepoint>(std::move(*taken));
  if (cancel_requested(txn_.cancel_token)) {
    snapshot_.reset();
    return std::unexpected(cancelled_error());
  }
  return {};
}

Result<void, SqlError> DmlSubqueries::filter_per_row(const Expr& where, UpdateTargets& targets) {
  // Slots keep their answers per the row values they read: equal keys run
  // a subquery once.
  const std::size_t width = schema_.columns.size();
  select::CorrelatedBinding binding(binding_, width);
  Expr slotted = where;
  ORV_CHECK(binding.bind(slotted));
  std::vector<select::CorrelatedItem> items = binding.take_items();
  select::CorrelatedResolver resolver(binding_, items, width, std::nullopt, exec_);
  eval::EvalScope scope;
  scope.columns = &schema_.column_map();
  UpdateTargets all = std::move(targets);
  targets.clear();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (select::poll_due(i) && select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
    scope.row = all[i].row;
    const Value truth = ORV_TRY(eval::eval_expr_in_context(slotted, eval::EvalEnv{scope, &resolver}));
    if (where_selects(truth)) targets.push_back(std::move(all[i]));
  }
  if (select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
  return {};
}

}  // namespace orvanta::sql::write
