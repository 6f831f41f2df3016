/*
 * Runs one INSERT statement from its parsed form to its result. execute_insert first diverts bulk
 * copies, views and materialized views; a plain table goes to a TableInsert, which fixes the plan,
 * the source and the trigger flags before the first row. Each source row is then built in the
 * shared ctx_.row, checked, encoded into the context's key and row buffers and stored, and the
 * counts and RETURNING rows gather in members until the end. A large query source may hold back
 * its index entries under a savepoint; if that pass fails, the rows are rolled back and written
 * again one by one.
 */
#include "sql/write/insert_executor.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/statement.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/entry_source.h"
#include "sql/select/subquery/correlated_items.h"
#include "sql/select/subquery/correlated_select.h"
#include "sql/select/query_execution.h"
#include "sql/write/conflict_plan.h"
#include "sql/write/deferred_index_entries.h"
#include "sql/write/fk_check.h"
#include "sql/write/index_entries.h"
#include "sql/write/insert_assembly.h"
#include "sql/write/insert_copy.h"
#include "sql/write/insert_source_stream.h"
#include "sql/write/returning.h"
#include "sql/write/row_writer.h"
#include "sql/write/statement_context.h"
#include "sql/write/update_delete.h"
#include "sql/write/upsert.h"
#include "sql/write/triggers.h"
#include "sql/write/view_writes.h"
#include "sql/write/write_bookkeeping.h"
#include "txn/savepoint.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using catalog::TriggerTiming;
using frontend::InsertSource;
using frontend::InsertStmt;

// The transaction's own limits, tested in finish_row before either write path, so an oversized row
// is reported with its actual size. A key or row of exactly the limit passes.
constexpr std::size_t kMaxKeyBytes = WriteTxn::kMaxKey;
constexpr std::size_t kMaxRowBytes = WriteTxn::kMaxValue;

// The source rows as values, or the source read in chunks, or neither for
// VALUES (evaluated row by row).
struct SourceRows {
  // At most one of the two is set, by prepare. write_rows tests streamed first and falls through
  // to the VALUES paths when both are empty.
  std::optional<QueryRows> query;
  std::optional<StreamedSource> streamed;
};

// State for a single execution: the summary, the RETURNING rows and the transition rows pile up in
// members, so an object serves one run. It keeps references to the transaction, catalog,
// statement, schema and context, which must outlive it.
class TableInsert {
 public:
  TableInsert(WriteTxn& txn, catalog::Catalog& catalog, const InsertStmt& stmt,
              const TableSchema& schema, StatementContext& ctx, std::span<const Value> params)
      : txn_(txn), catalog_(catalog), stmt_(stmt), schema_(schema), ctx_(ctx), params_(params) {}

  Result<WriteResult, SqlError> run(const InsertOptions& options) {
    ORV_CHECK(prepare(options));
    if (defers_index_entries()) {
      // Taken after prepare, so a rollback undoes the rows but keeps what prepare did, such as
      // dropping the ANN segment table.
      auto savepoint = txn_.savepoint();
      if (!savepoint) return std::unexpected(SqlError(std::move(savepoint).error()));
      deferred_.emplace(txn_, schema_);
      Result<void, SqlError> written = write_rows(options);
      if (written) written = deferred_->finish();
      // Must be empty before the second pass: write_rows and finish_row look at deferred_ to
      // decide whether to copy source values and whether to hold back index entries.
      deferred_.reset();
      if (written) return finish();
      // A cancelled statement is not redone, since begin_row would stop the second pass at its
      // first row.
      if (cancel_requested(txn_.cancel_token)) return std::unexpected(std::move(written).error());
      // Redone row by row from the same source: the error, and the row that
      // meets it first, are then those of the row-by-row road.
      auto rolled_back = txn_.rollback_to_savepoint(std::move(*savepoint));
      if (!rolled_back) return std::unexpected(SqlError(std::move(rolled_back).error()));
      // The failed pass has already counted rows; without the reset, 600 rows before the error
      // would be added to those of the redo. The RETURNING and transition lists need no reset,
      // because a statement that has them never defers.
      summary_ = InsertSummary{};
    }
    ORV_CHECK(write_rows(options));
    return finish();
  }

