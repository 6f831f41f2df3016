// The per-thread evaluation cells, their guards and the zone-installing entry
// points.
#include "sql/eval/eval_context.h"

#include <chrono>

#include "common/internal_error.h"
#include "sql/rows/column_map.h"
#include "sql/eval/evaluator.h"

// g++ 12 reports the moved-from handles inside std::optional<TimeZone> as
// "maybe uninitialized" here; they are always initialised. Popped at the end:
// this file may share a compiled unit with others.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orvanta::sql::eval {

namespace {

// One set per thread, created empty on first use and destroyed with the thread.
struct Cells {
  // Held for its address: this file compares it with the scope being evaluated and never reads
  // through it. Null means no scope's zone is installed.
  const EvalScope* installed_scope = nullptr;
  std::optional<TimeZone> session_zone;
  // Derived from a session zone and a clock, so code that replaces session_zone has to replace
  // this cell in the same step, or path evaluation would use another zone's date.
  std::optional<JsonPathZone> json_path_zone;
  std::optional<std::int64_t> statement_clock;
  std::optional<std::int64_t> statement_start;
  std::span<const Value> statement_params;
  std::shared_ptr<const TriggerContext> trigger_context;
};

// The reference is to the calling thread's own set, so it must not be handed to another thread.
Cells& cells() {
  thread_local Cells c;
  return c;
}

// Each call reads the system clock afresh. Without a statement clock, two readings within one
// statement can therefore differ.
std::int64_t wall_clock_micros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}


// Puts a zone (and the path zone) in place; the destructor restores both.
class ZoneGuard {
 public:
  // Each exchange stores the previous cell in the member while writing the new one, so nested
  // guards unwind to the outer zone. An empty argument clears the cell rather than leaving it
  // alone.
  ZoneGuard(std::optional<TimeZone> zone, std::optional<JsonPathZone> path)
      : saved_zone_(std::exchange(cells().session_zone, std::move(zone))),
        saved_path_(std::exchange(cells().json_path_zone, std::move(path))) {}
  ~ZoneGuard() {
    // The path zone first, then the session zone.
    cells().json_path_zone = std::move(saved_path_);
    cells().session_zone = std::move(saved_zone_);
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<TimeZone> saved_zone_;
  std::optional<JsonPathZone> saved_path_;
};

// Marks a scope as the installed one while its expression is evaluated. Evaluating a different
// scope inside it replaces the mark, and the destructor brings the outer scope back.
class InstalledScopeGuard {
 public:
  explicit InstalledScopeGuard(const EvalScope* scope) : saved_(cells().installed_scope) {
    cells().installed_scope = scope;
  }
  ~InstalledScopeGuard() { cells().installed_scope = saved_; }
  InstalledScopeGuard(const InstalledScopeGuard&) = delete;
  InstalledScopeGuard& operator=(const InstalledScopeGuard&) = delete;

 private:
  const EvalScope* saved_;
};

}  // namespace

const ColumnMap& EvalScope::column_map() const { return columns != nullptr ? *columns : ColumnMap::empty(); }

// Returns a shared handle, so the caller's context stays alive even after the guard that installed
// it has gone.
std::shared_ptr<const TriggerContext> TriggerContext::current() { return cells().trigger_context; }

