// The aggregate functions with their NULL, empty-input, overflow and type
// rules, DISTINCT and FILTER, through SQL text and through evaluate_aggregate.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "sql/select/aggregate/aggregate_function.h"
#include "sql/select/row_set_test_util.h"

namespace orvanta::sql::select::test {
namespace {

// Runs aggregate functions by three routes and checks that they follow the same rules. Most cases
// are SQL text over the small relations built here, with rows_of giving cells joined by a bar, or
// the error message. Others call evaluate_aggregate directly to reach argument counts, names and
// cancellation, or feed an accumulator one value at a time. Several relations depend on row order,
// since ties and type errors are decided by which value comes first.
Tables aggregate_tables() {
  Tables t;
  // name is declared NOCASE.
  t["t"] = relation({"g", "v", "r", "name", "iv", "s"},
                    {{I(1), I(10), R(1.5), T("b"), Value::interval(0, 1, 0), T("x")},
                     {I(1), N(), N(), T("A"), Value::interval(0, 2, 0), T("y")},
                     {I(2), I(30), R(2.5), T("a"), N(), T("x")},
                     {N(), I(5), R(-1.0), T("B"), Value::interval(1, 0, 0), N()}},
                    {Collation::Binary, Collation::Binary, Collation::Binary, Collation::NoCase});
  // In this order the running sum leaves the 64-bit range and comes back, so SUM succeeds. Without
  // the -1 the final sum does not fit and overflow is reported, while AVG still returns half of
  // it.
  t["big"] = relation({"n"}, {{I(INT64_MAX)}, {I(1)}, {I(-1)}});
  t["mixed"] = relation({"x"}, {{I(1)}, {R(0.5)}});
  // The first value fixes whether SUM expects intervals or numbers, so this relation and the next
  // fail with different messages.
  t["ivint"] = relation({"x"}, {{Value::interval(0, 1, 0)}, {I(1)}});
  t["intiv"] = relation({"x"}, {{I(1)}, {Value::interval(0, 1, 0)}});
  t["letters"] = relation({"c", "b"}, {{T("b"), T("b")}, {T("A"), T("A")}, {T("a"), T("a")}},
                          {Collation::NoCase, Collation::Binary});
  // Both values are equal under NOCASE, and MIN and MAX each keep the first one seen, B.
  t["bs"] = relation({"c"}, {{T("B")}, {T("b")}}, {Collation::NoCase});
  t["kinds"] = relation({"x"}, {{T("a")}, {I(2)}, {N()}, {R(1.5)}});
  t["ones"] = relation({"x"}, {{I(1)}, {N()}, {I(1)}, {N()}});
  // Key b occurs twice: the later value 3 wins, and a is printed first although b came first.
  t["kv"] = relation({"k", "v"}, {{T("b"), I(1)}, {T("a"), I(2)}, {T("b"), I(3)}, {N(), I(4)}});
  t["nullkeys"] = relation({"k", "v"}, {{N(), I(1)}});
  t["nan"] = relation({"x"}, {{R(std::nan(""))}});
  return t;
}

TEST(AggregateFunction, results_follow_the_null_empty_overflow_and_type_rules) {
  const Tables t = aggregate_tables();
  // The interval sum is 1 month and 3 days; AVG counts the month as 30 days, so 33 days over three
  // values give 11, the NULL being skipped. JSON_AGG does keep NULLs, one of them under DISTINCT.
  // With no input rows COUNT gives 0 and the others NULL. The filter 'yes' counts as true, so that
  // average covers all non-NULL values.
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT COUNT(*), COUNT(v), SUM(v), AVG(v), MIN(v), MAX(v) FROM t", "4|3|45|15.0|5|30"},
      {"SELECT SUM(r), AVG(r), MIN(r), MAX(r) FROM t", "3.0|1.0|-1.0|2.5"},
      {"SELECT COUNT(*), COUNT(v), SUM(v), AVG(v), MIN(v), JSON_AGG(v) FROM t WHERE g = 99", "0|0|NULL|NULL|NULL|NULL"},
      {"SELECT SUM(v), COUNT(v), MAX(v) FROM t WHERE v IS NULL", "NULL|0|NULL"},
      {"SELECT SUM(n) FROM big", "9223372036854775807"},
      {"SELECT SUM(n) FROM big WHERE n > 0", "integer overflow"},
      {"SELECT AVG(n) FROM big WHERE n > 0", "4611686018427388000.0"},
      {"SELECT SUM(x), AVG(x) FROM mixed", "1.5|0.75"},
      {"SELECT SUM(s) FROM t", "type mismatch: expected numeric, got TEXT"},
      {"SELECT AVG(s) FROM t", "type mismatch: expected numeric, got TEXT"},
      {"SELECT SUM(x) FROM ivint", "type mismatch: expected INTERVAL, got INTEGER"},
      {"SELECT SUM(x) FROM intiv", "type mismatch: expected numeric, got INTERVAL"},
      {"SELECT SUM(iv), AVG(iv) FROM t", "1 mon 3 days|11 days"},
      {"SELECT MIN(c), MAX(c), MIN(b), MAX(b) FROM letters", "A|b|A|b"},
      {"SELECT MAX(c), MIN(c) FROM bs", "B|B"},
      {"SELECT MIN(x), MAX(x) FROM kinds", "1.5|a"},
      {"SELECT MAX(name), MIN(name COLLATE BINARY) FROM t", "b|A"},
      {"SELECT COUNT(DISTINCT name), COUNT(DISTINCT name COLLATE BINARY) FROM t", "2|4"},
      {"SELECT COUNT(DISTINCT x), SUM(DISTINCT x), JSON_AGG(DISTINCT x) FROM ones", "1|1|[1,null]"},
      {"SELECT JSON_AGG(x), JSONB_AGG(x) FROM ones WHERE x IS NULL", "[null,null]|[null,null]"},
      {"SELECT JSON_AGG(name), JSON_AGG(r) FROM t", "[\"b\",\"A\",\"a\",\"B\"]|[1.5,null,2.5,-1.0]"},
      {"SELECT JSON_AGG(x) FROM nan", "invalid value: non-finite number"},
      {"SELECT JSON_OBJECT_AGG(k, v) FROM kv WHERE k IS NOT NULL", "{\"a\":2,\"b\":3}"},
      // A NULL key names no member (PostgreSQL: "field name must not be null").
      {"SELECT JSON_OBJECT_AGG(k, v) FROM kv", "invalid value: field name must not be null"},
      {"SELECT JSONB_OBJECT_AGG(k, v) FROM nullkeys", "invalid value: field name must not be null"},
      {"SELECT JSON_OBJECT_AGG(k, v) FROM kv WHERE v > 9", "NULL"},
      {"SELECT JSON_OBJECT_AGG(v, k) FROM kv WHERE v < 3", "{\"1\":\"b\",\"2\":\"a\"}"},
      {"SELECT JSON_OBJECT_AGG(DISTINCT k, v) FROM kv", "unsupported: DISTINCT not supported with JSON_OBJECT_AGG"},
      {"SELECT COUNT(v) FILTER (WHERE NULL), SUM(v) FILTER (WHERE 0), MAX(v) FILTER (WHERE g = 7) FROM t", "0|NULL|NULL"},
      {"SELECT COUNT(*) FILTER (WHERE v > 5), SUM(v) FILTER (WHERE g = 1), AVG(v) FILTER (WHERE 'yes') FROM t", "2|10|15.0"},
      {"SELECT SUM(v, g) FROM t", "unsupported: SUM with 2 args"},
      {"SELECT COUNT(v, g) FROM t", "unsupported: COUNT with 2 args"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.sql, t), c.rows) << c.sql;
}

TEST(AggregateFunction, interval_average_survives_sums_beyond_the_field_ranges) {
  Tables t;
  const Value wide = Value::interval(INT32_MAX, INT32_MAX, 86'400'000'000);
  t["wide"] = relation({"x"}, {{wide}, {wide}, {N()}});
  // Two equal values must average to themselves, and MAX returns that value unchanged for
  // comparison. The sum of their months already exceeds 32 bits, so AVG may apply the field range
  // only after dividing by 2; SUM has to refuse.
  EXPECT_EQ(rows_of("SELECT AVG(x) FROM wide", t), rows_of("SELECT MAX(x) FROM wide", t));
  EXPECT_EQ(rows_of("SELECT SUM(x) FROM wide", t), "invalid value: interval out of range");
}

TEST(AggregateFunction, argument_count_and_name_errors_of_direct_calls) {
  // An empty scope and row are enough, because the arguments are literals and read no column.
  const ColumnMap scope;
  const Row row{};
  const std::vector<const Row*> rows{&row};
  const auto call = [&](const char* name, std::size_t args) {
    Expr::Function f;
    f.name = name;
    for (std::size_t i = 0; i < args; ++i) f.args.push_back(Expr::Literal{I(1)});
    const auto r = evaluate_aggregate(f, scope, rows, SelectContext{});
    return r ? r->to_display() : r.error().message();
  };
  EXPECT_EQ(call("MIN", 2), "unsupported: MIN with 2 args");
  EXPECT_EQ(call("JSONB_OBJECT_AGG", 1), "unsupported: JSONB_OBJECT_AGG requires 2 arguments");
  // Names match in any case, as the lower-case count below shows, and the error prints them in
  // upper case.
  EXPECT_EQ(call("median", 1), "unsupported: aggregate function: MEDIAN");
  EXPECT_EQ(call("count", 0), "1");
  // The flag is set before the call, so even a single row must end in the cancellation error.
  std::atomic<bool> cancel{true};
  SelectContext context;
  context.cancel = &cancel;
  Expr::Function f;
  f.name = "SUM";
  f.args.push_back(Expr::Literal{I(1)});
  EXPECT_EQ(evaluate_aggregate(f, scope, rows, context).error().message(),
            "storage error: the operation was cancelled");
}

TEST(AggregateFunction, accumulators_fold_the_same_rules_value_by_value) {
  auto sum = make_accumulator("SUM", Collation::Binary, nullptr);
  // After two additions the total is 2^64 - 2, far outside 64 bits, yet add must not fail. The two
  // minimum values bring it to -2, and only finish judges the range.
  ASSERT_TRUE(sum->add(I(INT64_MAX)));
  ASSERT_TRUE(sum->add(I(INT64_MAX)));
  ASSERT_TRUE(sum->add(I(INT64_MIN)));
  ASSERT_TRUE(sum->add(I(INT64_MIN)));
  EXPECT_EQ(sum->finish()->as_integer(), -2);
  auto count = make_accumulator("COUNT", Collation::Binary, nullptr);
  ASSERT_TRUE(count->add(N()));
  EXPECT_EQ(count->finish()->as_integer(), 0);
  // An unsupported name yields a null pointer, so callers have to test the result before using it.
  EXPECT_EQ(make_accumulator("STRING_AGG", Collation::Binary, nullptr), nullptr);
}

}  // namespace
}  // namespace orvanta::sql::select::test
