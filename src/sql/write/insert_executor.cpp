#include "sql/write/insert_executor.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/statement.h"
#include "sql/select/query_execution.h"
#include "sql/write/conflict_plan.h"
#include "sql/write/fk_check.h"
#include "sql/write/index_entries.h"
#include "sql/write/insert_assembly.h"
#include "sql/write/returning.h"
#include "sql/write/row_writer.h"
#include "sql/write/statement_context.h"
#include "sql/write/update_delete.h"
#include "sql/write/upsert.h"
#include "sql/write/triggers.h"
#include "sql/write/write_bookkeeping.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using catalog::TriggerDef;
using catalog::TriggerGranularity;
using catalog::TriggerTiming;
using frontend::InsertSource;
using frontend::InsertStmt;

constexpr std::size_t kMaxKeyBytes = WriteTxn::kMaxKey;
constexpr std::size_t kMaxRowBytes = WriteTxn::kMaxValue;

bool has_insert_event(const TriggerDef& t) {
  return std::any_of(t.events.begin(), t.events.end(), [](const catalog::TriggerEvent& e) {
    return e.kind == catalog::TriggerEvent::Kind::Insert;
  });
}

const std::vector<TriggerDef>* triggers_of(const catalog::Catalog& catalog, std::string_view lowered) {
  const auto& all = catalog.table_triggers();
  auto it = all.find(lowered);
  return it == all.end() ? nullptr : &it->second;
}

bool values_have_subquery(const InsertSource::Values& values) {
  for (const auto& row : values.rows) {
    for (const Expr& e : row) {
      bool found = false;
      e.contains_subquery(found);
      if (found) return true;
    }
  }
  return false;
}

// INSERT into a view: only through an INSTEAD OF INSERT row trigger.
SqlError view_insert_error(const catalog::Catalog& catalog, std::string_view lowered,
                           const std::string& name) {
  if (const auto* triggers = triggers_of(catalog, lowered)) {
    for (const TriggerDef& t : *triggers) {
      if (t.enabled && t.timing == TriggerTiming::InsteadOf &&
          t.granularity == TriggerGranularity::Row && has_insert_event(t)) {
        return SqlError::Unsupported{"INSERT through views"};
      }
    }
  }
  return SqlError::CannotModifyView{name};
}

// The source rows as values, or none for VALUES (evaluated row by row).
struct SourceRows {
  std::optional<QueryRows> query;
};

class TableInsert {
 public:
  TableInsert(WriteTxn& txn, catalog::Catalog& catalog, const InsertStmt& stmt,
              const TableSchema& schema, StatementContext& ctx, std::span<const Value> params)
      : txn_(txn), catalog_(catalog), stmt_(stmt), schema_(schema), ctx_(ctx), params_(params) {}

  Result<WriteResult, SqlError> run(const InsertOptions& options) {
    ORV_CHECK(prepare(options));
    if (source_.query) {
      for (Row& source : source_.query->rows) {
        if (source.size() != ctx_.positions.size()) return std::unexpected(width_error(source.size()));
        ORV_CHECK(begin_row());
        for (std::size_t i = 0; i < source.size(); ++i) {
          ORV_CHECK(store_converted(schema_, ctx_.positions[i], std::move(source[i]), ctx_.row));
        }
        ORV_CHECK(finish_row());
      }
    } else {
      const auto& values = std::get<InsertSource::Values>(stmt_.source.source);
      for (const std::vector<Expr>& source : values.rows) {
        if (source.size() != ctx_.positions.size()) {
          return std::unexpected(invalid_value(
              fmt::format("expected {} values, got {}", ctx_.positions.size(), source.size())));
        }
        ORV_CHECK(begin_row());
        for (std::size_t i = 0; i < source.size(); ++i) {
          Value v = ORV_TRY(eval_source_value(source[i], params_));
          ORV_CHECK(store_converted(schema_, ctx_.positions[i], std::move(v), ctx_.row));
        }
        ORV_CHECK(finish_row());
      }
    }
    return finish();
  }

 private:
  SqlError width_error(std::size_t got) const {
    return invalid_value(fmt::format("INSERT ... SELECT column count mismatch: expected {}, got {}",
                                     ctx_.positions.size(), got));
  }

