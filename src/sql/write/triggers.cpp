#include "sql/write/triggers.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/stored_expr.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/frontend/tree_debug.h"
#include "sql/rows/column_map.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_row.h"
#include "sql/select/query_execution.h"
#include "sql/write/insert_executor.h"
#include "sql/write/update_delete.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using catalog::TriggerDef;
using catalog::TriggerGranularity;
using catalog::TriggerTiming;

// Nesting of firings on this thread, row and statement firings alike.
thread_local unsigned t_depth = 0;
// Numbers the transition tables of this thread; only grows.
thread_local std::uint64_t t_transition_sequence = 0;

class DepthGuard {
 public:
  static Result<DepthGuard, SqlError> enter() {
    if (t_depth >= kMaxTriggerDepth) {
      return std::unexpected(
          SqlError::Unsupported{fmt::format("trigger recursion limit ({}) exceeded", kMaxTriggerDepth)});
    }
    ++t_depth;
    return DepthGuard();
  }
  DepthGuard(DepthGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  DepthGuard& operator=(DepthGuard&&) = delete;
  ~DepthGuard() {
    if (active_ && t_depth > 0) --t_depth;
  }

 private:
  DepthGuard() = default;
  bool active_ = true;
};

bool update_columns_meet(const std::vector<std::string>& trigger_columns, std::span<const std::string> set_columns) {
  if (trigger_columns.empty()) return true;
  for (const std::string& c : trigger_columns) {
    for (const std::string& s : set_columns) {
      if (eq_ignore_ascii_case(c, s)) return true;
    }
  }
  return false;
}

std::vector<TriggerDef> matching(const catalog::Catalog& catalog, std::string_view table, TriggerTiming timing,
                                 TriggerGranularity granularity, const FiringEvent& event) {
  std::vector<TriggerDef> out;
  for (const TriggerDef& t : triggers_for_table(catalog, table)) {
    if (t.timing == timing && t.granularity == granularity && trigger_matches(t, event)) out.push_back(t);
  }
  return out;
}

// NULL is false, a BOOLEAN its value, an INTEGER true unless 0, anything
// else true.
bool truth_of(const Value& v) {
  if (v.is_null()) return false;
  if (v.is(TypeTag::Boolean)) return v.as_boolean();
  if (v.is(TypeTag::Integer)) return v.as_integer() != 0;
  return true;
}

Result<bool, SqlError> eval_trigger_when(const std::string& text, const std::vector<TableColumn>& columns,
                                         const Row* old_row, const Row* new_row) {
  const ExprPtr expr = ORV_TRY(catalog::parse_stored_expr(text));
  const std::span<const TableColumn> described =
      (new_row != nullptr || old_row != nullptr) ? std::span<const TableColumn>(columns) : std::span<const TableColumn>();
  const ColumnMap map(described);
  eval::EvalScope scope;
  scope.columns = &map;
  if (new_row != nullptr) {
    scope.row = *new_row;
  } else if (old_row != nullptr) {
    scope.row = *old_row;
  }
  scope.trigger_columns = &map;
  if (old_row != nullptr) scope.old_row = std::span<const Value>(*old_row);
  if (new_row != nullptr) scope.new_row = std::span<const Value>(*new_row);
  const Value v = ORV_TRY(eval::eval_expr_in_context(*expr, eval::EvalEnv{scope}));
  return truth_of(v);
}

// Bodies run with no parameters of their own: the firing statement's $n are
// not theirs to read.
Result<std::unique_ptr<eval::StatementCellsGuard>, SqlError> install_body_cells() {
  eval::StatementCells cells;
  cells.clock = eval::statement_clock();
  cells.start = eval::statement_start();
  cells.session_zone = eval::current_session_zone();
  return eval::StatementCellsGuard::install(cells);
}

Result<void, SqlError> run_trigger_body(WriteTxn& txn, catalog::Catalog& catalog, const std::string& body) {
  std::vector<frontend::Statement> statements = ORV_TRY(frontend::parse_sql(body, /*allow_unresolved=*/true));
  const auto cells = ORV_TRY(install_body_cells());
  for (const frontend::Statement& st : statements) {
    if (const auto* insert = st.as<frontend::InsertStmt>()) {
      ORV_CHECK(run_insert(txn, catalog, *insert, InsertOptions{}));
    } else if (const auto* update = st.as<frontend::UpdateStmt>()) {
      ORV_CHECK(execute_update(txn, catalog, *update));
    } else if (const auto* remove = st.as<frontend::DeleteStmt>()) {
      ORV_CHECK(execute_delete(txn, catalog, *remove));
    } else if (const auto* query = st.as<frontend::SelectQuery>()) {
      ORV_CHECK(select::run_write_query(txn, catalog, *query));
    } else {
      return std::unexpected(
          SqlError::Unsupported{fmt::format("trigger body cannot execute {}", frontend::debug_string(st))});
    }
  }
  return {};
}

std::vector<std::string> column_names(const std::vector<TableColumn>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const TableColumn& c : columns) names.push_back(c.name);
  return names;
}