 private:
  // Whether the statement's ordered-index entries may wait for its last row
  // (deferred_index_entries.h): a query source of more than a few rows, and
  // nothing during the rows that could look at the target's indexes or at
  // the rows one by one (no triggers, ON CONFLICT, RETURNING,
  // self-referencing foreign key, or DEFAULT, CHECK or generated expression
  // holding a subquery).
  bool defers_index_entries() {
    // A source of a few rows: gathering costs more than the inserts it saves.
    constexpr std::uint64_t kFewRows = 512;
    if (source_.query) {
      if (source_.query->rows.size() < kFewRows) return false;
    } else if (source_.streamed) {
      // A streamed source has no row list to measure, so the stored row count of its table stands
      // in: 511 rows decline, 512 go on to the other tests. Failing to read the count only gives
      // up the deferral.
      auto rows = txn_.table_info(source_.streamed->table->name);
      if (!rows || *rows < kFewRows) return false;
    } else {
      return false;
    }
    if (upsert_ || returning_ || before_row_triggers_ || after_row_triggers_ || transition_rows_) return false;
    if (!DeferredIndexEntries::applies(schema_)) return false;
    for (const ForeignKeyDef& fk : schema_.foreign_keys) {
      if (ascii_lowercase(fk.foreign_table).view() == ascii_lowercase(schema_.name).view()) return false;
    }
    const auto reads_tables = [](const ExprPtr& expr) { return expr && frontend::contains_subquery(*expr); };
    for (const TableColumn& column : schema_.columns) {
      if (reads_tables(column.default_expr) || reads_tables(column.check_expr) || reads_tables(column.generated_expr)) {
        return false;
      }
    }
    for (const TableCheckConstraint& check : schema_.check_constraints) {
      if (reads_tables(check.expr)) return false;
    }
    return true;
  }

  // Every source row through begin_row and finish_row. While entries are
  // deferred the query's rows are copied, not moved, so that a redo finds
  // them whole.
  Result<void, SqlError> write_rows(const InsertOptions& options) {
    if (source_.streamed) {
      const StreamedSource& streamed = *source_.streamed;
      ORV_CHECK(stream_source_rows(txn_, streamed, [&](std::span<Value> source) -> Result<void, SqlError> {
        ORV_CHECK(begin_row());
        for (std::size_t i = 0; i < streamed.columns.size(); ++i) {
          Value& v = source[streamed.columns[i]];
          // A column selected more than once is copied until its last use and moved there: for
          // SELECT a, b, a the first a is copied and the second moved. A redo needs no copies
          // here, as it reads the source table again.
          ORV_CHECK(store_converted(schema_, ctx_.positions[i], streamed.last_use[i] ? std::move(v) : Value(v),
                                    ctx_.row));
        }
        return finish_row();
      }));
    } else if (source_.query) {
      for (Row& source : source_.query->rows) {
        if (source.size() != ctx_.positions.size()) return std::unexpected(width_error(source.size()));
        ORV_CHECK(begin_row());
        for (std::size_t i = 0; i < source.size(); ++i) {
          ORV_CHECK(store_converted(schema_, ctx_.positions[i], deferred_ ? Value(source[i]) : std::move(source[i]),
                                    ctx_.row));
        }
        ORV_CHECK(finish_row());
      }
    } else if (options.prepared != nullptr && !options.prepared->slots.empty()) {
      ORV_CHECK(begin_row());
      for (const PreparedInsert::Slot& slot : options.prepared->slots) {
        if (!slot.parameter) {
          // Copied, because the prepared material is const here, and stored without conversion,
          // because the constant already has its column's type.
          ctx_.row[slot.position] = slot.constant;
        } else if (*slot.parameter < params_.size()) {
          ORV_CHECK(store_converted(schema_, slot.position, params_[*slot.parameter], ctx_.row));
        } else {
          // Slots count parameters from 0 and the message from 1: with two values bound, slot
          // parameter 2 fails the test and is reported as $3.
          return std::unexpected(SqlError::Parse{fmt::format("unbound parameter ${}", *slot.parameter + 1)});
        }
      }
      ORV_CHECK(finish_row());
    } else {
      // prepare has turned a Select source into one of the branches above, so what remains must be
      // Values; std::get throws on another alternative.
      const auto& values = std::get<InsertSource::Values>(stmt_.source.source);
      for (const std::vector<Expr>& source : values.rows) {
        // Widths are compared row by row as the rows are reached. For VALUES (1, 2), (3) into two
        // columns the first row is already written when the second fails with "expected 2 values,
        // got 1".
        if (source.size() != ctx_.positions.size()) {
          return std::unexpected(invalid_value(
              fmt::format("expected {} values, got {}", ctx_.positions.size(), source.size())));
        }
        ORV_CHECK(begin_row());
        for (std::size_t i = 0; i < source.size(); ++i) {
          Value v = ORV_TRY(source_value(source[i]));
          ORV_CHECK(store_converted(schema_, ctx_.positions[i], std::move(v), ctx_.row));
        }
        ORV_CHECK(finish_row());
      }
    }
    return {};
  }

