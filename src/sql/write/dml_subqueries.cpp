/*
 * Answers the subqueries of an UPDATE or DELETE by turning each into a value, a key-table probe or
 * a slot bound to the current row. A WHERE passes through analyze_write_where, and its three parts
 * are then used in turn: plain conjuncts steer the scan, keyed ones become probes, and the
 * remainder is evaluated on the rows still standing. SET values go through slot_set_value first
 * and eval_set afterwards, joined by the slot list both use. One binding, one executor and one
 * source over the write transaction serve all of these steps. Once a snapshot is taken, eval_set
 * alone reads through it.
 */
#include "sql/write/dml_subqueries.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/identifier.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/access_path.h"
#include "sql/frontend/expr_walk.h"
#include "sql/select/subquery/correlated_select.h"
#include "sql/select/subquery/decorrelation.h"
#include "sql/select/scan_predicate.h"
#include "sql/select/select_context.h"
#include "sql/select/subquery/subquery_rewrite.h"
#include "sql/write/row_writer.h"
#include "txn/savepoint.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

bool holds_subquery(const Expr& expr) { return frontend::contains_subquery(expr); }

// Members are built in the order the class declares them, and the initialisers lean on that: env_
// takes source_, binding_ takes scope_, and exec_ takes env_ and, without a WITH, no_ctes_. Moving
// a declaration in the class could hand one of them a member not yet built.
DmlSubqueries::DmlSubqueries(WriteTxn& txn, const catalog::Catalog& catalog, const TableSchema& schema,
                             std::string_view written_name, const select::CteMap* ctes)
    : txn_(txn),
      schema_(schema),
      source_(txn),
      env_{source_, catalog, select::TxnForm::Write, token_flag(txn.cancel_token), txn.cancel_token},
      scope_(select::new_table_scope(schema.name, std::optional<std::string>(std::string(written_name)),
                                     schema.columns)),
      binding_{catalog, ctes, scope_, token_flag(txn.cancel_token), txn.cancel_token},
      exec_(select::subquery_exec(env_, ctes != nullptr ? *ctes : no_ctes_)) {}

Result<Expr, SqlError> DmlSubqueries::run_once(const Expr& expr) {
  // The lazy test covers the whole expression, so one subquery inside CASE keeps its eager
  // neighbours unrun as well: in `(SELECT 1) + CASE WHEN a THEN (SELECT 2) END` both stay.
  if (!holds_subquery(expr) || select::expr_has_lazy_subquery(expr)) return expr;
  const select::ExprRewriteFn rewrite =
      [this](const frontend::SelectStmt& query) -> Result<std::optional<select::NamedRelation>, SqlError> {
    // Bound without a row, the copy only tells whether the target is read.
    Expr probe = Expr::ScalarSubquery{frontend::boxed(query)};
    const select::OuterColumns outer = ORV_TRY(select::bind_outer_columns(binding_, probe, std::nullopt));
    // An empty optional tells the rewrite to leave this subquery where it is; it reads the target
    // row and has no single value for the statement.
    if (outer) return std::optional<select::NamedRelation>();
    return std::optional<select::NamedRelation>(ORV_TRY(exec_(query)));
  };
  return select::rewrite_expr(expr, rewrite);
}

// Cuts the WHERE at its ANDs and sorts each conjunct by the cheapest way to answer it. In `a > 1
// AND EXISTS (SELECT 1 FROM s WHERE s.k = t.k)`, the first lands in plain and the second, if the
// planner accepts it, in keyed; a refused one goes to per_row. Each conjunct lands in exactly one
// part, so a row must pass all three.
DmlSubqueries::WriteWhere DmlSubqueries::analyze_write_where(const Expr& where) const {
  WriteWhere split;
  std::vector<Expr> plain;
  std::vector<Expr> per_row;
  for (const Expr* c : plan::split_conjuncts(where)) {
    if (!holds_subquery(*c)) {
      plain.push_back(*c);
    } else if (std::optional<select::DecorrelatedConjunct> keyed =
                   select::plan_decorrelated(binding_, *c, schema_.columns)) {
      split.keyed.push_back(std::move(*keyed));
    } else {
      per_row.push_back(*c);
    }
  }
  split.plain = select::conjoin(std::move(plain));
  split.per_row = select::conjoin(std::move(per_row));
  return split;
}

