// What one evaluation sees: the per-row EvalScope an executor builds, the
// EvalEnv that pairs it with a subquery resolver, and the per-thread cells a
// session installs for a statement (statement clock and start, session zone,
// SQL/JSON path zone with the clock's civil date, parameters, trigger context).
//
// Layer: sql/eval. Every executor evaluates through eval_expr_in_context. The
// cells belong to the calling thread only: work handed to another thread must
// carry what it needs and install it there. Every install is undone by a
// guard, also when evaluation fails or unwinds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/datetime/civil_calendar.h"
#include "sql/value/sql_error.h"
#include "sql/datetime/time_zone.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
class ColumnMap;
}  // namespace orvanta::sql

namespace orvanta::sql::eval {

// Yields the excluded row of ON CONFLICT DO UPDATE value by value, for callers
// that do not hold it as a row.
class ExcludedSource {
 public:
  virtual ~ExcludedSource() = default;
  virtual Value value_at(std::size_t position) const = 0;
};

// Built by the executor for the row it works on; borrowed, never owned, by the
// evaluator. Everything it points to must outlive the evaluation.
struct EvalScope {
  std::optional<TimeZone> session_zone;  // absent: whatever the thread has installed
  const ColumnMap* columns = nullptr;     // null: a scope without columns
  std::span<const Value> row;             // in `columns` positions
  std::span<const Value> params;          // $1..$n; empty: the statement's parameters
  const CancelFlag* interrupt = nullptr;  // the statement's cancel flag, or null
  const ColumnMap* excluded_columns = nullptr;
  std::span<const Value> excluded_row;
  const ExcludedSource* excluded_source = nullptr;  // preferred over excluded_row
  const ColumnMap* trigger_columns = nullptr;       // for new.x / old.x
  std::optional<std::span<const Value>> old_row;
  std::optional<std::span<const Value>> new_row;

  const ColumnMap& column_map() const;  // `columns`, or the empty map
};

// Serves subquery results to InputRef slots (the subquery layer).
class SubqueryResolver {
 public:
  virtual ~SubqueryResolver() = default;
  // The slot's value for the current outer row; none: read the scope's row.
  virtual Result<std::optional<Value>, SqlError> value_at(std::size_t slot,
                                                          const EvalScope& scope) = 0;
};

struct EvalEnv {
  const EvalScope& scope;
  SubqueryResolver* resolver = nullptr;
  int depth = 0;  // nesting of the node being evaluated; bounded by the evaluator
};

// The NEW and OLD rows of a running row trigger, with their column names;
// either row may be absent.
struct TriggerContext {
  std::optional<Row> new_row;
  std::vector<std::string> new_columns;
  std::optional<Row> old_row;
  std::vector<std::string> old_columns;

  // The context of the trigger running on this thread, or none.
  static std::shared_ptr<const TriggerContext> current();
};

// The SQL/JSON path zone and the statement clock's civil date in it.
struct JsonPathZone {
  TimeZone zone;
  CivilDate date;
};

// ---- Entry points ----

// The entry every executor uses: installs the scope's session zone (once per
// scope) and evaluates.
Result<Value, SqlError> eval_expr_in_context(const Expr& expr, const EvalEnv& env);
// The same for a child expression of a scope known to carry a session zone.
Result<Value, SqlError> eval_subexpr(const Expr& expr, const EvalEnv& env);
// Evaluates under `zone`: installs it as the session zone and, with the
// statement clock's civil date in it, as the SQL/JSON path zone; restores both.
Result<Value, SqlError> eval_with_clock(const TimeZone& zone, const Expr& expr, const EvalEnv& env);

// The civil date and time of an instant in a zone.
CivilDateTime timestamp_to_civil(std::int64_t unix_seconds, std::uint32_t nanos, const TimeZone& zone);

// ---- Per-thread cells ----

std::optional<TimeZone> current_session_zone();
std::optional<JsonPathZone> current_json_path_zone();
std::optional<std::int64_t> statement_clock();
std::optional<std::int64_t> statement_start();
std::span<const Value> statement_params();
// Whether `scope` is the one whose zone is installed on this thread.
bool is_installed_scope(const EvalScope& scope);

// The clock functions read: the statement clock, else the wall clock now (µs).
std::int64_t statement_clock_or_now();

// What a session installs for one statement. Absent fields are installed as
// empty cells. `params` must outlive the guard.
struct StatementCells {
  std::optional<std::int64_t> clock;
  std::optional<std::int64_t> start;
  std::optional<TimeZone> session_zone;
  std::span<const Value> params;
};

// Installs the statement cells (and the path zone derived from the session
// zone and the clock, when both are set); restores every cell on destruction.
// Fails, installing nothing, when the clock lies outside the timestamp range
// ("SQL statement clock must be a valid timestamp").
class StatementCellsGuard {
 public:
  // Nothing installed until activate() succeeds; lives on the stack, so a
  // statement's set-up costs no allocation.
  StatementCellsGuard() = default;
  Result<void, SqlError> activate(const StatementCells& cells);
  // A guard on the heap, for holders that outlive one scope.
  static Result<std::unique_ptr<StatementCellsGuard>, SqlError> install(const StatementCells& cells);
  ~StatementCellsGuard();
  StatementCellsGuard(const StatementCellsGuard&) = delete;
  StatementCellsGuard& operator=(const StatementCellsGuard&) = delete;

 private:
  struct Saved {
    std::optional<std::int64_t> clock;
    std::optional<std::int64_t> start;
    std::optional<TimeZone> session_zone;
    std::optional<JsonPathZone> json_path_zone;
    std::span<const Value> params;
  };
  std::optional<Saved> saved_;
};

// Installs only the statement's parameters, every other cell kept as it is;
// restores the previous parameters on destruction. For statements that read
// neither clock nor zone. `params` must outlive the guard.
class StatementParamsGuard {
 public:
  explicit StatementParamsGuard(std::span<const Value> params);
  ~StatementParamsGuard();
  StatementParamsGuard(const StatementParamsGuard&) = delete;
  StatementParamsGuard& operator=(const StatementParamsGuard&) = delete;

 private:
  std::span<const Value> previous_;
};

// Installs a trigger context for the time of a row trigger; restores the
// previous one on destruction.
class TriggerContextGuard {
 public:
  explicit TriggerContextGuard(std::shared_ptr<const TriggerContext> context);
  ~TriggerContextGuard();
  TriggerContextGuard(const TriggerContextGuard&) = delete;
  TriggerContextGuard& operator=(const TriggerContextGuard&) = delete;

 private:
  std::shared_ptr<const TriggerContext> previous_;
};

// The closed range of statement clocks (µs): the instants
// -9999-01-02T01:59:59Z and 9999-12-30T22:00:00Z.
inline constexpr std::int64_t kMinStatementClock = -377'705'023'201'000'000;
inline constexpr std::int64_t kMaxStatementClock = 253'402'207'200'000'000;

// The civil date of `clock` in `zone`; none outside the clock range.
std::optional<CivilDate> clock_civil_date(std::int64_t clock, const TimeZone& zone);

}  // namespace orvanta::sql::eval
