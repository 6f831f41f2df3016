// Tables of expressions and their results or exact errors, grouped by family,
// with the NULL rules of each family.
#include <gtest/gtest.h>

#include <cmath>

#include "eval_test_util.h"
#include "sql/eval/cast.h"
#include "sql/eval/predicates.h"

namespace orvanta::sql::eval::test {
namespace {

// Evaluates expression trees built by hand, with no SQL parsing, and compares each outcome as one
// string. Rows go through run_table, which hands the tree to eval_text and prints the SQL spelling
// when the strings differ. Values, NULL and errors share that string form, so one table can mix
// them freely. Two tests call eval_expr directly because they need the Value itself: one to read a
// sign bit, one to build JSONB operands. The tests share no state, so their order does not matter.
struct Case {
  // Never parsed, so it must be kept in step with expr by hand; labels such as "min / -1" are
  // shorthand, not SQL.
  const char* sql;  // the expression as SQL, for failure messages
  Expr expr;
  // Matched in full: a value is its type name, a space and its display form, as in "INTEGER 3";
  // NULL stands bare, and an error is its message alone.
  const char* expected;
};

void run_table(const std::vector<Case>& cases) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row.
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expr), c.expected) << c.sql;
}

// FALSE decides AND and TRUE decides OR even beside NULL; otherwise a NULL operand makes the
// result NULL. Both operands are still evaluated and type-checked: TRUE OR (1/0 = 1) fails
// although TRUE alone would settle it. Integers count as booleans, with zero as false, but TEXT is
// refused.
TEST(ExpressionTable, logic_is_three_valued_and_never_short_circuits) {
  // 2 AND 1 shows that the operator is logical, not bitwise: both operands are non-zero, so it is
  // TRUE, while the bits 10 and 01 would give 0.
  run_table({
      {"FALSE AND NULL", bin(b(false), Op::And, null()), "BOOLEAN FALSE"},
      {"TRUE AND NULL", bin(b(true), Op::And, null()), "NULL"},
      {"TRUE OR NULL", bin(b(true), Op::Or, null()), "BOOLEAN TRUE"},
      {"NULL OR FALSE", bin(null(), Op::Or, b(false)), "NULL"},
      {"2 AND 1", bin(i(2), Op::And, i(1)), "BOOLEAN TRUE"},
      {"0 OR 0", bin(i(0), Op::Or, i(0)), "BOOLEAN FALSE"},
      {"TRUE OR (1/0 = 1)", bin(b(true), Op::Or, bin(failing(), Op::Eq, i(1))), "division by zero"},
      {"FALSE AND 'x'", bin(b(false), Op::And, t("x")), "type mismatch: expected BOOLEAN, got TEXT"},
      {"NOT 0", not_(i(0)), "BOOLEAN TRUE"},
      {"NOT 5", not_(i(5)), "BOOLEAN FALSE"},
      {"NOT NULL", not_(null()), "NULL"},
      {"NOT 'x'", not_(t("x")), "type mismatch: expected BOOLEAN, got TEXT"},
  });
}

