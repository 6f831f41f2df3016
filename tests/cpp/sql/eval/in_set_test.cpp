// IN over a pre-built set of constants: one hash probe where no cross-type or
// collated equality can match, a linear scan where one can.
#include <gtest/gtest.h>

#include <cmath>

#include "eval_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// Family bits as the set builder computes them.
std::uint8_t family_of(const Value& v) {
  // The bits are distinct powers of two, so OR-ing them over the members records which families
  // occur: a date and a text give 1 | 16 = 17. Reals, booleans and arrays take the default and
  // leave no mark.
  switch (v.tag()) {
    case TypeTag::Date: return 1;
    case TypeTag::Time: return 2;
    case TypeTag::Timestamp: return 4;
    case TypeTag::Interval: return 8;
    case TypeTag::Text: return 16;
    case TypeTag::Integer: return 32;
    default: return 0;
  }
}

// A NULL member is announced through has_null instead of being listed in members: {1, NULL} is
// passed as {1} with has_null true.
Expr in_set(Expr operand, std::vector<Value> members, bool has_null = false, bool negated = false,
            Collation collation = Collation::Binary) {
  Expr::InSet s;
  s.expr = boxed(std::move(operand));
  for (Value& v : members) {
    // The family is read before the value is moved into the set; after the move, v's tag could no
    // longer be relied on.
    s.families.bits |= family_of(v);
    s.values.insert(std::move(v));
  }
  s.has_null = has_null;
  s.negated = negated;
  s.collation = collation;
  return s;
}

TEST(InSet, probes_and_scans_give_the_operator_answers) {
  struct Case {
    const char* sql;
    Expr expr;
    const char* expected;
  };
  // A NULL operand against an empty set is FALSE, as there is nothing to compare it with; a
  // member, even a NULL one, makes it NULL. 3 IN {1, NULL} is NULL because the unknown member
  // might be 3. Day 19723 is 54 * 365 + 13 leap days after 1970-01-01, which is 2024-01-01. One
  // month equals 30 days when intervals compare, also inside arrays.
  const std::vector<Case> cases = {
      {"1 IN {1.0}", in_set(i(1), {Value::real(1.0)}), "BOOLEAN TRUE"},
      {"2.0 IN {1, 2}", in_set(r(2.0), {Value::integer(1), Value::integer(2)}), "BOOLEAN TRUE"},
      {"3 NOT IN {1, 2}", in_set(i(3), {Value::integer(1), Value::integer(2)}, false, true), "BOOLEAN TRUE"},
      {"3 IN {1, NULL}", in_set(i(3), {Value::integer(1)}, true), "NULL"},
      {"NULL IN {1}", in_set(null(), {Value::integer(1)}), "NULL"},
      {"NULL IN {}", in_set(null(), {}), "BOOLEAN FALSE"},
      {"NULL IN {NULL}", in_set(null(), {}, true), "NULL"},
      {"'abc' IN {'ABC'} under NOCASE", in_set(t("abc"), {Value::text("ABC")}, false, false, Collation::NoCase),
       "BOOLEAN TRUE"},
      {"'abc' COLLATE BINARY IN {'ABC'} (operand's own collation wins)",
       in_set(collate(t("abc"), Collation::Binary), {Value::text("ABC")}, false, false, Collation::NoCase),
       "BOOLEAN FALSE"},
      {"'abc' IN {'ABC'}", in_set(t("abc"), {Value::text("ABC")}), "BOOLEAN FALSE"},
      {"DATE '2024-01-01' IN {'2024-01-01'}", in_set(lit(Value::date(19723)), {Value::text("2024-01-01")}),
       "BOOLEAN TRUE"},
      {"INTERVAL '1 month' IN {'30 days'}", in_set(lit(Value::interval(1, 0, 0)), {Value::interval(0, 30, 0)}),
       "BOOLEAN TRUE"},
      {"ARRAY[INTERVAL '1 month'] IN {ARRAY['30 days']}",
       in_set(lit(Value::array({Value::interval(1, 0, 0)})), {Value::array({Value::interval(0, 30, 0)})}),
       "BOOLEAN TRUE"},
      {"NaN IN {NaN}", in_set(r(NAN), {Value::real(-NAN)}), "BOOLEAN TRUE"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expr), c.expected) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::eval::test