// The transition tables one statement trigger made: registered and stored
// while it lives, both undone on destruction (drop errors are ignored).
class TransitionTables {
 public:
  TransitionTables(WriteTxn& txn, catalog::Catalog& catalog) : txn_(txn), catalog_(catalog) {}
  TransitionTables(const TransitionTables&) = delete;
  TransitionTables& operator=(const TransitionTables&) = delete;
  ~TransitionTables() {
    for (const auto& made : made_) {
      catalog_.unregister_transient_table(made->name);
      (void)txn_.drop_table(made->name);
    }
  }

  // Makes and fills one table; returns its storage name.
  Result<std::string, SqlError> create(std::string_view trigger, std::string_view suffix, std::string_view source,
                                       const std::vector<TableColumn>& fallback, std::span<const Row> rows) {
    const std::string name =
        fmt::format("__trans_{}_{}_{}", ascii_lowercase(trigger).view(), ++t_transition_sequence, suffix);
    const TableSchema* found = catalog_.lookup_table(source);
    std::vector<TableColumn> columns = found != nullptr ? found->columns : fallback;
    auto schema = TableSchema::create(name, std::move(columns), {}, {}, {}, {}, {});
    if (!schema) unreachable("unrepresentable schema column layout");
    ORV_CHECK(validate_physical_positions(*schema));
    if (auto created = txn_.create_table(name); !created) return std::unexpected(SqlError(std::move(created).error()));
    made_.push_back(std::make_unique<TableSchema>(std::move(*schema)));
    const TableSchema& made = *made_.back();
    catalog_.register_transient_table(name, &made);
    Bytes value;
    value.reserve(256);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Value position = Value::integer(static_cast<std::int64_t>(i));
      KeyBuffer key = ORV_TRY(encode_key_values(std::span<const Value>(&position, 1)));
      ORV_CHECK(encode_table_row(made, rows[i], value));
      if (auto stored = txn_.table_insert(name, std::move(key), value); !stored) {
        return std::unexpected(SqlError(std::move(stored).error()));
      }
    }
    return name;
  }

 private:
  WriteTxn& txn_;
  catalog::Catalog& catalog_;
  std::vector<std::unique_ptr<TableSchema>> made_;
};

Result<void, SqlError> run_statement_trigger(WriteTxn& txn, catalog::Catalog& catalog, const TriggerDef& trigger,
                                             std::string_view table, const std::vector<TableColumn>& columns,
                                             std::span<const Row> old_rows, std::span<const Row> new_rows) {
  const DepthGuard depth = ORV_TRY(DepthGuard::enter());
  if (trigger.when_sql && !ORV_TRY(eval_trigger_when(*trigger.when_sql, {}, nullptr, nullptr))) return {};
  TransitionTables tables(txn, catalog);
  catalog::NameMap aliases;
  if (trigger.transition_tables) {
    if (const auto& alias = trigger.transition_tables->new_table_alias) {
      aliases[ascii_lowercase(*alias).to_string()] =
          ORV_TRY(tables.create(trigger.name, "new", table, columns, new_rows));
    }
    if (const auto& alias = trigger.transition_tables->old_table_alias) {
      aliases[ascii_lowercase(*alias).to_string()] =
          ORV_TRY(tables.create(trigger.name, "old", table, columns, old_rows));
    }
  }
  std::optional<catalog::ScopedTableNames> scope;
  if (!aliases.empty()) scope.emplace(std::move(aliases));
  return run_trigger_body(txn, catalog, trigger.body_sql);
}

}  // namespace