// Integer division truncates toward zero and the remainder keeps the sign of the dividend: -7 / 2
// is -3, and -7 - (-3 * 2) leaves -1. One REAL operand makes the result REAL. A zero divisor is
// reported before operand types are checked, so 'a' / 0 is a division by zero while '1' + 1 is a
// type mismatch.
TEST(ExpressionTable, arithmetic_follows_the_integer_and_real_rules) {
  // The overflow rows sit right at the edge: 4611686018427387904 is 2^62, so doubling it gives
  // 2^63, one more than INT64_MAX. min % -1 is an error too, though its mathematical result is 0,
  // because the matching quotient does not fit in 64 bits.
  run_table({
      {"7 / 2", bin(i(7), Op::Div, i(2)), "INTEGER 3"},
      {"-7 / 2", bin(i(-7), Op::Div, i(2)), "INTEGER -3"},
      {"-7 % 2", bin(i(-7), Op::Mod, i(2)), "INTEGER -1"},
      {"7 / 2.0", bin(i(7), Op::Div, r(2.0)), "REAL 3.5"},
      {"7.5 % 2", bin(r(7.5), Op::Mod, i(2)), "REAL 1.5"},
      {"1 + 0.5", bin(i(1), Op::Add, r(0.5)), "REAL 1.5"},
      {"NULL + 1", bin(null(), Op::Add, i(1)), "NULL"},
      {"1 / 0", bin(i(1), Op::Div, i(0)), "division by zero"},
      {"1 / 0.0", bin(i(1), Op::Div, r(0.0)), "division by zero"},
      {"1.0 % 0", bin(r(1.0), Op::Mod, i(0)), "division by zero"},
      {"'a' / 0", bin(t("a"), Op::Div, i(0)), "division by zero"},
      {"1.0 / -0.0", bin(r(1.0), Op::Div, r(-0.0)), "division by zero"},
      {"9223372036854775807 + 1", bin(i(INT64_MAX), Op::Add, i(1)), "integer overflow"},
      {"-9223372036854775808 - 1", bin(i(INT64_MIN), Op::Sub, i(1)), "integer overflow"},
      {"4611686018427387904 * 2", bin(i(4611686018427387904), Op::Mul, i(2)), "integer overflow"},
      {"min / -1", bin(i(INT64_MIN), Op::Div, i(-1)), "integer overflow"},
      {"min % -1", bin(i(INT64_MIN), Op::Mod, i(-1)), "integer overflow"},
      {"-(min)", neg(i(INT64_MIN)), "integer overflow"},
      {"'1' + 1", bin(t("1"), Op::Add, i(1)), "type mismatch: expected numeric, got TEXT and INTEGER"},
      {"TRUE + 1", bin(b(true), Op::Add, i(1)), "type mismatch: expected numeric, got BOOLEAN and INTEGER"},
      {"-'x'", neg(t("x")), "type mismatch: expected numeric or INTERVAL, got TEXT"},
      {"-(INTERVAL '1 day')", neg(lit(Value::interval(0, 1, 0))), "INTERVAL -1 day"},
  });
}

TEST(ExpressionTable, negating_a_real_flips_only_the_sign_bit) {
  // 0.0 and -0.0 compare equal, so an equality check could not tell them apart. Negation done as 0
  // - x would give +0.0 here and lose the sign.
  const Result<Value, SqlError> zero = eval_expr(neg(r(0.0)), EvalEnv{EvalScope{}, nullptr});
  // ASSERT, not EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(std::signbit(zero->as_real()));
}

// Numbers compare by value across INTEGER and REAL, and other mixed types give an answer instead
// of an error: 'a' < 1 is settled by type order, and a DATE is simply unequal to text that is no
// date. With = a NULL operand gives NULL, whereas IS DISTINCT FROM treats NULL as an ordinary
// value equal to itself. The third argument of is_distinct selects the NOT form.
TEST(ExpressionTable, comparisons_and_concatenation) {
  // Value::date takes days since 1970-01-01: 54 years of 365 days plus 13 leap days make 19723,
  // which is 2024-01-01. A month counts as 30 days when intervals are compared.
  run_table({
      {"1 = 1.0", bin(i(1), Op::Eq, r(1.0)), "BOOLEAN TRUE"},
      {"'a' = 'A'", bin(t("a"), Op::Eq, t("A")), "BOOLEAN FALSE"},
      {"'a' < 1 (type order)", bin(t("a"), Op::Lt, i(1)), "BOOLEAN FALSE"},
      {"NULL = NULL", bin(null(), Op::Eq, null()), "NULL"},
      {"ARRAY[1,2] < ARRAY[1,3]", bin(array({i(1), i(2)}), Op::Lt, array({i(1), i(3)})), "BOOLEAN TRUE"},
      {"INTERVAL '1 month' = INTERVAL '30 days'",
       bin(lit(Value::interval(1, 0, 0)), Op::Eq, lit(Value::interval(0, 30, 0))), "BOOLEAN TRUE"},
      {"DATE '2024-01-01' = 'garbage'", bin(lit(Value::date(19723)), Op::Eq, t("garbage")), "BOOLEAN FALSE"},
      {"NULL || 'a'", bin(null(), Op::Concat, t("a")), "NULL"},
      {"1 || 'x'", bin(i(1), Op::Concat, t("x")), "TEXT 1x"},
      {"TRUE || 1", bin(b(true), Op::Concat, i(1)), "TEXT TRUE1"},
      {"NULL IS DISTINCT FROM NULL", is_distinct(null(), null()), "BOOLEAN FALSE"},
      {"1 IS DISTINCT FROM NULL", is_distinct(i(1), null()), "BOOLEAN TRUE"},
      {"NULL IS NOT DISTINCT FROM NULL", is_distinct(null(), null(), true), "BOOLEAN TRUE"},
      {"1 IS NOT DISTINCT FROM 1.0", is_distinct(i(1), r(1.0), true), "BOOLEAN TRUE"},
  });
}

