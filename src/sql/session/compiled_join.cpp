/*
 * Runs a chain of joins over base tables, choosing the cheapest of several roads on each run.
 * plan() fixes what depends on the statement and schemas alone: the combined scope, the columns to
 * decode, the key pairs of each join, and whether a key-pinned, ordered or folded road is
 * possible. run() then tries the ordered walk, the second-table stream, the fold and the joined
 * stream, and at last collects every joined row for the select pipeline. A road that does not
 * serve the query gives none, and the next one starts afresh. Only the inner rows and their
 * integer indexes are shared between runs, under mutex_ and tagged with the snapshot generation.
 */
#include "sql/session/compiled_join.h"

#include "common/cancel_token.h"
#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/catalog/catalog.h"
#include "sql/plan/access_path.h"
#include "sql/plan/cacheability.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/single_table_select.h"
#include "sql/select/from_source.h"
#include "sql/select/join/hash_join.h"
#include "sql/select/join/join_fold.h"
#include "sql/select/join/join_second_stream.h"
#include "sql/select/join/join_select.h"
#include "sql/select/join/join_stream.h"
#include "sql/select/join/one_table_conditions.h"
#include "sql/select/join/ordered_join_walk.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/statement_walk.h"
#include "sql/eval/eval_context.h"
#include "txn/read_txn.h"