std::span<const TriggerDef> triggers_for_table(const catalog::Catalog& catalog, std::string_view table) {
  const auto& all = catalog.table_triggers();
  if (all.empty()) return {};
  auto it = all.find(ascii_lowercase(table).view());
  if (it == all.end()) return {};
  return it->second;
}

bool trigger_matches(const TriggerDef& trigger, const FiringEvent& event) {
  if (!trigger.enabled) return false;
  return std::any_of(trigger.events.begin(), trigger.events.end(), [&](const catalog::TriggerEvent& e) {
    if (e.kind != event.kind) return false;
    return e.kind != catalog::TriggerEvent::Kind::Update || update_columns_meet(e.columns, event.columns);
  });
}

bool has_row_triggers(const catalog::Catalog& catalog, std::string_view table, TriggerTiming timing,
                      const FiringEvent& event) {
  for (const TriggerDef& t : triggers_for_table(catalog, table)) {
    if (t.timing == timing && t.granularity == TriggerGranularity::Row && trigger_matches(t, event)) return true;
  }
  return false;
}

namespace {
bool has_kind(const TriggerDef& t, catalog::TriggerEvent::Kind kind) {
  return t.enabled && t.timing != TriggerTiming::InsteadOf &&
         std::any_of(t.events.begin(), t.events.end(), [&](const catalog::TriggerEvent& e) { return e.kind == kind; });
}
}  // namespace

bool has_statement_triggers(const catalog::Catalog& catalog, std::string_view table,
                            catalog::TriggerEvent::Kind kind) {
  for (const TriggerDef& t : triggers_for_table(catalog, table)) {
    if (t.granularity == TriggerGranularity::Statement && has_kind(t, kind)) return true;
  }
  return false;
}

bool has_event_triggers(const catalog::Catalog& catalog, std::string_view table, catalog::TriggerEvent::Kind kind) {
  for (const TriggerDef& t : triggers_for_table(catalog, table)) {
    if (has_kind(t, kind)) return true;
  }
  return false;
}

Result<bool, SqlError> fire_row_triggers(WriteTxn& txn, catalog::Catalog& catalog, std::string_view table,
                                         TriggerTiming timing, const FiringEvent& event, const Row* old_row,
                                         const Row* new_row, const std::vector<TableColumn>& columns) {
  const DepthGuard depth = ORV_TRY(DepthGuard::enter());
  const std::vector<TriggerDef> fired = matching(catalog, table, timing, TriggerGranularity::Row, event);
  if (fired.empty()) return false;
  auto context = std::make_shared<eval::TriggerContext>();
  if (old_row != nullptr) {
    context->old_row = *old_row;
    context->old_columns = column_names(columns);
  }
  if (new_row != nullptr) {
    context->new_row = *new_row;
    context->new_columns = column_names(columns);
  }
  bool instead = false;
  for (const TriggerDef& trigger : fired) {
    if (trigger.when_sql && !ORV_TRY(eval_trigger_when(*trigger.when_sql, columns, old_row, new_row))) continue;
    {
      eval::TriggerContextGuard installed(context);
      ORV_CHECK(run_trigger_body(txn, catalog, trigger.body_sql));
    }
    if (trigger.timing == TriggerTiming::InsteadOf) instead = true;
  }
  return instead;
}

Result<void, SqlError> fire_statement_triggers(WriteTxn& txn, catalog::Catalog& catalog, std::string_view table,
                                               TriggerTiming timing, const FiringEvent& event,
                                               const std::vector<TableColumn>& columns,
                                               std::span<const Row> old_rows, std::span<const Row> new_rows) {
  const std::vector<TriggerDef> fired = matching(catalog, table, timing, TriggerGranularity::Statement, event);
  for (const TriggerDef& trigger : fired) {
    ORV_CHECK(run_statement_trigger(txn, catalog, trigger, table, columns, old_rows, new_rows));
  }
  return {};
}

}  // namespace orvanta::sql::write
