// The evaluation context: zone installation per scope and its restoration,
// the statement clock range, parameters, column, excluded and trigger
// references, input slots and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "common/internal_error.h"
#include "eval_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// Records the thread's cells as seen from inside an evaluation, then answers
// the slot with a value or an error.
class CellProbe final : public SubqueryResolver {
 public:
  // Stays empty when no session zone is installed, so a test can tell a missing zone from a named
  // one.
  std::optional<std::string> seen_zone;
  std::optional<CivilDate> seen_date;
  int calls = 0;
  bool fail = false;

  // Reads the cells at the moment the evaluator asks for a slot, which is the only time a scope's
  // zone is visible. The answer is the slot number itself, so slot 1 plus slot 2 gives 3.
  Result<std::optional<Value>, SqlError> value_at(std::size_t slot, const EvalScope&) override {
    ++calls;
    const auto zone = current_session_zone();
    seen_zone = zone ? std::optional(zone->name()) : std::nullopt;
    const auto path = current_json_path_zone();
    seen_date = path ? std::optional(path->date) : std::nullopt;
    // Fails after recording, so the cells seen by a failing evaluation can be checked too.
    if (fail) return std::unexpected(invalid_value("probe failed"));
    return std::optional(Value::integer(static_cast<std::int64_t>(slot)));
  }
};

std::string zone_name() {
  const auto z = current_session_zone();
  return z ? z->name() : "none";
}

// Dereferences the parse result directly, so the name must be one that parses.
TimeZone zone(std::string_view name) { return *parse_time_zone(name); }

Expr slot(std::size_t index) { return Expr::InputRef{index, std::nullopt}; }