namespace orvanta::sql::session {
namespace {

using frontend::BinaryOperator;

// Inner tables holding more values than this are read again on every run.
constexpr std::size_t kMaxCachedValues = 262144;

// FROM items are numbered through the whole form: 0 is the FROM table and k > 0 is joins[k - 1].
// Item 0 dereferences select.from, so the caller must have checked that it is set.
std::string_view item_name(const frontend::SelectStmt& select, std::size_t k) {
  return k == 0 ? std::string_view(*select.from) : std::string_view(select.joins[k - 1].table.name);
}

const std::optional<std::string>& item_alias(const frontend::SelectStmt& select, std::size_t k) {
  return k == 0 ? select.from_alias : select.joins[k - 1].table.alias;
}

// The base table a FROM item names, when the general road would read it as
// one and its rows decode without evaluation.
const TableSchema* plain_table(const catalog::Catalog& catalog, std::string_view written) {
  // The catalog is asked by lower-case name, and a materialized view or system table of that name
  // rules the item out before base tables are looked up.
  const std::string lowered = ascii_lowercase(written).to_string();
  if (catalog.lookup_matview(lowered) != nullptr || catalog.lookup_system_table(lowered) != nullptr) {
    return nullptr;
  }
  const TableSchema* table = catalog.lookup_table(lowered);
  if (table == nullptr || !plan::columns_allow_direct_read(catalog, table->columns)) return nullptr;
  return table;
}

// The scope position a column reference resolves to.
std::optional<std::size_t> column_position(const Expr& e, const ColumnMap& scope) {
  // Starts as an error, so an expression that is neither kind of column reference gives none, just
  // as a name the scope cannot resolve does.
  Result<std::size_t, SqlError> p = std::unexpected(SqlError::Unsupported{""});
  if (const auto* c = e.as<Expr::Column>()) p = scope.resolve(c->name);
  if (const auto* q = e.as<Expr::QualifiedColumn>()) p = scope.resolve_qualified(q->table, q->column);
  return p ? std::optional<std::size_t>(*p) : std::nullopt;
}

Result<void, SqlError> check_cancel(const ReadTxn& txn) {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  return {};
}

// Takes the first row's width for all rows, so NULLs standing in for columns that were not decoded
// count too: 1000 rows of an 8-column table make 8000 values even if two columns were read.
std::size_t value_count(const std::vector<Row>& rows) { return rows.empty() ? 0 : rows.size() * rows.front().size(); }

}  // namespace

Result<std::vector<Row>, SqlError> index_join_probe(ReadTxn& txn, const TableSchema& table,
                                                    std::span<const std::size_t> columns) {
  ORV_CHECK(check_cancel(txn));
  plan::ReadSource source(txn);
  std::vector<Row> rows =
      ORV_TRY(select::collect_table_rows_planned(source, table, columns, token_flag(txn.cancel_token), 0));
  // The token may trip while the table is being read; the rows gathered are then dropped in favour
  // of the cancelled error.
  ORV_CHECK(check_cancel(txn));
  return rows;
}

// Gives none at the first thing it cannot serve, so a half-filled form never leaves the function.
// The order of the stages matters: the scope must be whole before columns and WHERE keys resolve
// against it, and ordered_input reads nearly all the fields set before it.
std::optional<std::shared_ptr<JoinForm>> JoinForm::plan(const catalog::Catalog& catalog,
                                                       const frontend::SelectQuery& query) {
  const frontend::SelectStmt* select = query.body.as_select();
  // The later stages rely on these tests: item_name dereferences from, and run() takes for granted
  // that the body is a plain select with at least one join, hence at least one step.
  if (!query.ctes.empty() || select == nullptr || select->joins.empty() || !select->from || select->from_args ||
      select->from_subquery || select->from_json_table || select::select_has_subquery(*select)) {
    return std::nullopt;
  }
  for (const frontend::JoinClause& join : select->joins) {
    if (join.subquery || join.table.args) return std::nullopt;
  }
  auto form = std::make_shared<JoinForm>();
  for (std::size_t k = 0; k <= select->joins.size(); ++k) {
    const TableSchema* table = plain_table(catalog, item_name(*select, k));
    if (table == nullptr) return std::nullopt;
    // Recorded before the table's columns are appended, so it is the table's first position.
    // Tables of 3, 2 and 4 columns get starts 0, 3 and 5 in a scope of 9.
    form->starts_.push_back(form->scope_.size());
    if (!catalog::extend_scope_columns(form->scope_, *table,
                                       select::table_ref_lower_name(item_name(*select, k), item_alias(*select, k)))) {
      return std::nullopt;
    }
    // The schema is copied, so run() needs no catalog and holds no pointer into one.
    form->tables_.push_back(*table);
  }
  const ColumnMap full(form->scope_);
  // The columns the general road decodes: those the statement names.
  const std::optional<std::vector<bool>> needed = select::join_needed_columns(*select, full);
  for (std::size_t k = 0; k < form->tables_.size(); ++k) {
    std::vector<std::size_t>& columns = form->read_columns_.emplace_back();
    for (std::size_t i = 0; i < form->tables_[k].columns.size(); ++i) {
      // Without a needed-column mask every column is decoded. The mask goes by scope position,
      // hence the shift by starts_; the stored number is the position within the table.
      if (!needed || (*needed)[form->starts_[k] + i]) columns.push_back(i);
    }
  }
  // Each step's keys, found as the general road finds them.
  for (std::size_t k = 1; k < form->tables_.size(); ++k) {
    const frontend::JoinClause& join = select->joins[k - 1];
    const std::size_t left_width = form->starts_[k];
    const std::size_t right_width = form->tables_[k].columns.size();
    // An ON clause sees only the tables joined so far and its own right table. With widths 3, 2
    // and 4, the first join resolves against the first 5 scope columns and the second against all
    // 9.
    const ColumnMap join_map(std::span<const TableColumn>(form->scope_).first(left_width + right_width));
    Step step;
    step.keys = select::extract_join_key_pairs(join.on_clause ? &*join.on_clause : nullptr, join_map, left_width);
    // In an outer join the match decides which rows are padded with NULLs, and WHERE has no say in
    // that, so only inner and cross steps take key pairs from it.
    if (select->where_clause &&
        (join.join_type == frontend::JoinType::Inner || join.join_type == frontend::JoinType::Cross)) {
      select::add_where_key_pairs(step.keys, *select->where_clause, full, left_width, right_width);
    }
    // An integer index stands for the whole join condition, so it is considered only when a single
    // key pair is all there is; a further pair or a leftover condition leaves the step to the hash
    // join.
    if (step.keys.keys_only && step.keys.pairs.size() == 1) step.int_key_column = step.keys.pairs[0].build_column;
    form->steps_.push_back(std::move(step));
  }
  // Taken only once steps_ has stopped growing: a later push_back could move the steps and leave
  // these pointers dangling.
  for (const Step& step : form->steps_) form->step_keys_.push_back(&step.keys);
  // WHERE outer_key = constant: every joined row the WHERE keeps comes from
  // the outer row with that key, and the WHERE, applied afterwards as on the
  // general road, evaluates nothing else that could fail.
  const TableSchema& outer = form->tables_[0];
  if (select->where_clause && outer.primary_key.size() == 1 &&
      !plan::is_normalised(outer.columns[outer.primary_key[0]])) {
    // The equality must be the whole WHERE clause; under an AND the top operator is not Eq and no
    // key is pinned. Both `id = 5` and `5 = id` are served, the second by the swap, while `a.id =
    // b.id` fails because its other side is neither a literal nor a parameter.
    if (const auto* eq = select->where_clause->as<Expr::BinaryOp>(); eq != nullptr && eq->op == BinaryOperator::Eq) {
      const Expr* column = eq->left.get();
      const Expr* constant = eq->right.get();
      if (!column_position(*column, full)) std::swap(column, constant);
      // The outer table starts at scope position 0, so its own column number can be compared with
      // a scope position directly.
      if (column_position(*column, full) == std::optional<std::size_t>(outer.primary_key[0])) {
        if (const auto* literal = constant->as<Expr::Literal>()) {
          form->outer_key_ = OuterKey{literal->value};
        } else if (const auto* parameter = constant->as<Expr::Parameter>()) {
          form->outer_key_ = OuterKey{parameter->index};
        }
      }
    }
  }
  // Only the shape is judged here, so no entry source is passed; walk_ordered supplies one per
  // run.
  form->ordered_ = !form->outer_key_ && select::ordered_join_shape(form->ordered_input(*select, nullptr));
  // Conditions that read one table filter it before the join on the general
  // road; a form that collects every joined row would pair all rows first.
  // Under a LIMIT the form streams the first table past the joins instead.
  if (!form->outer_key_ && !form->ordered_ && !select->limit &&
      select::push_one_table_conditions(catalog, *select, nullptr)) {
    return std::nullopt;
  }
  form->folded_ = !form->outer_key_ && form->steps_.size() == 1 &&
                  select::join_fold_shape(*select, form->scope_, form->steps_[0].keys);
  return form;
}

select::OrderedJoinInput JoinForm::ordered_input(const frontend::SelectStmt& select,
                                                 plan::EntrySource* source) const {
  select::OrderedJoinInput in;
  in.source = source;
  in.tables = tables_;
  in.columns = read_columns_;
  in.starts = starts_;
  in.keys = step_keys_;
  in.scope = scope_;
  in.select = &select;
  return in;
}

Result<std::optional<QueryResult>, SqlError> JoinForm::walk_ordered(ReadTxn& txn,
                                                                   const frontend::SelectStmt& select) const {
  if (!ordered_) return std::nullopt;
  plan::ReadSource source(txn);
  select::OrderedJoinInput in = ordered_input(select, &source);
  in.cancel = token_flag(txn.cancel_token);
  auto walked = select::walk_ordered_join(in);
  // Tested before the walk's own result, so a cancelled walk ends the query instead of being taken
  // for an error that sends it to another road.
  ORV_CHECK(check_cancel(txn));
  // An error met on the walk is left to the other roads, which read the
  // tables in the general road's order and so report what it reports; but
  // a spent read budget stays spent: those roads read every row the walk did.
  if (!walked) {
    const auto* storage = walked.error().get_if<SqlError::Storage>();
    if (storage != nullptr && storage->error.get_if<StorageError::ReadBudgetExceeded>() != nullptr) {
      return std::unexpected(std::move(walked.error()));
    }
    return std::nullopt;
  }
  if (!*walked) return std::nullopt;
  return QueryResult{std::move((*walked)->columns), std::move((*walked)->rows)};
}

Result<std::shared_ptr<const JoinForm::InnerRows>, SqlError> JoinForm::inner_rows(ReadTxn& txn) const {
  // A transaction with a storage read budget charges what it reads: kept
  // rows would slip past it, so such runs neither use nor fill the cache.
  const bool use_cache = txn.read_budget == nullptr;
  // Held through the reads and index builds, so concurrent runs of one form wait here, and those
  // at the same generation then find the rows kept instead of reading them again. Runs with a read
  // budget take the lock too.
  const std::lock_guard lock(mutex_);
  // The match is exact: a run on an older snapshot also misses and may replace newer rows. The
  // caller shares ownership, so rows it is using outlive their replacement in the cache.
  if (use_cache && cache_ && cache_->generation == txn.generation()) return cache_;
  auto fresh = std::make_shared<InnerRows>();
  fresh->generation = txn.generation();
  std::size_t values = 0;
  for (std::size_t k = 1; k < tables_.size(); ++k) {
    fresh->tables.push_back(ORV_TRY(index_join_probe(txn, tables_[k], read_columns_[k])));
    values += value_count(fresh->tables.back());
  }
  StepPoll poll(token_flag(txn.cancel_token));
  for (std::size_t s = 0; s < steps_.size(); ++s) {
    // Each step gets a slot, empty when it has no integer key, so that indexes[s], tables[s] and
    // steps_[s] all speak of the join that brings in tables_[s + 1].
    std::optional<select::KeyIndex>& index = fresh->indexes.emplace_back();
    if (steps_[s].int_key_column) {
      index = ORV_TRY(select::build_int_key_index(fresh->tables[s], *steps_[s].int_key_column, poll));
    }
  }
  ORV_CHECK(check_cancel(txn));
  // The limit is on the sum over all inner tables: 50,000 rows of 5 columns (250,000 values) are
  // kept, 50,000 of 6 (300,000) are not. Rows over the limit still serve this run, and cache_
  // stays as it was.
  if (use_cache && values <= kMaxCachedValues) cache_ = fresh;
  return std::shared_ptr<const InnerRows>(std::move(fresh));
}

// The full scan is the starting point and the key lookup only a shortcut. Either gives the same
// answer, because the pipeline applies the WHERE clause again to the joined rows.
Result<std::vector<Row>, SqlError> JoinForm::outer_rows(ReadTxn& txn) const {
  const TableSchema& outer = tables_[0];
  plan::AccessPath path = plan::FullScan{};
  if (outer_key_) {
    const Value* value = std::get_if<Value>(&outer_key_->source);
    if (const auto* number = std::get_if<std::size_t>(&outer_key_->source)) {
      const auto params = eval::statement_params();
      // Parameter numbers start at 1, so 0 is refused as well; number 3 with two parameters
      // installed reports 3 against 2. The values are those installed for the statement on this
      // thread, not an argument of run().
      if (*number < 1 || *number > params.size()) {
        return std::unexpected(SqlError::ParameterCountMismatch{*number, params.size()});
      }
      value = &params[*number - 1];
    }
    // A value of another type than the key column's (whose comparison may
    // convert, or fail on the rows read), or one whose key encoding does not
    // follow `=` (REAL zero: -0.0 = 0.0), reads the whole table.
    const DataType& key_type = outer.columns[outer.primary_key[0]].data_type;
    if (value->tag() == key_type.tag()) {
      auto bound = plan::bound_literal(key_type, BinaryOperator::Eq, *value);
      if (bound && bound->op == BinaryOperator::Eq && plan::key_equality_is_exact(bound->value)) {
        path = plan::PkLookup{{std::move(bound->value)}, false};
      }
    }
  }
  ORV_CHECK(check_cancel(txn));
  plan::ReadSource source(txn);
  // The outer rows grow into the joined rows: room for every column.
  std::vector<Row> rows =
      ORV_TRY(select::collect_table_rows_along(source, outer, path, read_columns_[0], token_flag(txn.cancel_token),
                                               scope_.size()));
  ORV_CHECK(check_cancel(txn));
  return rows;
}

// Only the first table's rows are collected. The entry counts are read anew on each run, so the
// same form may stream the second table on one run and not on another; a count that is not
// available means none.
Result<std::optional<QueryResult>, SqlError> JoinForm::stream_second(ReadTxn& txn, const frontend::SelectStmt& select,
                                                                    bool& groups_over) const {
  if (tables_.size() != 2 || outer_key_) return std::nullopt;
  plan::ReadSource source(txn);
  const auto first = source.entry_count(tables_[0].name);
  const auto second = source.entry_count(tables_[1].name);
  if (!first || !second || !select::second_item_is_large(*first, *second)) return std::nullopt;
  if (!select::second_stream_shape(select, scope_, steps_[0].keys)) return std::nullopt;
  const std::vector<Row> first_rows = ORV_TRY(index_join_probe(txn, tables_[0], read_columns_[0]));
  const frontend::JoinClause& join = select.joins[0];
  select::JoinInput input;
  input.kind = join.join_type;
  input.on = join.on_clause ? &*join.on_clause : nullptr;
  input.left_width = starts_[1];
  input.right_width = tables_[1].columns.size();
  input.keys = &steps_[0].keys;
  input.context.cancel = token_flag(txn.cancel_token);
  const ColumnMap join_map(std::span<const TableColumn>(scope_).first(input.left_width + input.right_width));
  input.scope = &join_map;
  select::SecondStreamInput in;
  in.source = &source;
  in.first_rows = first_rows;
  in.second = &tables_[1];
  in.second_columns = read_columns_[1];
  in.join = &input;
  in.scope = scope_;
  in.select = &select;
  in.cancel = input.context.cancel;
  in.groups_over = &groups_over;
  auto streamed = select::stream_second_item(in);
  ORV_CHECK(check_cancel(txn));
  auto out = ORV_TRY(std::move(streamed));
  if (!out) return std::nullopt;
  return QueryResult{std::move(out->columns), std::move(out->rows)};
}

// The ordered walk and the second-table stream come before inner_rows because neither needs the
// inner tables held in memory. `query` must be the statement given to plan(), since the key pairs
// and column positions were worked out from it.
Result<QueryResult, SqlError> JoinForm::run(ReadTxn& txn, const frontend::SelectQuery& query) const {
  const frontend::SelectStmt& select = *query.body.as_select();
  const CancelFlag* const cancel = token_flag(txn.cancel_token);
  if (auto walked = ORV_TRY(walk_ordered(txn, select))) return std::move(*walked);
  // A grouping whose groups passed the budget on a road that holds them
  // goes on to the stream that spills them.
  bool groups_over = false;
  if (auto streamed = ORV_TRY(stream_second(txn, select, groups_over))) return std::move(*streamed);
  const std::shared_ptr<const InnerRows> inner = ORV_TRY(inner_rows(txn));
  // Skipped once stream_second has found the groups over budget, since the fold would hold them in
  // memory again. The fold can set the flag itself, and the joined stream below is told either
  // way.
  if (folded_ && inner->indexes[0] && !groups_over) {
    plan::ReadSource source(txn);
    select::JoinFoldInput in;
    in.source = &source;
    in.outer = &tables_[0];
    in.outer_columns = read_columns_[0];
    in.inner = inner->tables[0];
    in.index = &*inner->indexes[0];
    in.keys = &steps_[0].keys;
    in.scope = scope_;
    in.select = &select;
    in.cancel = cancel;
    in.groups_over = &groups_over;
    auto folded = select::fold_int_key_join(in);
    ORV_CHECK(check_cancel(txn));
    if (auto out = ORV_TRY(std::move(folded))) return QueryResult{std::move(out->columns), std::move(out->rows)};
  }
  // With a pinned key the outer side is normally a single row, so streaming is passed over and the
  // rows are collected below.
  if (!outer_key_) {
    // Grouping and top-k fold as the outer table streams past the joins.
    plan::ReadSource source(txn);
    std::vector<select::JoinInput> inputs(steps_.size());
    std::vector<ColumnMap> maps;
    // Each input keeps a pointer to its map; without the reservation a growing vector would move
    // the maps and leave earlier inputs pointing at freed memory.
    maps.reserve(steps_.size());
    std::vector<std::span<const Row>> rights;
    std::vector<const select::KeyIndex*> indexes;
    for (std::size_t k = 1; k < tables_.size(); ++k) {
      const frontend::JoinClause& join = select.joins[k - 1];
      select::JoinInput& input = inputs[k - 1];
      input.kind = join.join_type;
      input.on = join.on_clause ? &*join.on_clause : nullptr;
      input.left_width = starts_[k];
      input.right_width = tables_[k].columns.size();
      input.keys = &steps_[k - 1].keys;
      input.context.cancel = cancel;
      input.scope = &maps.emplace_back(std::span<const TableColumn>(scope_).first(input.left_width + input.right_width));
      // A view, not a copy: `inner` must stay alive until the stream has ended.
      rights.emplace_back(inner->tables[k - 1]);
      const std::optional<select::KeyIndex>& index = inner->indexes[k - 1];
      indexes.push_back(index ? &*index : nullptr);
    }
    select::JoinStreamInput in;
    in.source = &source;
    in.first_table = &tables_[0];
    in.first_columns = read_columns_[0];
    in.joins = inputs;
    in.rights = rights;
    in.int_indexes = indexes;
    in.scope = scope_;
    in.select = &select;
    in.cancel = cancel;
    in.groups_over_budget = groups_over;
    auto streamed = select::stream_joined_rows(in);
    ORV_CHECK(check_cancel(txn));
    if (auto out = ORV_TRY(std::move(streamed))) return QueryResult{std::move(out->columns), std::move(out->rows)};
  }
  std::vector<Row> rows = ORV_TRY(outer_rows(txn));
  StepPoll poll(cancel);
  for (std::size_t k = 1; k < tables_.size(); ++k) {
    const frontend::JoinClause& join = select.joins[k - 1];
    const Step& step = steps_[k - 1];
    const std::vector<Row>& right = inner->tables[k - 1];
    const std::size_t left_width = starts_[k];
    const std::size_t right_width = tables_[k].columns.size();
    select::JoinInput input;
    input.kind = join.join_type;
    input.on = join.on_clause ? &*join.on_clause : nullptr;
    input.left_width = left_width;
    input.right_width = right_width;
    input.keys = &step.keys;
    input.row_capacity = scope_.size();
    input.context.cancel = cancel;
    if (const std::optional<select::KeyIndex>& index = inner->indexes[k - 1]) {
      // The rows are not moved in, because a none from the probe falls through to hash_join, which
      // needs the same rows as its left side.
      if (auto joined = ORV_TRY(select::probe_int_key_map(rows, right, input, *index, poll))) {
        rows = std::move(*joined);
        ORV_CHECK(check_cancel(txn));
        continue;
      }
    }
    const ColumnMap join_map(std::span<const TableColumn>(scope_).first(left_width + right_width));
    input.scope = &join_map;
    // Only at the first join are the left rows plain outer-table rows, for which an order by the
    // table's key can be named; later left sides are join results, and a key of several columns
    // does not fit the one position passed.
    if (k == 1 && tables_[0].primary_key.size() == 1) {
      input.left_key_order = tables_[0].primary_key.front();
    }
    rows = ORV_TRY(select::hash_join(std::move(rows), right, input));
    ORV_CHECK(check_cancel(txn));
  }
  // The pipeline receives the joined rows before any WHERE filtering, at the full width of the
  // scope.
  plan::QueryResult out =
      ORV_TRY(select::run_select_pipeline(std::move(rows), select::columns_pipeline_input(scope_, select, cancel, false)));
  ORV_CHECK(check_cancel(txn));
  return QueryResult{std::move(out.columns), std::move(out.rows)};
}

}  // namespace orvanta::sql::session