// Unlike AND and OR, these forms leave the branches after the deciding one unevaluated, so a
// failing() placed there does no harm, while one placed earlier still surfaces. Simple CASE
// matches NULL with NULL, which = would not do. A searched condition accepts the text 'abc' as
// true, though AND refuses text.
TEST(ExpressionTable, conditionals_stop_at_the_decisive_branch) {
  // An empty last argument means there is no ELSE, and the result is then NULL when no branch
  // matches.
  run_table({
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", simple_case(null(), {{null(), i(1)}}, i(2)), "INTEGER 2"},
      {"CASE 1 WHEN 2 THEN 'a' WHEN 1.0 THEN 'b' END", simple_case(i(1), {{i(2), t("a")}, {r(1.0), t("b")}}, {}),
       "TEXT b"},
      {"CASE WHEN 'abc' THEN 1 ELSE 2 END", searched_case({{t("abc"), i(1)}}, i(2)), "INTEGER 1"},
      {"CASE WHEN 0 THEN 1 ELSE 2 END", searched_case({{i(0), i(1)}}, i(2)), "INTEGER 2"},
      {"CASE WHEN NULL THEN 1 END", searched_case({{null(), i(1)}}, {}), "NULL"},
      {"CASE WHEN TRUE THEN 1 ELSE 1/0 END", searched_case({{b(true), i(1)}}, failing()), "INTEGER 1"},
      {"CASE WHEN 1/0 THEN 1 ELSE 2 END", searched_case({{failing(), i(1)}}, i(2)), "division by zero"},
      {"COALESCE(NULL, 2, 1/0)", coalesce({null(), i(2), failing()}), "INTEGER 2"},
      {"COALESCE(NULL, NULL)", coalesce({null(), null()}), "NULL"},
      {"COALESCE(1/0, 2)", coalesce({failing(), i(2)}), "division by zero"},
  });
}