TEST(EvalContext, a_scope_zone_is_installed_for_the_call_and_the_session_zone_comes_back) {
  // Installs the outer state that each evaluation below has to hand back. The clock counts
  // microseconds, and the guard must stay alive for the whole test.
  const auto statement = StatementCellsGuard::install(
      {.clock = 1'700'000'000'000'000, .start = std::nullopt, .session_zone = zone("UTC"), .params = {}});
  ASSERT_TRUE(statement.has_value());
  EvalScope scope;
  scope.session_zone = zone("+05:30");
  CellProbe probe;
  // 1,700,000,000 s is 2023-11-14T22:13:20Z, already the 15th at +05:30.
  EXPECT_EQ(outcome(eval_expr_in_context(bin(slot(1), Op::Add, slot(2)), EvalEnv{scope, &probe})), "INTEGER 3");
  EXPECT_EQ(probe.seen_zone, "+05:30");
  // Adding 5:30 to 22:13:20 gives 03:43:20 on the next day. The date therefore has to be derived
  // again for the scope's zone and cannot be taken over from the statement.
  EXPECT_EQ(probe.seen_date, (CivilDate{2023, 11, 15}));
  EXPECT_EQ(zone_name(), "UTC");
  // Both cells return together: the zone is UTC again and the date is back on the 14th.
  EXPECT_EQ(current_json_path_zone()->date, (CivilDate{2023, 11, 14}));
  EXPECT_FALSE(is_installed_scope(scope));

  // Repeats the check on the error path, where an evaluation that returns early must restore the
  // cells as well.
  probe.fail = true;
  EXPECT_EQ(outcome(eval_expr_in_context(slot(0), EvalEnv{scope, &probe})), "invalid value: probe failed");
  EXPECT_EQ(zone_name(), "UTC");
  EXPECT_EQ(current_json_path_zone()->date, (CivilDate{2023, 11, 14}));

  // A scope without a zone of its own leaves the statement's zone in force.
  EvalScope plain;
  probe.fail = false;
  ASSERT_TRUE(eval_expr_in_context(slot(0), EvalEnv{plain, &probe}).has_value());
  EXPECT_EQ(probe.seen_zone, "UTC");
}

TEST(EvalContext, statement_cells_are_restored_when_the_guard_ends) {
  EXPECT_EQ(zone_name(), "none");
  const std::vector<Value> params = {Value::integer(10), Value::integer(20)};
  {
    const auto guard = StatementCellsGuard::install({.clock = 5, .start = 6, .session_zone = zone("UTC"), .params = params});
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(statement_clock(), 5);
    EXPECT_EQ(statement_start(), 6);
    EXPECT_EQ(eval_text(param(2)), "INTEGER 20");
    // Parameters are numbered from 1, so param(2) read the 20 above. In the message, expected is
    // the number asked for and got is the count available.
    EXPECT_EQ(eval_text(param(3)), "parameter count mismatch: expected 3, got 2");
    const std::vector<Value> own = {Value::text("own")};
    EvalScope scope;
    // Parameters set on the scope take precedence over those of the statement: $1 gives 'own' and
    // not 10.
    scope.params = own;
    EXPECT_EQ(eval_text(param(1), scope), "TEXT own");
  }
  // The guard ended with the block, so zone, clock and parameters are all back to their empty
  // state.
  EXPECT_EQ(zone_name(), "none");
  EXPECT_FALSE(statement_clock().has_value());
  EXPECT_TRUE(statement_params().empty());
  EXPECT_EQ(eval_text(param(1)), "parameter count mismatch: expected 1, got 0");
}

TEST(EvalContext, cells_belong_to_the_installing_thread) {
  const std::vector<Value> params = {Value::integer(1)};
  const auto guard = StatementCellsGuard::install({.clock = 5, .start = {}, .session_zone = zone("UTC"), .params = params});
  ASSERT_TRUE(guard.has_value());
  std::string other_zone, other_param;
  // Starts as 0 and not as empty, so the nullopt checked below must have been written by the other
  // thread.
  std::optional<std::int64_t> other_clock = 0;
  // Joined at once, while the guard is still alive here. The values seen are thus those of a
  // thread that never installed any, not those left after the guard ended.
  std::thread([&] {
    other_zone = zone_name();
    other_clock = statement_clock();
    other_param = eval_text(param(1));
  }).join();
  EXPECT_EQ(other_zone, "none");
  EXPECT_EQ(other_clock, std::nullopt);
  EXPECT_EQ(other_param, "parameter count mismatch: expected 1, got 0");
  EXPECT_EQ(eval_text(param(1)), "INTEGER 1");
}

TEST(EvalContext, statement_clock_range_and_civil_date) {
  EXPECT_TRUE(StatementCellsGuard::install({.clock = kMaxStatementClock, .start = {}, .session_zone = zone("UTC"), .params = {}})
                  .has_value());
  const auto beyond = StatementCellsGuard::install(
      {.clock = kMaxStatementClock + 1, .start = {}, .session_zone = zone("UTC"), .params = {}});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "invalid value: SQL statement clock must be a valid timestamp");
  // The clock lies one millisecond before 1970, so the day must be rounded down. Rounding towards
  // zero would give 1970-01-01.
  EXPECT_EQ(clock_civil_date(-1'000, zone("UTC")), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(clock_civil_date(0, zone("UTC")), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(clock_civil_date(kMinStatementClock - 1, zone("UTC")), std::nullopt);

  // A scope zone under an out-of-range clock is a broken invariant.
  const auto guard = StatementCellsGuard::install({.clock = kMaxStatementClock + 1, .start = {}, .session_zone = {}, .params = {}});
  ASSERT_TRUE(guard.has_value());
  EvalScope scope;
  scope.session_zone = zone("UTC");
  EXPECT_THROW((void)eval_expr_in_context(i(1), EvalEnv{scope, nullptr}), InternalError);
  // The exception must not leave the scope's zone installed.
  EXPECT_EQ(zone_name(), "none");
}

TEST(EvalContext, input_slots_poll_the_flag_before_the_resolver_and_fall_back_to_the_row) {
  CellProbe probe;
  const std::vector<Value> row = {Value::text("row0")};
  CancelFlag flag{false};
  EvalScope scope;
  scope.row = row;
  scope.interrupt = &flag;
  // With no resolver, an input slot reads the row at that index. The row holds one value, so slot
  // 0 answers and slot 1 is an error.
  EXPECT_EQ(outcome(eval_expr(slot(0), EvalEnv{scope, nullptr})), "TEXT row0");
  EXPECT_EQ(outcome(eval_expr(slot(1), EvalEnv{scope, nullptr})),
            "plan error: internal input slot 1 is outside the execution row");
  // The scope holds a pointer to the flag, so setting it here affects the next evaluation without
  // rebuilding the scope.
  flag = true;
  EXPECT_EQ(outcome(eval_expr(slot(0), EvalEnv{scope, &probe})), "storage error: the operation was cancelled");
  // No call reached the probe, so the flag is polled before the resolver does any work.
  EXPECT_EQ(probe.calls, 0);
}

TEST(EvalContext, columns_excluded_and_trigger_rows_resolve) {
  std::vector<TableColumn> defs = columns({{"t1.id", Collation::Binary}, {"t2.id", Collation::Binary},
                                           {"x", Collation::Binary}});
  // Two joined items' columns under their qualifiers "t1." and "t2.".
  defs[0].item_prefix = defs[1].item_prefix = 3;
  const ColumnMap map(defs);
  const std::vector<Value> row = {Value::integer(1), Value::integer(2), Value::integer(3)};
  const std::vector<TableColumn> target_defs = columns({{"x", Collation::Binary}, {"y", Collation::Binary}});
  const ColumnMap target(target_defs);
  const std::vector<Value> excluded = {Value::text("ex"), Value::text("ey")};
  const std::vector<Value> new_row = {Value::text("nx"), Value::text("ny")};
  EvalScope scope;
  scope.columns = &map;
  scope.row = row;
  // The excluded row and the trigger rows share one column layout but hold different texts, 'ey'
  // and 'ny', so a mix-up of the two sources is visible.
  scope.excluded_columns = &target;
  scope.excluded_row = excluded;
  scope.trigger_columns = &target;
  scope.new_row = new_row;  // an INSERT trigger: no OLD row
  struct Case {
    const char* sql;
    Expr expr;
    const char* expected;
  };
  // A bare id fits both joined items and is refused, while t2.id picks one. Errors for ordinary
  // columns carry the qualifier, as in t3.id, but those for the excluded row give the bare column
  // name. old.x is NULL because the scope has columns for OLD but no row.
  const std::vector<Case> cases = {
      {"x", col("x"), "INTEGER 3"},
      {"t2.id", qcol("t2", "id"), "INTEGER 2"},
      {"id", col("id"), "column 'id' is ambiguous"},
      {"t3.id", qcol("t3", "id"), "column 't3.id' not found"},
      {"zz", col("zz"), "column 'zz' not found"},
      {"EXCLUDED.Y", qcol("EXCLUDED", "Y"), "TEXT ey"},
      {"excluded.nope", qcol("excluded", "nope"), "column 'nope' not found"},
      {"NEW.y", qcol("NEW", "y"), "TEXT ny"},
      {"old.x", qcol("old", "x"), "NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expr, scope), c.expected) << c.sql;
}

TEST(EvalContext, new_and_old_outside_a_trigger_scope_read_the_thread_trigger_context) {
  EvalScope scope;
  // Without any trigger context, new is treated like any other qualifier, and the error names it.
  EXPECT_EQ(eval_text(qcol("new", "a")), "column 'new.a' not found");
  {
    // Names and values pair up by index, so b finds the name "B" and reads 8. Only the NEW row is
    // set, so a known OLD column gives NULL.
    auto context = std::make_shared<TriggerContext>();
    context->new_row = Row{Value::integer(7), Value::integer(8)};
    context->new_columns = {"a", "B"};
    context->old_columns = {"a", "B"};
    TriggerContextGuard guard(context);
    EXPECT_EQ(eval_text(qcol("new", "A"), scope), "INTEGER 7");
    EXPECT_EQ(eval_text(qcol("NEW", "b"), scope), "INTEGER 8");
    EXPECT_EQ(eval_text(qcol("new", "c"), scope), "column 'c' not found");
    EXPECT_EQ(eval_text(qcol("old", "a"), scope), "NULL");
  }
  EXPECT_EQ(TriggerContext::current(), nullptr);
}

TEST(EvalContext, nesting_beyond_the_limit_is_an_error_not_a_crash) {
  // Wraps 1 in the given number of negations. An even depth gives 1 back, hence the expected
  // INTEGER 1 at depth 1000.
  const auto nested = [](int depth) {
    Expr e = i(1);
    for (int k = 0; k < depth; ++k) e = neg(std::move(e));
    return e;
  };
  // 1,000 levels answer where the stack holds them; where it does not (frames
  // are several times larger under AddressSanitizer) the evaluator stops
  // with the same error first.
  const std::string thousand = eval_text(nested(1000));
  EXPECT_TRUE(thousand == "INTEGER 1" || thousand == "invalid value: recursion limit exceeded")
      << thousand;
  // Past the limit only the error is accepted, however large the stack is.
  EXPECT_EQ(eval_text(nested(kMaxEvalDepth + 10)), "invalid value: recursion limit exceeded");
}

}  // namespace
}  // namespace orvanta::sql::eval::test
