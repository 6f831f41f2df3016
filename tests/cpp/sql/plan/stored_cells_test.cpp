// Stored cells read at fixed offsets: every row that does not qualify takes
// the general decode and comes out exactly as that decode gives it.
#include <gtest/gtest.h>

#include "plan_test_support.h"
#include "sql/rows/key_encoding.h"
#include "sql/plan/single_table_select.h"
#include "sql/rows/row_encoding.h"

namespace orvanta::sql::plan {
namespace {

using test::I;
using test::make_table;
using test::parse_select;
using test::R;
using test::T;

// Checks that project_stored_entry gives the same row, or the same error, whether it reads cells
// at fixed offsets or decodes the row in general. The tests plan a projection from SQL, encode a
// key and a row value themselves, project them and compare the outcomes as text. The primary key
// lives in the key, so row values hold the remaining columns alone, in table order.
Bytes row_value(std::vector<Value> slots) {
  Bytes out;
  EXPECT_TRUE(encode_row(slots, out));
  return out;
}

// Folds a row or an error message into one string, so a failure can be compared in the same way as
// a success. Each value is followed by a bar: 7 and NULL become "7|NULL|".
std::string shown(const Result<Row, SqlError>& r) {
  if (!r) return r.error().message();
  std::string s;
  for (const Value& v : *r) s += v.to_display() + "|";
  return s;
}

TEST(StoredCells, RowsThatDoNotQualifyDecodeAsTheGeneralPath) {
  const TableSchema t = make_table("t", {{"id", I}, {"a", I}, {"b", T}, {"c", R}}, {0});
  const auto fast = plan_projection(parse_select("SELECT id, b, a FROM t").columns, t);
  // Without fixed cells in this plan both sides below would take the same path and the comparison
  // would prove nothing.
  ASSERT_TRUE(fast && fast->kind == ProjectionPlan::Kind::StoredCells && fast->fixed_cells);
  // Clearing fixed_cells on a copy forces the general decode while leaving the rest of the plan
  // equal.
  ProjectionPlan general = *fast;
  general.fixed_cells.reset();
  KeyBuffer key;
  ASSERT_TRUE(encode_key_value(Value::integer(7), key));

  Bytes truncated = row_value({Value::integer(5), Value::text("hello"), Value::real(1.5)});
  truncated.resize(truncated.size() - 11);  // ends inside b's payload
  Bytes old_layout = row_value({Value::integer(5)});  // written before b and c existed
  struct Case {
    const char* what;
    Bytes value;
    // Null where agreement between the two paths is the whole requirement.
    const char* expected;
  };
  // After the first, each row breaks something the fixed offsets rely on: a NULL, another stored
  // type, missing slots or missing bytes. Slots are a, b, c but the output is id, b, a, so key 7
  // with 5, "x" and 1.5 shows as "7|x|5|". Slots absent from a shorter row read as NULL.
  const std::vector<Case> cases = {
      {"qualifies", row_value({Value::integer(5), Value::text("x"), Value::real(1.5)}), "7|x|5|"},
      {"needed cell NULL", row_value({Value::integer(5), Value(), Value::real(1.5)}), "7|NULL|5|"},
      {"cell before it NULL", row_value({Value(), Value::text("x"), Value::real(1.5)}), "7|x|NULL|"},
      {"another type code", row_value({Value::text("5"), Value::text("x"), Value::real(1.5)}), "7|x|5|"},
      {"fewer slots", old_layout, "7|NULL|5|"},
      {"ends before a cell", truncated, nullptr},
      {"too short", Bytes{0x03}, "invalid value: row data too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The general decode sets the reference. Checking it against the literal text as well keeps
    // both paths from being wrong in the same way.
    const std::string want = shown(project_stored_entry(general, t, key, c.value, nullptr));
    EXPECT_EQ(shown(project_stored_entry(*fast, t, key, c.value, nullptr)), want);
    if (c.expected != nullptr) {
      EXPECT_EQ(want, c.expected);
    }
  }
}

TEST(StoredCells, IntegerKeyOfAnotherTypeIsRefused) {
  const TableSchema t = make_table("t", {{"id", I}, {"a", I}}, {0});
  const auto plan = plan_projection(parse_select("SELECT a, id FROM t").columns, t);
  ASSERT_TRUE(plan && plan->key_is_integer);
  const Bytes value = row_value({Value::integer(1)});
  // The row value is valid in both refusals, so the error must come from the key: first one
  // holding text, then one with no bytes at all.
  KeyBuffer text_key;
  ASSERT_TRUE(encode_key_value(Value::text("7"), text_key));
  EXPECT_EQ(shown(project_stored_entry(*plan, t, text_key, value, nullptr)), "invalid value: not an integer key");
  EXPECT_EQ(shown(project_stored_entry(*plan, t, KeyBuffer{}, value, nullptr)), "invalid value: not an integer key");
  KeyBuffer int_key;
  // A negative number too large for one byte checks that sign and width survive the reading of the
  // key.
  ASSERT_TRUE(encode_key_value(Value::integer(-300), int_key));
  EXPECT_EQ(shown(project_stored_entry(*plan, t, int_key, value, nullptr)), "1|-300|");
}

// A layout whose cells cannot have fixed offsets (a text before the wanted
// cell) makes no fixed plan.
TEST(StoredCells, VariableCellBeforeTheWantedOneMakesNoPlan) {
  const TableSchema t = make_table("t", {{"id", I}, {"b", T}, {"a", I}}, {0});
  const auto plan = plan_projection(parse_select("SELECT id, a FROM t").columns, t);
  // The kind remains StoredCells because the columns can still be taken from the row; what is lost
  // is just the shortcut by offset, since the length of b moves a.
  ASSERT_TRUE(plan && plan->kind == ProjectionPlan::Kind::StoredCells);
  EXPECT_FALSE(plan->fixed_cells);
}

}  // namespace
}  // namespace orvanta::sql::plan