  // A VALUES item; its subqueries run when the evaluation reaches them, in
  // the write transaction, seeing the rows written before this one.
  Result<Value, SqlError> source_value(const Expr& expr) {
    // Plain expressions skip the subquery machinery, so a statement without subqueries never
    // builds it.
    if (!frontend::contains_subquery(expr)) return eval_source_value(expr, params_);
    if (!exec_) {
      // Built in dependency order, the environment over the write source and the runner over the
      // environment, then reused for later items of the statement.
      write_source_.emplace(txn_);
      select_env_.emplace(*write_source_, catalog_, select::TxnForm::Write, token_flag(txn_.cancel_token),
                          txn_.cancel_token);
      exec_ = select::subquery_exec(*select_env_, ctes_ != nullptr ? *ctes_ : no_ctes_);
    }
    const select::BindingContext binding{catalog_, ctes_, {}, token_flag(txn_.cancel_token), txn_.cancel_token};
    eval::EvalScope scope;
    scope.params = params_;
    return select::eval_with_subqueries(expr, binding, exec_, scope);
  }

  SqlError width_error(std::size_t got) const {
    return invalid_value(fmt::format("INSERT ... SELECT column count mismatch: expected {}, got {}",
                                     ctx_.positions.size(), got));
  }

  // The order of steps matters. Target columns come first because the default columns and width
  // checks use them; a query source is read in full before BEFORE statement triggers fire, so
  // their writes cannot alter its rows; returning_ is settled before the Upserter, which is told
  // whether to hand back rows.
  Result<void, SqlError> prepare(const InsertOptions& options) {
    ctes_ = options.ctes;
    for (const IndexSchema& index : schema_.indexes) {
      if (index.kind.tag == IndexKind::Tag::Ann) {
        // The drop goes by table name, so the first ANN index found is enough and the loop ends.
        // It happens even if the source turns out to have no rows.
        ORV_CHECK(drop_ann_segment_table(txn_, schema_.name));
        break;
      }
    }
    if (options.prepared != nullptr) {
      ctx_.positions.assign(options.prepared->positions.begin(), options.prepared->positions.end());
    } else {
      ORV_CHECK(map_target_columns(schema_, stmt_.columns, ctx_.positions));
    }
    plan_.virtuals = virtual_column_needs(catalog_, schema_, stmt_);
    plan_.generated = collect_generated_columns(schema_, plan_.virtuals.before_write);
    plan_.default_columns = collect_default_columns(schema_, ctx_.positions);
    // One flag covers table-level and column-level CHECKs, which lets finish_row skip the call for
    // tables that have neither.
    plan_.evaluate_checks = !schema_.check_constraints.empty() ||
                            std::any_of(schema_.columns.begin(), schema_.columns.end(),
                                        [](const TableColumn& c) { return c.check_expr != nullptr; });
    plan_.single_integer_key = has_single_integer_key(schema_);
    // Every row starts by clearing the row list; the key and slot lists are
    // refilled by the split of each row.
    ctx_.row.resize(schema_.columns.size());
    if (const auto* query = std::get_if<InsertSource::Select>(&stmt_.source.source)) {
      // Every row of the query exists before the first row is written, or
      // nothing the statement writes can change the rows it reads.
      if (options.queries == nullptr) source_.streamed = streamed_insert_source(catalog_, stmt_, schema_);
      if (source_.streamed) {
        if (source_.streamed->columns.size() != ctx_.positions.size()) {
          return std::unexpected(width_error(source_.streamed->columns.size()));
        }
      } else if (options.queries != nullptr) {
        source_.query = ORV_TRY(options.queries->run(txn_, catalog_, query->query, params_));
      } else {
        source_.query = ORV_TRY(select::run_write_query_with_params(txn_, catalog_, query->query, params_));
      }
      // Compares the query's column count rather than its rows, so a mismatch is an error even
      // when the query returns nothing.
      if (source_.query && source_.query->columns.size() != ctx_.positions.size()) {
        return std::unexpected(width_error(source_.query->columns.size()));
      }
    }
    if (stmt_.returning) {
      // Checked before the first row, so a bad name in RETURNING fails without any row having been
      // written.
      ORV_CHECK(check_returning_names(schema_, *stmt_.returning));
      returning_.emplace();
    }
    const FiringEvent event{catalog::TriggerEvent::Kind::Insert, {}};
    before_row_triggers_ = has_row_triggers(catalog_, schema_.name, TriggerTiming::Before, event);
    after_row_triggers_ = has_row_triggers(catalog_, schema_.name, TriggerTiming::After, event);
    const bool statement_triggers = has_statement_triggers(catalog_, schema_.name, catalog::TriggerEvent::Kind::Insert);
    if (stmt_.on_conflict) {
      conflict_ = ORV_TRY(resolve_conflict_target(*stmt_.on_conflict, schema_));
      // The Upserter is given the resolved conflict plan held in conflict_, so that member must be
      // filled first.
      upsert_.emplace(txn_, catalog_, schema_, *conflict_, returning_.has_value());
      summary_.had_on_conflict = true;
    }
    if (statement_triggers) {
      // The presence of the list, not its size, marks that statement triggers exist for INSERT. An
      // INSERT of zero rows therefore still reaches the AFTER call in finish, with an empty list.
      transition_rows_.emplace();
      ORV_CHECK(fire_statement_triggers(txn_, catalog_, schema_.name, TriggerTiming::Before, event,
                                        schema_.columns, {}, {}));
    }
    if (upsert_) ORV_CHECK(upsert_->begin());
    after_write_columns_ = returning_.has_value() || after_row_triggers_ || transition_rows_.has_value();
    // Rebuilding the row after the split costs work per row, so it is done only for a reader.
    // Whatever sets after_write_columns_ also sets this flag, which is what lets count_inserted
    // rely on a complete ctx_.row.
    needs_full_row_ = after_write_columns_ || !schema_.indexes.empty();
    return {};
  }