std::optional<CivilDate> clock_civil_date(std::int64_t clock, const TimeZone& zone) {
  // The bounds leave room for the zone offset: the upper one plus 25:59:59 is 9999-12-31T23:59:59,
  // and the lower one minus 25:59:59 is the first second of year -9999.
  if (clock < kMinStatementClock || clock > kMaxStatementClock) return std::nullopt;
  const std::int64_t seconds = clock / 1'000'000;  // toward zero
  const std::int64_t remainder = clock % 1'000'000;
  // Truncation can put a negative clock one second late. A clock of -1 gives seconds 0 and
  // remainder -1; at offset 0 the local second is 0 and the day is 0, which the correction below
  // turns into -1, 1969-12-31. At any other second of the day the truncated second already lies in
  // the right day.
  const std::int64_t local = seconds + zone.offset_at(seconds);
  std::int64_t day = floor_div(local, 86'400);
  // A negative sub-second part at a local second of exactly zero belongs to
  // the day before.
  if (remainder < 0 && local - day * 86'400 == 0) --day;
  return civil_from_days(day);
}

// The nanoseconds count forward from the second and pass through unchanged. Flooring keeps
// second_of_day within 0 to 86399 before the epoch too: second -1 at offset 0 gives day -1 and
// second 86399, that is 1969-12-31 23:59:59.
CivilDateTime timestamp_to_civil(std::int64_t unix_seconds, std::uint32_t nanos, const TimeZone& zone) {
  const std::int64_t local = unix_seconds + zone.offset_at(unix_seconds, nanos);
  const std::int64_t day = floor_div(local, 86'400);
  const std::int64_t second_of_day = local - day * 86'400;
  const CivilDate date = civil_from_days(day);
  CivilDateTime out;
  out.year = date.year;
  out.month = date.month;
  out.day = date.day;
  out.hour = static_cast<unsigned>(second_of_day / 3600);
  out.minute = static_cast<unsigned>(second_of_day / 60 % 60);
  out.second = static_cast<unsigned>(second_of_day % 60);
  out.nanos = nanos;
  return out;
}

std::optional<TimeZone> current_session_zone() { return cells().session_zone; }
std::optional<JsonPathZone> current_json_path_zone() { return cells().json_path_zone; }
std::optional<std::int64_t> statement_clock() { return cells().statement_clock; }
std::optional<std::int64_t> statement_start() { return cells().statement_start; }
// A view, not a copy: it is valid only as long as the array the installing guard was given.
std::span<const Value> statement_params() { return cells().statement_params; }
// Compares identity, not content: a copy of the installed scope does not count as installed.
bool is_installed_scope(const EvalScope& scope) { return cells().installed_scope == &scope; }

std::int64_t statement_clock_or_now() {
  if (const auto clock = cells().statement_clock) return *clock;
  return wall_clock_micros();
}

Result<Value, SqlError> eval_with_clock(const TimeZone& zone, const Expr& expr, const EvalEnv& env) {
  const std::int64_t clock = statement_clock_or_now();
  const auto date = clock_civil_date(clock, zone);
  if (!date) unreachable("SQL statement clock must be a valid timestamp");
  // The date was computed from this same zone, so both cells agree. The guard lives until
  // eval_expr has returned, and restores them on an error result as well.
  ZoneGuard guard(zone, JsonPathZone{zone, *date});
  return eval_expr(expr, env);
}

// The scope must carry a session zone, because it is dereferenced unchecked once the scope is
// found not to be installed. For a scope already installed, the zone and date work is skipped.
Result<Value, SqlError> eval_subexpr(const Expr& expr, const EvalEnv& env) {
  if (is_installed_scope(env.scope)) return eval_expr(expr, env);
  // Set before evaluation starts, so that nested calls with this same scope take the short path
  // above.
  InstalledScopeGuard installed(&env.scope);
  return eval_with_clock(*env.scope.session_zone, expr, env);
}

Result<Value, SqlError> eval_expr_in_context(const Expr& expr, const EvalEnv& env) {
  // A scope without a zone runs under the thread's current cells and leaves the installed scope
  // mark as it was.
  if (!env.scope.session_zone) return eval_expr(expr, env);
  return eval_subexpr(expr, env);
}

// ---- Statement cells ----

Result<std::unique_ptr<StatementCellsGuard>, SqlError> StatementCellsGuard::install(const StatementCells& in) {
  // If activation fails, saved_ is still empty, so destroying this guard changes no cell.
  auto guard = std::make_unique<StatementCellsGuard>();
  ORV_CHECK(guard->activate(in));
  return guard;
}

// Everything that can fail comes before the first write to a cell, which is how a failure installs
// nothing.
Result<void, SqlError> StatementCellsGuard::activate(const StatementCells& in) {
  // A second activation would replace the saved outer values with this guard's own, and the outer
  // statement's cells would be lost.
  if (saved_) unreachable("statement cells installed twice by one guard");
  std::optional<JsonPathZone> path;
  if (in.session_zone) {
    // With no clock given, the wall time serves only to date the path zone; the statement clock
    // cell itself stays empty.
    const std::int64_t clock = in.clock ? *in.clock : wall_clock_micros();
    const auto date = clock_civil_date(clock, *in.session_zone);
    if (!date) return std::unexpected(invalid_value("SQL statement clock must be a valid timestamp"));
    path = JsonPathZone{*in.session_zone, *date};
  }
  Cells& c = cells();
  // Moving from an optional does not empty it, so every cell moved from here has to be assigned
  // again below.
  saved_.emplace(Saved{std::move(c.statement_clock), std::move(c.statement_start), std::move(c.session_zone),
                       std::move(c.json_path_zone), c.statement_params});
  c.statement_clock = in.clock;
  c.statement_start = in.start;
  c.session_zone = in.session_zone;
  // Empty when no session zone was given, so an outer statement's path zone does not show through.
  c.json_path_zone = std::move(path);
  c.statement_params = in.params;
  return {};
}

// Puts back what activate() found, so guards must be destroyed on the installing thread, in
// reverse order of installation.
StatementCellsGuard::~StatementCellsGuard() {
  // A guard that never activated has nothing saved and must leave the cells alone.
  if (!saved_) return;
  Cells& c = cells();
  c.statement_params = saved_->params;
  c.json_path_zone = std::move(saved_->json_path_zone);
  c.session_zone = std::move(saved_->session_zone);
  c.statement_start = saved_->start;
  c.statement_clock = saved_->clock;
}

StatementParamsGuard::StatementParamsGuard(std::span<const Value> params)
    : previous_(std::exchange(cells().statement_params, params)) {}

StatementParamsGuard::~StatementParamsGuard() { cells().statement_params = previous_; }

// A trigger fired by another trigger sees its own context; the outer one is kept in previous_
// until the inner guard ends.
TriggerContextGuard::TriggerContextGuard(std::shared_ptr<const TriggerContext> context)
    : previous_(std::exchange(cells().trigger_context, std::move(context))) {}

TriggerContextGuard::~TriggerContextGuard() { cells().trigger_context = std::move(previous_); }

}  // namespace orvanta::sql::eval

#pragma GCC diagnostic pop