// A decisive element beats NULL, and NULL beats "no match": 1 IN (NULL, 1) is TRUE, 2 IN (NULL, 1)
// is NULL, and NOT leaves that NULL alone. IN stops at the first match, so a later 1/0 is not
// reached. BETWEEN evaluates both bounds, so 0 BETWEEN 1 AND 1/0 fails even though the lower bound
// already rules it out.
TEST(ExpressionTable, predicates_follow_their_null_rules) {
  using frontend::Quantifier;
  // With no elements to compare, ANY is FALSE and ALL is TRUE, even when the left side is NULL.
  const Expr empty_array = lit(Value::array({}));
  // LIKE folds the case of ASCII letters but not of Ä and ä. An escape character that ends the
  // pattern stands for itself. For ALL, 2 > 1 holds but the NULL leaves the answer open, while 0 >
  // 1 settles it as FALSE. The Add row shows that the operator is refused before the failing array
  // is evaluated.
  run_table({
      {"1 IN ()", in_list(i(1), {}), "BOOLEAN FALSE"},
      {"NULL NOT IN ()", in_list(null(), {}, true), "BOOLEAN TRUE"},
      {"1 IN (NULL, 1)", in_list(i(1), {null(), i(1)}), "BOOLEAN TRUE"},
      {"2 IN (NULL, 1)", in_list(i(2), {null(), i(1)}), "NULL"},
      {"2 NOT IN (NULL, 1)", in_list(i(2), {null(), i(1)}, true), "NULL"},
      {"NULL IN (1, 2)", in_list(null(), {i(1), i(2)}), "NULL"},
      {"1 IN (1, 1/0)", in_list(i(1), {i(1), failing()}), "BOOLEAN TRUE"},
      {"2 IN (1, 1/0)", in_list(i(2), {i(1), failing()}), "division by zero"},
      {"5 BETWEEN 1 AND NULL", between(i(5), i(1), null()), "NULL"},
      {"0 BETWEEN 1 AND NULL", between(i(0), i(1), null()), "BOOLEAN FALSE"},
      {"0 NOT BETWEEN 1 AND NULL", between(i(0), i(1), null(), true), "BOOLEAN TRUE"},
      {"0 BETWEEN 1 AND 1/0", between(i(0), i(1), failing()), "division by zero"},
      {"'ABC' LIKE 'a%'", like(t("ABC"), t("a%")), "BOOLEAN TRUE"},
      {"'Ä' LIKE 'ä'", like(t("Ä"), t("ä")), "BOOLEAN FALSE"},
      {"'' LIKE '%%'", like(t(""), t("%%")), "BOOLEAN TRUE"},
      {"'a' LIKE ''", like(t("a"), t("")), "BOOLEAN FALSE"},
      {"'abc' NOT LIKE 'a_c'", like(t("abc"), t("a_c"), true), "BOOLEAN FALSE"},
      {"'a%' LIKE 'a!%' ESCAPE '!'", like_escape(t("a%"), t("a!%"), t("!")), "BOOLEAN TRUE"},
      {"'ab' LIKE 'a!%' ESCAPE '!'", like_escape(t("ab"), t("a!%"), t("!")), "BOOLEAN FALSE"},
      {"'a!' LIKE 'a!' ESCAPE '!'", like_escape(t("a!"), t("a!"), t("!")), "BOOLEAN TRUE"},
      {"ESCAPE ''", like_escape(t("a"), t("a"), t("")), "invalid value: ESCAPE must be a single character"},
      {"ESCAPE '!!'", like_escape(t("a"), t("a"), t("!!")), "invalid value: ESCAPE must be a single character"},
      {"ESCAPE NULL", like_escape(t("a"), t("a"), null()), "NULL"},
      {"ESCAPE 1", like_escape(t("a"), t("a"), i(1)), "type mismatch: expected TEXT, got non-text"},
      {"1 LIKE '1'", like(i(1), t("1")), "type mismatch: expected TEXT, got INTEGER"},
      {"'1' LIKE 1", like(t("1"), i(1)), "type mismatch: expected TEXT, got INTEGER"},
      {"1 = ANY(empty)", any(i(1), Op::Eq, empty_array), "BOOLEAN FALSE"},
      {"1 = ALL(empty)", all(i(1), Op::Eq, empty_array), "BOOLEAN TRUE"},
      {"NULL = ALL(empty)", all(null(), Op::Eq, empty_array), "BOOLEAN TRUE"},
      {"1 = ANY(ARRAY[NULL, 1])", any(i(1), Op::Eq, array({null(), i(1)})), "BOOLEAN TRUE"},
      {"2 = ANY(ARRAY[NULL, 1])", any(i(2), Op::Eq, array({null(), i(1)})), "NULL"},
      {"2 > ALL(ARRAY[1, NULL])", all(i(2), Op::Gt, array({i(1), null()})), "NULL"},
      {"0 > ALL(ARRAY[1, NULL])", all(i(0), Op::Gt, array({i(1), null()})), "BOOLEAN FALSE"},
      {"1 = ANY(NULL)", any(i(1), Op::Eq, null()), "NULL"},
      {"1 = ANY(1)", any(i(1), Op::Eq, i(1)), "type mismatch: expected ARRAY, got INTEGER"},
      {"1 = ANY(ARRAY[1, DATE])", any(i(1), Op::Eq, array({i(1), lit(Value::interval(1, 0, 0))})),
       "BOOLEAN TRUE"},
      {"1 + ANY(ARRAY[1/0])", quantified(i(1), Op::Add, frontend::Quantifier::Any, array({failing()})),
       "unsupported: ANY/ALL comparison op Add"},
  });
}