  // Clears the shared row as well as polling for cancellation. Without the clearing, a column the
  // source does not supply would keep the value of the previous row.
  Result<void, SqlError> begin_row() {
    if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
    for (Value& v : ctx_.row) v = Value();
    return {};
  }

  // Takes ctx_.row from converted source values to a stored row. Defaults and generated columns
  // are filled first because NOT NULL, CHECK and foreign keys judge the final values; encoding
  // comes after the BEFORE triggers, and index entries only after the table row is in.
  Result<void, SqlError> finish_row() {
    ORV_CHECK(fill_defaults_and_generated(schema_, plan_, params_, ctx_.row));
    ORV_CHECK(check_not_null(schema_, ctx_.row));
    if (plan_.evaluate_checks) ORV_CHECK(check_constraints(schema_, ctx_.row, params_));
    for (const ForeignKeyDef& fk : schema_.foreign_keys) {
      ORV_CHECK(check_row_foreign_keys(txn_, catalog_, schema_, fk, ctx_.row, ctx_.fk_buffer));
    }
    if (before_row_triggers_) {
      // The triggers see a copy: nothing they do changes the row written.
      const Row seen = ctx_.row;
      ORV_CHECK(fire_row_triggers(txn_, catalog_, schema_.name, TriggerTiming::Before,
                                  FiringEvent{catalog::TriggerEvent::Kind::Insert, {}}, nullptr, &seen,
                                  schema_.columns));
    }
    ORV_CHECK(split_and_encode(schema_, plan_, ctx_));
    if (plan_.single_integer_key && ctx_.keys[0].is(TypeTag::Integer)) {
      const std::int64_t key = ctx_.keys[0].as_integer();
      // The first key is taken as it is, so the initial value of smallest_key never takes part:
      // keys 7, 3, 9 give 7, then 3, then 3. This precedes the write, so a row that ON CONFLICT
      // later skips is included.
      summary_.smallest_key = summary_.integer_key_seen ? std::min(summary_.smallest_key, key) : key;
      summary_.integer_key_seen = true;
    }
    if (ctx_.key_buffer.size() > kMaxKeyBytes) {
      return std::unexpected(SqlError::KeyTooLarge{ctx_.key_buffer.size(), kMaxKeyBytes});
    }
    if (ctx_.row_buffer.size() > kMaxRowBytes) {
      return std::unexpected(SqlError::RowTooLarge{ctx_.row_buffer.size(), kMaxRowBytes});
    }
    if (upsert_) {
      // Unconditional here, unlike on the plain path, because the Upserter itself reads the full
      // row.
      restore_full_row(schema_, ctx_);
      UpsertOutcome done = ORV_TRY(upsert_->write(ctx_.row, ctx_.keys, ctx_.key_buffer, ctx_.row_buffer));
      // A skipped row is neither counted nor returned. An updated one is counted, and its
      // RETURNING row comes from the Upserter, but it bypasses count_inserted and so is no part of
      // the insert triggers or transition rows. One row inserted, one updated and one skipped make
      // 2 affected.
      if (done.kind == UpsertOutcome::Kind::Skipped) return {};
      if (done.kind == UpsertOutcome::Kind::Updated) {
        ++summary_.rows;
        if (returning_ && done.updated) returning_->push_back(std::move(*done.updated));
        return {};
      }
      return count_inserted();
    }
    // A false result means the key is already present. Stopping here also keeps index entries of
    // the refused row from being added.
    if (!ORV_TRY(write_table_row(txn_, schema_.name, ctx_.key_buffer, ctx_.row_buffer))) {
      return std::unexpected(SqlError::DuplicateKey{});
    }
    if (needs_full_row_) {
      restore_full_row(schema_, ctx_);
      if (deferred_) {
        // ctx_.row and ctx_.keys are reused by the next row, so add_row has to take what it needs
        // before it returns.
        ORV_CHECK(deferred_->add_row(ctx_.row, ctx_.keys));
      } else if (!schema_.indexes.empty()) {
        ORV_CHECK(add_row_index_entries(txn_, schema_, ctx_.row, ctx_.keys));
      }
    }
    return count_inserted();
  }