  Result<void, SqlError> prepare(const InsertOptions& options) {
    for (const IndexSchema& index : schema_.indexes) {
      if (index.kind.tag == IndexKind::Tag::Ann) {
        ORV_CHECK(drop_ann_segment_table(txn_, schema_.name));
        break;
      }
    }
    ORV_CHECK(map_target_columns(schema_, stmt_.columns, ctx_.positions));
    plan_.virtuals = virtual_column_needs(catalog_, schema_, stmt_);
    plan_.generated = collect_generated_columns(schema_, plan_.virtuals.before_write);
    plan_.default_columns = collect_default_columns(schema_, ctx_.positions);
    plan_.evaluate_checks = !schema_.check_constraints.empty() ||
                            std::any_of(schema_.columns.begin(), schema_.columns.end(),
                                        [](const TableColumn& c) { return c.check_expr != nullptr; });
    plan_.single_integer_key = has_single_integer_key(schema_);
    // Every row starts by clearing the row list; the key and slot lists are
    // refilled by the split of each row.
    ctx_.row.resize(schema_.columns.size());
    if (const auto* query = std::get_if<InsertSource::Select>(&stmt_.source.source)) {
      // Every row of the query exists before the first row is written.
      if (options.queries != nullptr) {
        source_.query = ORV_TRY(options.queries->run(txn_, catalog_, query->query, params_));
      } else {
        source_.query = ORV_TRY(select::run_write_query_with_params(txn_, catalog_, query->query, params_));
      }
      if (source_.query->columns.size() != ctx_.positions.size()) {
        return std::unexpected(width_error(source_.query->columns.size()));
      }
    }
    if (stmt_.returning) returning_.emplace();
    const FiringEvent event{catalog::TriggerEvent::Kind::Insert, {}};
    before_row_triggers_ = has_row_triggers(catalog_, schema_.name, TriggerTiming::Before, event);
    after_row_triggers_ = has_row_triggers(catalog_, schema_.name, TriggerTiming::After, event);
    const bool statement_triggers = has_statement_triggers(catalog_, schema_.name, catalog::TriggerEvent::Kind::Insert);
    if (stmt_.on_conflict) {
      conflict_ = ORV_TRY(resolve_conflict_target(*stmt_.on_conflict, schema_));
      // An upsert does not fire the table's triggers yet (INSERT triggers for
      // conflicting rows, UPDATE triggers for updated ones): refused before
      // anything is written rather than run with some triggers skipped.
      if (before_row_triggers_ || after_row_triggers_ || statement_triggers ||
          (conflict_->do_update && has_event_triggers(catalog_, schema_.name, catalog::TriggerEvent::Kind::Update))) {
        return std::unexpected(SqlError::Unsupported{"triggers with ON CONFLICT"});
      }
      upsert_.emplace(txn_, catalog_, schema_, *conflict_, returning_.has_value());
      summary_.had_on_conflict = true;
    }
    if (statement_triggers) {
      transition_rows_.emplace();
      ORV_CHECK(fire_statement_triggers(txn_, catalog_, schema_.name, TriggerTiming::Before, event,
                                        schema_.columns, {}, {}));
    }
    after_write_columns_ = returning_.has_value() || after_row_triggers_ || transition_rows_.has_value();
    needs_full_row_ = after_write_columns_ || !schema_.indexes.empty();
    return {};
  }

  Result<void, SqlError> begin_row() {
    if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
    for (Value& v : ctx_.row) v = Value();
    return {};
  }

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
      restore_full_row(schema_, ctx_);
      UpsertOutcome done = ORV_TRY(upsert_->write(ctx_.row, ctx_.keys, ctx_.key_buffer, ctx_.row_buffer));
      if (done.kind == UpsertOutcome::Kind::Skipped) return {};
      if (done.kind == UpsertOutcome::Kind::Updated) {
        ++summary_.rows;
        if (returning_ && done.updated) returning_->push_back(std::move(*done.updated));
        return {};
      }
      return count_inserted();
    }
    if (!ORV_TRY(write_table_row(txn_, schema_.name, ctx_.key_buffer, ctx_.row_buffer))) {
      return std::unexpected(SqlError::DuplicateKey{});
    }
    if (needs_full_row_) {
      restore_full_row(schema_, ctx_);
      if (!schema_.indexes.empty()) ORV_CHECK(add_row_index_entries(txn_, schema_, ctx_.row, ctx_.keys));
    }
    return count_inserted();
  }

  Result<void, SqlError> count_inserted() {
    ++summary_.rows;
    if (after_write_columns_) ORV_CHECK(compute_after_write_columns(schema_, plan_, params_, ctx_.row));
    if (after_row_triggers_) {
      const Row seen = ctx_.row;
      ORV_CHECK(fire_row_triggers(txn_, catalog_, schema_.name, TriggerTiming::After,
                                  FiringEvent{catalog::TriggerEvent::Kind::Insert, {}}, nullptr, &seen,
                                  schema_.columns));
    }
    if (transition_rows_) transition_rows_->push_back(ctx_.row);
    if (returning_) returning_->push_back(ReturningRow{std::nullopt, ctx_.row});
    return {};
  }

  Result<WriteResult, SqlError> finish() {
    if (upsert_) ORV_CHECK(upsert_->finish());
    summary_.single_integer_key = plan_.single_integer_key;
    note_table_insert(catalog_, schema_.name, summary_);
    if (transition_rows_) {
      ORV_CHECK(fire_statement_triggers(txn_, catalog_, schema_.name, TriggerTiming::After,
                                        FiringEvent{catalog::TriggerEvent::Kind::Insert, {}}, schema_.columns, {},
                                        *transition_rows_));
    }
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
};

}  // namespace

Result<WriteResult, SqlError> execute_insert(WriteTxn& txn, catalog::Catalog& catalog,
                                             const InsertStmt& stmt, StatementContext& ctx,
                                             const InsertOptions& options) {
  if (const auto* values = std::get_if<InsertSource::Values>(&stmt.source.source);
      values != nullptr && values_have_subquery(*values)) {
    return std::unexpected(SqlError::Unsupported{"subqueries in INSERT ... VALUES"});
  }
  const LoweredName lowered_name = ascii_lowercase(stmt.table);
  const std::string_view lowered = lowered_name.view();
  if (catalog.lookup_view(lowered) != nullptr) {
    return std::unexpected(view_insert_error(catalog, lowered, stmt.table));
  }
  if (catalog.materialized_views().contains(lowered)) {
    return std::unexpected(SqlError::CannotModifyView{stmt.table});
  }
  // Valid while the catalog is unchanged; nothing on this road changes it.
  const TableSchema* found = catalog.lookup_table(stmt.table);
  if (found == nullptr) return std::unexpected(SqlError::TableNotFound{stmt.table});
  std::span<const Value> params = options.params;
  if (params.empty()) params = eval::statement_params();
  TableInsert insert(txn, catalog, stmt, *found, ctx, params);
  return insert.run(options);
}

Result<WriteResult, SqlError> run_insert(WriteTxn& txn, catalog::Catalog& catalog,
                                         const InsertStmt& stmt, const InsertOptions& options) {
  StatementContextLease lease;
  return execute_insert(txn, catalog, stmt, lease.get(), options);
}

}  // namespace orvanta::sql::write
