// Exact decimals of SQL/JSON path at their limits and rounding edges.
#include <gtest/gtest.h>

#include "sql/json/path/path_decimal.h"
#include "sql/json/path/path_parser.h"

namespace orvanta::sql::jsonpath {
namespace {

// Parses and writes back, with "none" for rejected text, so that accepted and rejected forms fit
// in one table.
std::string canon(std::string_view t) {
  const auto d = decimal_from_text(t);
  return d ? decimal_to_text(*d) : "none";
}

TEST(PathDecimal, text_forms_and_limits) {
  // An underscore is accepted between digits or right after a radix prefix, but not at either end,
  // doubled or beside the point. Trailing zeros of the fraction are kept, and a zero loses its
  // minus sign.
  const std::pair<const char*, const char*> cases[] = {
      {" 1_000.5 ", "1000.5"}, {"1.50", "1.50"},     {"1e3", "1000"},       {"1.5e-3", "0.0015"},
      {"0x_10", "16"},         {"-0x10", "-16"},     {"0x", "none"},        {"0b2", "none"},
      {"inf", "none"},         {"NaN", "none"},      {"_1", "none"},        {"1__0", "none"},
      {"1_", "none"},          {"1_.5", "none"},     {"1._5", "none"},      {".", "none"},
      {".5", "0.5"},           {"1.", "1"},          {"0e-20000", "none"},  {"0e1073741824", "none"},
      {"-0", "0"},             {"0.00", "0.00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canon(in), out) << in;
  // The next four lines pin both limits: 16383 digits after the point, and 131072 before it, since
  // 1e131071 is a 1 followed by 131071 zeros.
  EXPECT_TRUE(decimal_from_text("1e-16383"));
  EXPECT_FALSE(decimal_from_text("1e-16384"));
  EXPECT_TRUE(decimal_from_text("1e131071"));
  EXPECT_FALSE(decimal_from_text("1e131072"));
}

TEST(PathDecimal, operations) {
  EXPECT_EQ(*numeric_add("1.50", "2.5", false).value, "4.00");
  // The last argument set to true subtracts. The result takes the larger scale of the two
  // operands, hence 0.00.
  EXPECT_EQ(*numeric_add("1", "1.00", true).value, "0.00");
  EXPECT_EQ(*numeric_add("-5", "5", false).value, "0");
  EXPECT_FALSE(numeric_add("9e131071", "9e131071", false).value);  // 131,073 integer digits
  // The remainder takes the sign of the dividend: 7 = -3 * -2 + 1.
  EXPECT_EQ(*numeric_mod("7", "-3").value, "1");
  EXPECT_EQ(*numeric_mod("-6", "3").value, "0");
  EXPECT_EQ(numeric_div("0", "0").failure, NumericFailure::DivisionByZero);
  // True selects the ceiling and false the floor. The ceiling of -0.5 is a zero written without a
  // sign, and the scale is dropped.
  EXPECT_EQ(*numeric_ceil_floor("-0.5", true).value, "0");
  EXPECT_EQ(*numeric_ceil_floor("2.00", false).value, "2");
  // A negative scale rounds to the left of the point: -2 means hundreds, so 1234.5 becomes 1200.
  EXPECT_EQ(*decimal_with_precision("1234.5", 5, -2), "1200");
  EXPECT_EQ(*decimal_with_precision("-0.004", 3, 2), "0.00");
  // Rounding to two places gives 123.46, which needs five digits where the precision allows four.
  EXPECT_FALSE(decimal_with_precision("123.456", 4, 2));
  // Rounding comes before the range check: the half lifts the largest 64-bit value by one, out of
  // range.
  EXPECT_EQ(numeric_text_to_i64("9223372036854775807.5"), std::nullopt);
  // Halves round away from zero.
  EXPECT_EQ(numeric_text_to_i64("-2.5"), -3);
  EXPECT_EQ(*text_to_double("0x1.8p1"), 3.0);
  // A nonzero number too small for a double is an error instead of becoming 0, while a written
  // zero with the same exponent is accepted below.
  EXPECT_FALSE(text_to_double("1e-400"));
  EXPECT_FALSE(text_to_double("1e400"));
  EXPECT_EQ(*text_to_double("0.0e-400"), 0.0);
  EXPECT_EQ(decimal_compare_text("-2", "-1.5"), -1);
  EXPECT_EQ(decimal_compare_text("0.1", "0.099"), 1);
  EXPECT_EQ(decimal_compare_text("1e2", "100"), 0);
}

TEST(PathParser, literals_and_tree_shapes) {
  auto body = [](std::string_view text) { return jsonpath_parse(text); };
  // "+1" folds into the number; "-1" stays a unary minus.
  EXPECT_EQ(body("+1")->body.expr->kind, PathExpr::Kind::Primary);
  EXPECT_EQ(body("-1")->body.expr->kind, PathExpr::Kind::Unary);
  // Parentheses around a lone primary leave no node in the tree.
  EXPECT_EQ(body("($)")->body.expr->primary.kind, PathPrimary::Kind::Root);
  // The mode keyword ignores case and needs no blank before the dollar sign.
  EXPECT_TRUE(body("Strict$.a")->strict);
  EXPECT_EQ(body("1_000.000_1")->body.expr->primary.scalar.text, "1000.0001");
  EXPECT_EQ(body("0B101")->body.expr->primary.scalar.text, "5");
  const auto levels = body("$.**{ 2 to 2 }");
  // A range with equal ends is stored as a single exact level.
  EXPECT_EQ(levels->body.expr->step.levels.kind, RecursiveLevels::Kind::Exact);
  const auto dec = body("$.decimal(- 5, + 2)");
  // A sign may be separated from its digits by a blank and is still folded into the argument.
  EXPECT_EQ(dec->body.expr->step.method.precision, -5);
  EXPECT_EQ(dec->body.expr->step.method.scale, 2);
  // The Kelvin sign lower-cases to "k".
  EXPECT_EQ(body("$.\xE2\x84\xAA" "EYVALUE()")->body.expr->step.kind, PathAccessor::Kind::Method);
  // The search descends into filters, and timestamp_tz does not count as time_tz.
  EXPECT_TRUE(uses_time_tz(body("$ ? (@.time_tz() > 1)")->body));
  EXPECT_FALSE(uses_time_tz(body("$.timestamp_tz()")->body));
  // Positions are offsets from 0. In the first entry sizes is read as a key, so the parenthesis at
  // 7 is the error. In the fourth the error is placed on the question mark that opens the filter,
  // not on the inner plus.
  const std::pair<const char*, const char*> errors[] = {
      {"$.sizes()", "at position 7, syntax error at or near \"(\" of jsonpath input"},
      {"$.** {1}", "at position 5, syntax error at or near \"{\" of jsonpath input"},
      {"$.a[]", "at position 3, syntax error at or near \"[\" of jsonpath input"},
      {"$ ? ((@.a > 1) + 1)", "at position 2, syntax error at or near \"?\" of jsonpath input"},
      {"$\f", "at position 1, syntax error at or near \"\f\" of jsonpath input"},
      {"exists(@.a > 1)", "at position 0, syntax error at or near \"exists\" of jsonpath input"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(body(text).error().text(), message) << text;
}

}  // namespace
}  // namespace orvanta::sql::jsonpath