  // Shared end of both insert paths, called once the row is stored and its index entries are added
  // or gathered. The remaining columns are computed first so that AFTER triggers, transition rows
  // and RETURNING see the same finished row.
  Result<void, SqlError> count_inserted() {
    ++summary_.rows;
    if (after_write_columns_) ORV_CHECK(compute_after_write_columns(schema_, plan_, params_, ctx_.row));
    if (after_row_triggers_) {
      const Row seen = ctx_.row;
      ORV_CHECK(fire_row_triggers(txn_, catalog_, schema_.name, TriggerTiming::After,
                                  FiringEvent{catalog::TriggerEvent::Kind::Insert, {}}, nullptr, &seen,
                                  schema_.columns));
    }
    // Copied rather than moved, since RETURNING may still need the row.
    if (transition_rows_) transition_rows_->push_back(ctx_.row);
    if (returning_) returning_->push_back(ReturningRow{std::nullopt, ctx_.row});
    return {};
  }

  // Runs once after the last row, also when there were none. RETURNING is projected last, so an
  // error from the closing triggers or the Upserter's final step ends the statement before any
  // result is built.
  Result<WriteResult, SqlError> finish() {
    summary_.single_integer_key = plan_.single_integer_key;
    note_table_insert(catalog_, schema_.name, summary_);
    // The update half's statement triggers first, then the insert's; the
    // deferred foreign-key checks of the updates last.
    if (upsert_) ORV_CHECK(upsert_->fire_after_statement_triggers());
    if (transition_rows_) {
      // The transition rows hold inserted rows only; those changed by ON CONFLICT DO UPDATE never
      // enter the list.
      ORV_CHECK(fire_statement_triggers(txn_, catalog_, schema_.name, TriggerTiming::After,
                                        FiringEvent{catalog::TriggerEvent::Kind::Insert, {}}, schema_.columns, {},
                                        *transition_rows_));
    }
    if (upsert_) ORV_CHECK(upsert_->finish());
    WriteResult result;
    result.affected = summary_.rows;
    if (returning_) {
      result.returned = ORV_TRY(project_returning(schema_, *stmt_.returning, *returning_, txn_.cancel_token));
    }
    return result;
  }