TEST(ExpressionTable, like_pattern_length_is_limited_to_ten_thousand_bytes) {
  // A pattern made only of % matches any text, so TRUE shows that the pattern was really run and
  // not just let through by the length check.
  const std::string at_limit(kMaxLikePatternBytes, '%');
  EXPECT_EQ(eval_text(like(t("abc"), t(at_limit))), "BOOLEAN TRUE");
  // The limit is inclusive, and one byte more is refused. The numbers in the message are spelled
  // out, so a change to kMaxLikePatternBytes has to be repeated here.
  EXPECT_EQ(eval_text(like(t("abc"), t(at_limit + "%"))),
            "invalid value: LIKE pattern too long (10001 chars, max 10000)");
}

// The evaluator names each construct it cannot run itself. Function arguments are evaluated before
// the name is looked up, so FOO(1/0) reports the division. A JSON operand turns || into a JSON
// operation that refuses plain text, while 1 || 'x' joins as text. TypedNullRecord is not refused
// and yields NULL.
TEST(ExpressionTable, kinds_replaced_before_evaluation_are_refused_by_name) {
  // Left as default-constructed, since the expected refusal depends on the kind of node and not on
  // its contents.
  Expr::Exists exists;
  run_table({
      {"COUNT(*)", Expr::CountStar{}, "unsupported: COUNT(*) in non-aggregate context"},
      {"EXISTS (...)", exists, "unsupported: subqueries"},
      {"ROW_NUMBER() OVER ()", Expr::WindowFunction{"ROW_NUMBER", {}, {}},
       "unsupported: window functions are only allowed in SELECT columns"},
      {"FOO('a')", fn("FOO", {t("a")}), "unsupported: scalar function: FOO"},
      {"FOO(1/0)", fn("FOO", {failing()}), "division by zero"},
      {"json @@ b", bin(lit(Value::json("{}")), Op::JsonPathMatch, t("b")),
       "invalid value: invalid JSON path: at position 0, syntax error at or near \"b\" of jsonpath input"},
      {"json || 'x'", bin(lit(Value::json("[]")), Op::Concat, t("x")), "type mismatch: expected JSON or JSONB, got TEXT"},
      {"ROW(NULL)::rec", Expr::TypedNullRecord{"rec"}, "NULL"},
  });
}

// The right operand picks the meaning of minus: text removes an object key or every equal string
// in an array, and an integer removes the array element at that index. The result keeps the JSON
// or JSONB type of the left operand.
TEST(ExpressionTable, json_minus_removes_keys_elements_and_strings) {
  const auto jsonb = [](std::string_view text) {
    // The cast runs while the table is being built, so the row itself evaluates only the minus.
    auto v = eval_expr(cast(t(text), TypeTag::Jsonb), EvalEnv{EvalScope{}, nullptr});
    return lit(*v);
  };
  // Negative indexes count from the end, so -1 takes the 3 out of [1,2,3]. Index 5 is out of range
  // and an object has no positions, so both leave the value unchanged without an error.
  run_table({
      {"'{\"a\":1,\"b\":2}'::jsonb - 'a'", bin(jsonb(R"({"a":1,"b":2})"), Op::Sub, t("a")), "JSONB {\"b\":2}"},
      {"'[\"a\",\"b\",\"a\"]'::json - 'a'", bin(lit(Value::json(R"(["a","b","a"])")), Op::Sub, t("a")),
       "JSON [\"b\"]"},
      {"'[1,2,3]'::jsonb - -1", bin(jsonb("[1,2,3]"), Op::Sub, i(-1)), "JSONB [1,2]"},
      {"'[1,2,3]'::jsonb - 5", bin(jsonb("[1,2,3]"), Op::Sub, i(5)), "JSONB [1,2,3]"},
      {"'{\"a\":1}'::jsonb - 1", bin(jsonb(R"({"a":1})"), Op::Sub, i(1)), "JSONB {\"a\":1}"},
  });
}

}  // namespace
}  // namespace orvanta::sql::eval::test