// Makes one probe per keyed conjunct, in the same order. The direct integer read is tried first;
// when it declines, the probe is built by running the plan's fetch through exec_.
Result<std::vector<select::DecorrelatedProbe>, SqlError> DmlSubqueries::eval_subquery_in_write(
    const WriteWhere& split) {
  std::vector<select::DecorrelatedProbe> probes;
  if (split.keyed.empty()) return probes;
  if (select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
  const select::SelectContext settings;
  probes.reserve(split.keyed.size());
  for (const select::DecorrelatedConjunct& plan : split.keyed) {
    if (std::optional<std::vector<std::int64_t>> keys = ORV_TRY(inner_integer_keys(plan))) {
      probes.push_back(select::DecorrelatedProbe::of_integer_keys(plan, std::move(*keys), schema_.columns, settings,
                                                                  binding_.cancel));
      continue;
    }
    probes.push_back(ORV_TRY(select::DecorrelatedProbe::build(binding_, exec_, plan, schema_.columns, settings)));
  }
  if (select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
  return probes;
}

Result<std::optional<std::vector<std::int64_t>>, SqlError> DmlSubqueries::inner_integer_keys(
    const select::DecorrelatedConjunct& plan) {
  using Keys = std::optional<std::vector<std::int64_t>>;
  const frontend::SelectStmt& fetch = plan.fetch;
  // Anything that needs more of an inner row than its one key is turned away here. A fetch like
  // `SELECT k FROM s` passes; `SELECT k, v FROM s`, or one with a WHERE, does not. Returning none
  // is no error, it only sends the caller to the ordinary build.
  if (plan.form != select::DecorrelatedConjunct::Form::Exists || plan.outer_keys.size() != 1 || plan.residual ||
      fetch.where_clause || !fetch.from || fetch.columns.size() != 1) {
    return Keys();
  }
  const frontend::SelectItem::Expression* item = fetch.columns[0].expression();
  const auto* column = item != nullptr ? item->expr.as<Expr::Column>() : nullptr;
  // The planner took the fetch's table by this name: no WITH relation or
  // view shadows it.
  const TableSchema* inner = binding_.catalog.lookup_table(ascii_lowercase(*fetch.from).view());
  if (column == nullptr || inner == nullptr) return Keys();
  // The column count doubles as "not found": the loop runs while position still holds it, so the
  // first matching name wins.
  std::size_t position = inner->columns.size();
  for (std::size_t c = 0; c < inner->columns.size() && position == inner->columns.size(); ++c) {
    if (eq_ignore_ascii_case(inner->columns[c].name, column->name)) position = c;
  }
  if (position == inner->columns.size()) return Keys();
  // The key column alone is read from each stored entry; a column the entry
  // cannot give by itself (VIRTUAL, a DEFAULT that is not a constant) takes
  // the whole row.
  const std::optional<select::PredicatePlace> place = select::place_column(inner->columns[position], *inner);
  std::vector<std::int64_t> keys;
  // A row adds at most one key, so the entry count is enough room; rows with a NULL key leave some
  // of it unused.
  keys.reserve(static_cast<std::size_t>(ORV_TRY(source_.entry_count(inner->name))));
  // The walk ends without error both when it reaches the last entry and when a value of another
  // type stops it. This flag tells the two apart afterwards.
  bool integers = true;
  Row scratch;
  Value cell;
  std::size_t seen = 0;
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  ORV_CHECK(source_.walk_with(inner->name, {}, [&](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
    if (select::poll_due(seen++) && select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
    if (place) {
      // The quick read covers a stored integer. When it gives nothing, the cell is read as a full
      // Value, so that NULL can be told from another type.
      if (const std::optional<std::int64_t> stored = select::stored_integer(*place, k, v)) {
        keys.push_back(*stored);
        return true;
      }
      cell = ORV_TRY(select::read_column(*place, k, v));
    } else {
      ORV_CHECK(catalog::decode_table_row_into(scratch, *inner, k, v, ctx));
      cell = std::move(scratch[position]);
    }
    const Value& key = cell;
    // An equality with NULL is never true, so such an inner row can satisfy no target row and is
    // left out of the keys.
    if (key.is_null()) return true;
    // With inner keys 3, 7 and 'x', the third value clears the flag and ends the walk; 3 and 7 are
    // then dropped and the fetch reads the table instead.
    integers = key.is(TypeTag::Integer);
    if (integers) keys.push_back(key.as_integer());
    return integers;
  }));
  if (!integers) return Keys();
  // An empty vector is a real answer, an inner table with no usable key, and differs from the
  // empty optional, which asks for the fetch.
  return Keys(std::move(keys));
}

// Narrows the rows from the cheapest test to the dearest: access path, key tables and plain filter
// first, then the subqueries that must be evaluated for each row. Any failure returns the error
// and no targets.
Result<UpdateTargets, SqlError> DmlSubqueries::collect_dml_targets(const Expr& where) {
  const WriteWhere split = analyze_write_where(where);
  std::vector<select::DecorrelatedProbe> probes = ORV_TRY(eval_subquery_in_write(split));
  const TargetKeep keep = [&probes](const Row& row) -> Result<bool, SqlError> {
    return select::DecorrelatedProbe::all_hold(probes, row);
  };
  // The subquery-free conjuncts choose the access path; the key tables turn
  // rows down as they are read, so no other row is kept. A plain scalar
  // subquery fails on a key with several rows, so its probes wait for the
  // subquery-free filter, as on the SELECT road: a row that filter drops
  // never fails the statement.
  const bool after_filter = std::any_of(split.keyed.begin(), split.keyed.end(),
                                        [](const select::DecorrelatedConjunct& c) { return c.plain; });
  const Expr* plain = split.plain ? &*split.plain : nullptr;
  bool decided = false;
  // The scan sets `decided` when the path alone settles the plain conjuncts, and the filter below
  // is then skipped. The keep test goes along only if there are probes and none has to wait.
  UpdateTargets targets = ORV_TRY(
      scan_dml_targets(txn_, schema_, plain, &decided, probes.empty() || after_filter ? nullptr : &keep));
  if (!decided) ORV_CHECK(filter_targets_by_where(txn_, schema_, plain, targets));
  // Take `active = 1 AND v = (SELECT s.v FROM s WHERE s.k = t.k)` with k = 5 stored twice in s. A
  // target with k = 5 and active = 0 is already gone here, so its doubled key is never probed.
  if (after_filter) {
    UpdateTargets all = std::move(targets);
    targets.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (select::poll_due(i) && select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
      if (ORV_TRY(keep(all[i].row))) targets.push_back(std::move(all[i]));
    }
  }
  // Runs last because each row may cost a subquery execution, so it should meet as few rows as
  // possible.
  if (split.per_row) ORV_CHECK(filter_per_row(*split.per_row, targets));
  return targets;
}

Result<std::optional<std::uint64_t>, SqlError> DmlSubqueries::delete_keyed_targets(const Expr& where) {
  const WriteWhere split = analyze_write_where(where);
  // Decided from the split alone, before a probe is built, so a refusal has run no subquery and
  // the caller can still take the collecting road.
  const bool keyed_alone =
      !split.keyed.empty() && !split.plain && !split.per_row &&
      std::none_of(split.keyed.begin(), split.keyed.end(), [](const select::DecorrelatedConjunct& c) { return c.plain; });
  if (!keyed_alone) return std::optional<std::uint64_t>();
  std::vector<select::DecorrelatedProbe> probes = ORV_TRY(eval_subquery_in_write(split));
  const std::size_t width = schema_.columns.size();
  // One row buffer serves the whole walk. Both keep functions below refer to it and to the probes,
  // so they may not outlive this call.
  Row row(width);
  StoredTargetKeep keep;
  if (std::optional<std::vector<ProbedColumn>> probed = probed_columns(split)) {
    // Only the outer key columns are read; the probes read nothing else, so
    // the other positions stay NULL.
    keep = [&probes, &row, cells = std::move(*probed)](plan::EntryBytes k,
                                                        plan::EntryBytes v) -> Result<bool, SqlError> {
      // Each listed position is written anew for every entry, so no key of the previous row can
      // leak into this probe.
      for (const ProbedColumn& c : cells) {
        if (const std::optional<std::int64_t> stored = select::stored_integer(c.place, k, v)) {
          row[c.position] = Value::integer(*stored);
        } else {
          row[c.position] = ORV_TRY(select::read_column(c.place, k, v));
        }
      }
      return select::DecorrelatedProbe::all_hold(probes, row);
    };
  } else {
    keep = [this, &probes, &row](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
      const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
      ORV_CHECK(catalog::decode_table_row_into(row, schema_, k, v, ctx));
      return select::DecorrelatedProbe::all_hold(probes, row);
    };
  }
  if (select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
  return std::optional<std::uint64_t>(ORV_TRY(delete_dml_targets(txn_, schema_, keep)));
}

// Gathers the distinct outer key columns of all keyed conjuncts. With keys {0} and {0, 1} the
// result holds positions 0 and 1 once each.
std::optional<std::vector<DmlSubqueries::ProbedColumn>> DmlSubqueries::probed_columns(
    const WriteWhere& split) const {
  using Columns = std::optional<std::vector<ProbedColumn>>;
  std::vector<ProbedColumn> out;
  for (const select::DecorrelatedConjunct& c : split.keyed) {
    // An EXISTS without residual probes with its outer keys alone; IN and
    // comparisons evaluate expressions over the whole row.
    if (c.form != select::DecorrelatedConjunct::Form::Exists || c.residual || c.plain) return Columns();
    for (const std::size_t position : c.outer_keys) {
      if (position >= schema_.columns.size()) return Columns();
      if (std::any_of(out.begin(), out.end(), [&](const ProbedColumn& p) { return p.position == position; })) {
        continue;
      }
      std::optional<select::PredicatePlace> place = select::place_column(schema_.columns[position], schema_);
      // A single column that cannot be read from the entry spoils the whole list, since the probes
      // need all their keys; the caller then decodes entire rows.
      if (!place) return Columns();
      out.push_back(ProbedColumn{position, std::move(*place)});
    }
  }
  return Columns(std::move(out));
}

// The slots gathered so far are handed to the binding and taken back longer, so all SET values of
// the statement share one list. eval_set resolves against that list, hence a value must be slotted
// before it is evaluated.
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

// Defined here and not in the header, where Savepoint is only declared: destroying the unique_ptr
// needs the complete type.
DmlSubqueries::~DmlSubqueries() = default;

namespace {

// The transaction's tree states exchanged with a snapshot's for the guard's
// life; the side cache, which describes the present, is set aside with them.
class SnapshotReads {
 public:
  // The exchange is its own inverse, so the constructor and destructor make the same call.
  // side_cache_ starts empty, and reads under the guard therefore find no entry describing the
  // present tables.
  SnapshotReads(WriteTxn& txn, Savepoint& snapshot) : txn_(txn), snapshot_(snapshot) {
    txn_.exchange_tree_states(snapshot_);
    std::swap(side_cache_, txn_.table_side_cache);
  }
  // Undoes the constructor in reverse, on error returns too. Whatever was cached while the
  // snapshot was in place ends up in side_cache_ and dies with the guard.
  ~SnapshotReads() {
    std::swap(side_cache_, txn_.table_side_cache);
    txn_.exchange_tree_states(snapshot_);
  }
  // A copy would exchange the states once more when destroyed and leave the transaction on the
  // wrong side.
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
  // The guard is a local, so the result is computed while the snapshot is in place and the present
  // states return only afterwards. Without a snapshot the tables are read as they stand.
  std::optional<SnapshotReads> reads;
  if (snapshot_) reads.emplace(txn_, *snapshot_);
  return eval::eval_expr_in_context(slotted, eval::EvalEnv{scope, &resolver});
}

Result<void, SqlError> DmlSubqueries::snapshot_for_set_subqueries() {
  // A later call keeps the first snapshot; taking another would show rows the statement has
  // already changed.
  if (snapshot_) return {};
  ORV_CHECK(check_writable(txn_));
  // A savepoint's states, with the transaction moved to a fresh id: every
  // page they reach is copied before it changes, so they stay readable.
  auto taken = txn_.savepoint();
  if (!taken) return std::unexpected(SqlError(std::move(taken).error()));
  snapshot_ = std::make_unique<Savepoint>(std::move(*taken));
  if (cancel_requested(txn_.cancel_token)) {
    // Dropped so that a cancelled call leaves no snapshot behind for eval_set to read through.
    snapshot_.reset();
    return std::unexpected(cancelled_error());
  }
  return {};
}

Result<void, SqlError> DmlSubqueries::filter_per_row(const Expr& where, UpdateTargets& targets) {
  // Slots keep their answers per the row values they read: equal keys run
  // a subquery once.
  const std::size_t width = schema_.columns.size();
  // Uses a slot list of its own, apart from set_items_, so WHERE slots never mix with those of the
  // SET values.
  select::CorrelatedBinding binding(binding_, width);
  Expr slotted = where;
  ORV_CHECK(binding.bind(slotted));
  std::vector<select::CorrelatedItem> items = binding.take_items();
  select::CorrelatedResolver resolver(binding_, items, width, std::nullopt, exec_);
  eval::EvalScope scope;
  scope.columns = &schema_.column_map();
  // The survivors are collected anew in the same order. On an error `targets` holds only those
  // kept so far, so the caller has to give it up.
  UpdateTargets all = std::move(targets);
  targets.clear();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (select::poll_due(i) && select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
    // The scope only views the row, which is why it is moved to `targets` after its truth value is
    // known and not before.
    scope.row = all[i].row;
    const Value truth = ORV_TRY(eval::eval_expr_in_context(slotted, eval::EvalEnv{scope, &resolver}));
    if (where_selects(truth)) targets.push_back(std::move(all[i]));
  }
  if (select::binding_cancelled(binding_)) return std::unexpected(cancelled_error());
  return {};
}

}  // namespace orvanta::sql::write