  WriteTxn& txn_;
  catalog::Catalog& catalog_;
  const InsertStmt& stmt_;
  const TableSchema& schema_;
  // Lent by the caller; its row, key and buffer storage is overwritten for each row, so whatever
  // must last longer is copied out.
  StatementContext& ctx_;
  std::span<const Value> params_;
  InsertPlan plan_;
  SourceRows source_;
  std::optional<std::vector<ReturningRow>> returning_;
  InsertSummary summary_;
  std::optional<ConflictPlan> conflict_;
  std::optional<Upserter> upsert_;
  std::optional<std::vector<Row>> transition_rows_;  // with statement INSERT triggers
  bool before_row_triggers_ = false;
  bool after_row_triggers_ = false;
  bool after_write_columns_ = false;
  bool needs_full_row_ = false;
  std::optional<DeferredIndexEntries> deferred_;  // while the rows' ordered-index entries wait
  // The subqueries of VALUES items, set up at the first one.
  std::optional<plan::WriteSource> write_source_;
  // Declared after write_source_ and before exec_, so that destruction in reverse order removes
  // each user before what it was built on.
  std::optional<select::SelectEnv> select_env_;
  const select::CteMap no_ctes_;
  const select::CteMap* ctes_ = nullptr;  // the enclosing statement's WITH relations
  select::SubqueryExecFn exec_;
};

}  // namespace

// Decides which road the target takes, in a fixed order: bulk copy, view, materialized view,
// stored table. The materialized view test precedes the table lookup, so such a target gets the
// read-only error.
Result<WriteResult, SqlError> execute_insert(WriteTxn& txn, catalog::Catalog& catalog,
                                             const InsertStmt& stmt, StatementContext& ctx,
                                             const InsertOptions& options) {
  // A query runner carries the WITH results of an enclosing statement, which
  // the source may name: only a top-level statement copies stored rows.
  if (options.queries == nullptr) {
    if (const std::optional<BulkCopyTables> tables = bulk_copy_tables(catalog, stmt)) {
      return copy_table_rows(txn, catalog, *tables);
    }
  }
  const LoweredName lowered_name = ascii_lowercase(stmt.table);
  const std::string_view lowered = lowered_name.view();
  if (const catalog::ViewDef* view = catalog.lookup_view(lowered)) {
    return insert_into_view(txn, catalog, stmt, *view, options.params, options.queries);
  }
  if (catalog.materialized_views().contains(lowered)) {
    return std::unexpected(matview_is_read_only(stmt.target_as_written()));
  }
  // Valid while the catalog is unchanged; nothing on this road changes it.
  const TableSchema* found = catalog.lookup_table(stmt.table);
  if (found == nullptr) return std::unexpected(SqlError::TableNotFound{stmt.table});
  std::span<const Value> params = options.params;
  // Only the table path resolves the fallback here; TableInsert uses this span throughout and
  // never goes back to options.params.
  if (params.empty()) params = eval::statement_params();
  TableInsert insert(txn, catalog, stmt, *found, ctx, params);
  return insert.run(options);
}

Result<WriteResult, SqlError> run_insert(WriteTxn& txn, catalog::Catalog& catalog,
                                         const InsertStmt& stmt, const InsertOptions& options) {
  // The lease lives until execute_insert returns, so an INSERT nested in this one, for instance
  // from a trigger, cannot overwrite its row buffers.
  StatementContextLease lease;
  return execute_insert(txn, catalog, stmt, lease.get(), options);
}

}  // namespace orvanta::sql::write
