// Agreement with PostgreSQL 15 where the engine's rules match it, and the
// deliberate differences where they do not. PostgreSQL's results were
// computed once and are kept in tests/data/eval/pg15_expression_results.tsv;
// the test never runs PostgreSQL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "eval_test_util.h"
#include "sql/datetime/civil_calendar.h"
#include "sql/value/value_cast.h"
#include "pg_results.h"

namespace orvanta::sql::eval::test {
namespace {

// Evaluates small expression trees built from literals and checks each outcome against a stored
// PostgreSQL result found by id. One test requires agreement, and the other pins this engine's own
// outcome and requires that PostgreSQL's is different. The builders below make the date, time,
// interval and array literals, agrees() compares a value or error with the stored text, and
// results() supplies the table to both tests. An id used in either list must have a row in the
// results file, or that test stops there.
std::map<std::string, PgResult> load_results() { return load_pg_results("eval/pg15_expression_results.tsv"); }

// The static local reads the file on the first call and keeps it for the rest of the run, so both
// tests share one map and iterators from separate calls can be compared, as find() and end() are
// below.
const std::map<std::string, PgResult>& results() {
  static const auto r = load_results();
  return r;
}

// The value is a day count, which is why adding the integer 1 to 2024-02-28 moves one day on, to
// the leap day 2024-02-29.
Expr date(int y, unsigned m, unsigned d) {
  return lit(Value::date(static_cast<std::int32_t>(days_from_civil(y, m, d))));
}
// Only the hour can be set; the smaller parts keep the defaults of CivilDateTime. In ts_minus_ts
// the operands are midnight on 1 January and noon on 30 December, 36 hours apart.
Expr timestamp(int y, unsigned m, unsigned d, unsigned hour = 0) {
  CivilDateTime dt;
  dt.year = y, dt.month = m, dt.day = d, dt.hour = hour;
  return lit(Value::timestamp(civil_to_micros(dt)));
}
// Microseconds since midnight. The LL factors keep the product in 64 bits: 23:30 is 84,600
// seconds, or 84,600,000,000 microseconds, which 32 bits can't hold.
Expr time_of_day(unsigned hour, unsigned minute) {
  return lit(Value::time((hour * 3600LL + minute * 60LL) * 1'000'000));
}
// The three parts are passed on separately and not merged here, so interval_month_eq really
// compares one month with thirty days. One hour is 3,600,000,000 in the last part.
Expr interval(std::int32_t months, std::int32_t days, std::int64_t micros) {
  return lit(Value::interval(months, days, micros));
}
// An empty optional becomes a NULL element, so {nullopt, 1} is ARRAY[NULL, 1]; an empty list gives
// an array without elements, which the ANY and ALL edge cases need.
Expr int_array(std::vector<std::optional<std::int64_t>> items) {
  std::vector<Value> values;
  for (const auto& v : items) values.push_back(v ? Value::integer(*v) : Value());
  return lit(Value::array(std::move(values)));
}

// Our result in PostgreSQL's text form; REAL values are compared by value.
bool agrees(const Result<Value, SqlError>& ours, const std::string& pg) {
  // Where PostgreSQL fails, any error of ours agrees, because the wording is not compared. This
  // has to be tested first, as a failed result holds no value to look at.
  if (pg.starts_with("ERROR:")) return !ours.has_value();
  // PostgreSQL has a value here, so an error of ours is a disagreement; returning also keeps the
  // dereference below valid.
  if (!ours) return false;
  const Value& v = *ours;
  switch (v.tag()) {
    case TypeTag::Null: return pg == "NULL";
    // The stored text has to spell the words out; "t" or "f" would not match.
    case TypeTag::Boolean: return pg == (v.as_boolean() ? "true" : "false");
    case TypeTag::Real: {
      // Comparing numbers instead of text lets "5" agree with 5.0. The match is still exact, with
      // no tolerance, and text that doesn't parse never agrees.
      const auto x = parse_binary64(pg);
      return x && *x == v.as_real();
    }
    default: return v.to_display() == pg;
  }
}

TEST(PostgresAgreement, shared_rules_give_postgres_results) {
  using frontend::Quantifier;
  // Many entries pin three-valued logic. 2 IN (NULL, 1) is NULL, since the NULL might have
  // matched, while 0 BETWEEN 1 AND NULL is false, since 0 >= 1 already fails. The overflow entries
  // sit right at the edge: 4611686018427387904 * 2 is 2^63, one more than INT64_MAX.
  const std::vector<std::pair<const char*, Expr>> cases = {
      {"div_int", bin(i(7), Op::Div, i(2))},
      {"div_neg", bin(i(-7), Op::Div, i(2))},
      {"mod_neg", bin(i(-7), Op::Mod, i(2))},
      {"div_real", bin(i(7), Op::Div, r(2.0))},
      {"add_mixed", bin(i(1), Op::Add, r(0.5))},
      {"mul_int", bin(i(6), Op::Mul, i(7))},
      {"sub_real", bin(r(0.1), Op::Sub, r(0.3))},
      {"add_overflow", bin(i(INT64_MAX), Op::Add, i(1))},
      {"mul_overflow", bin(i(4611686018427387904), Op::Mul, i(2))},
      {"div_zero", bin(i(1), Op::Div, i(0))},
      {"div_zero_real", bin(r(1), Op::Div, r(0))},
      {"mod_zero", bin(i(5), Op::Mod, i(0))},
      {"neg_min", neg(i(INT64_MIN))},
      {"eq_mixed", bin(i(1), Op::Eq, r(1.0))},
      {"eq_text_case", bin(t("a"), Op::Eq, t("A"))},
      {"lt_text", bin(t("a"), Op::Lt, t("b"))},
      {"ne_int", bin(i(3), Op::NotEq, i(4))},
      {"null_add", bin(null(), Op::Add, i(1))},
      {"null_eq", bin(null(), Op::Eq, null())},
      {"and_false_null", bin(b(false), Op::And, null())},
      {"and_true_null", bin(b(true), Op::And, null())},
      {"or_true_null", bin(b(true), Op::Or, null())},
      {"or_null_false", bin(null(), Op::Or, b(false))},
      {"not_true", not_(b(true))},
      {"in_match_null", in_list(i(1), {null(), i(1)})},
      {"in_nomatch_null", in_list(i(2), {null(), i(1)})},
      {"not_in_null", in_list(i(2), {null(), i(1)}, true)},
      {"null_in", in_list(null(), {i(1), i(2)})},
      {"between_null_high", between(i(5), i(1), null())},
      {"between_false", between(i(0), i(1), null())},
      {"not_between", between(i(0), i(1), null(), true)},
      {"between_true", between(i(3), i(1), i(5))},
      {"like_prefix", like(t("abc"), t("a%"))},
      {"like_underscore", like(t("abc"), t("a_c"))},
      {"like_empty_all", like(t(""), t("%%"))},
      {"like_empty_pattern", like(t("a"), t(""))},
      {"like_escape_hit", like_escape(t("a%"), t("a!%"), t("!"))},
      {"like_escape_miss", like_escape(t("ab"), t("a!%"), t("!"))},
      {"not_like", like(t("abc"), t("b%"), true)},
      {"any_hit", any(i(1), Op::Eq, int_array({std::nullopt, 1}))},
      {"any_null", any(i(2), Op::Eq, int_array({std::nullopt, 1}))},
      {"all_null", all(i(2), Op::Gt, int_array({1, std::nullopt}))},
      {"all_false", all(i(0), Op::Gt, int_array({1, std::nullopt}))},
      {"any_empty", any(i(1), Op::Eq, int_array({}))},
      {"all_empty", all(i(1), Op::Eq, int_array({}))},
      {"null_all_empty", all(null(), Op::Eq, int_array({}))},
      {"case_null", simple_case(null(), {{null(), i(1)}}, i(2))},
      {"case_simple", simple_case(i(3), {{i(2), t("two")}, {i(3), t("three")}}, {})},
      {"case_no_else", searched_case({{b(false), i(1)}}, {})},
      {"coalesce_second", coalesce({null(), i(2), i(1)})},
      {"distinct_nulls", is_distinct(null(), null())},
      {"distinct_one_null", is_distinct(i(1), null())},
      {"not_distinct_nulls", is_distinct(null(), null(), true)},
      {"concat_int_text", bin(i(1), Op::Concat, t("x"))},
      {"concat_null", bin(null(), Op::Concat, t("a"))},
      {"cast_trim_int", cast(t(" 42 "), TypeTag::Integer)},
      {"cast_yes_bool", cast(t(" Yes "), TypeTag::Boolean)},
      {"cast_int_bool", cast(i(2), TypeTag::Boolean)},
      {"cast_bool_real", cast(b(true), TypeTag::Real)},
      {"cast_text_real", cast(t(" 2.5e1 "), TypeTag::Real)},
      {"date_plus_int", bin(date(2024, 2, 28), Op::Add, i(1))},
      {"date_minus_date", bin(date(2024, 3, 1), Op::Sub, date(2024, 2, 1))},
      {"ts_minus_ts", bin(timestamp(2024, 1, 1), Op::Sub, timestamp(2023, 12, 30, 12))},
      {"interval_month_eq", bin(interval(1, 0, 0), Op::Eq, interval(0, 30, 0))},
      {"time_wrap", bin(time_of_day(23, 30), Op::Add, interval(0, 0, 3'600'000'000))},
      {"date_plus_month", bin(date(2024, 1, 31), Op::Add, interval(1, 0, 0))},
      {"array_lt", bin(int_array({1, 2}), Op::Lt, int_array({1, 3}))},
      {"ts_plus_int", bin(timestamp(2024, 1, 1), Op::Add, i(1))},
  };
  // The loader reports an unreadable file but still returns a map, so the test stops here before
  // it searches an empty one.
  ASSERT_FALSE(results().empty());
  for (const auto& [id, expr] : cases) {
    const auto found = results().find(id);
    // A fatal check, because found is dereferenced below. A missing id therefore ends the test and
    // the cases after it don't run.
    ASSERT_NE(found, results().end()) << id;
    // The scope is empty because the trees hold no column references.
    const auto ours = eval_expr_in_context(expr, EvalEnv{EvalScope{}, nullptr});
    // Not fatal, so one run lists every disagreement with its SQL and both results.
    EXPECT_TRUE(agrees(ours, found->second.text))
        << id << ": " << found->second.sql << " is " << found->second.text << " in PostgreSQL, here "
        << outcome(ours);
  }
}

TEST(PostgresAgreement, deliberate_differences_hold_and_postgres_differs) {
  // The ours field is the full outcome() text: type name and value for a success, the bare message
  // for an error.
  struct Difference {
    const char* id;
    Expr expr;
    const char* ours;
  };
  // In diff_short_circuit the left side is already TRUE, yet the right side is still evaluated and
  // its error wins. The cast of -1.9 shows truncation toward zero: rounding would give -2.
  const std::vector<Difference> cases = {
      {"diff_like_case", like(t("ABC"), t("a%")), "BOOLEAN TRUE"},  // ASCII case-insensitive LIKE
      {"diff_and_int", bin(i(2), Op::And, i(1)), "BOOLEAN TRUE"},   // integers are truth values
      {"diff_short_circuit", bin(b(true), Op::Or, bin(failing(), Op::Eq, i(1))), "division by zero"},
      {"diff_cast_text_int", cast(t("1.9"), TypeTag::Integer), "INTEGER 1"},
      {"diff_cast_real_int", cast(r(-1.9), TypeTag::Integer), "INTEGER -1"},  // truncation, not rounding
      {"diff_cast_t_bool", cast(t("t"), TypeTag::Boolean), "invalid value: cannot cast 't' to BOOLEAN"},
      {"diff_text_plus_int", bin(t("1"), Op::Add, i(1)),
       "type mismatch: expected numeric, got TEXT and INTEGER"},
      {"diff_case_text", searched_case({{t("abc"), i(1)}}, i(2)), "INTEGER 1"},
      {"diff_concat_bool", bin(b(true), Op::Concat, i(1)), "TEXT TRUE1"},
      {"diff_not_int", not_(i(5)), "BOOLEAN FALSE"},
      {"diff_text_lt_int", bin(t("a"), Op::Lt, i(1)), "BOOLEAN FALSE"},  // ordered by type group
  };
  for (const Difference& d : cases) {
    const auto found = results().find(d.id);
    ASSERT_NE(found, results().end()) << d.id;
    const auto ours = eval_expr_in_context(d.expr, EvalEnv{EvalScope{}, nullptr});
    // Pins the exact outcome, type and message included, which agrees() alone would not do.
    EXPECT_EQ(outcome(ours), d.ours) << d.id;
    // Fails once both sides give the same result, which means the entry belongs in the list of
    // shared rules. Two errors count as the same, so an entry that expects an error needs a
    // PostgreSQL row that holds a value.
    EXPECT_FALSE(agrees(ours, found->second.text))
        << d.id << ": PostgreSQL gives " << found->second.text;
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
