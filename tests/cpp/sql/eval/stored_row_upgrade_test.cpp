// Re-encoding rows stored before columns were added.
#include <gtest/gtest.h>

#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/rows/table_row.h"
#include "sql/sql_test_util.h"
#include "stored_expr_util.h"

namespace orvanta::sql {
namespace {

using test::add;
using test::as_expr;
using test::col;
using test::lit;
using test::to_hex;

// t(k KEY, a, b DEFAULT 7, c VIRTUAL a + b), created as t(k KEY, a).
class StoredRowUpgrade : public ::testing::Test {
 protected:
  test::CountingExprServices exprs;
  // Built from exprs, so it has to be declared after it: members are initialised in declaration
  // order.
  ColumnEvalContext ctx{exprs, nullptr};
  TableSchema schema;
  KeyBuffer key;

  // The schema is the present one, with four columns; a test makes an old row by encoding fewer
  // slots. The key is encoded once, for k = 1.
  void SetUp() override {
    std::vector<TableColumn> cols = test::integer_columns({"k", "a", "b", "c"});
    cols[2].default_expr = as_expr(lit(7));
    cols[3].generated_expr = as_expr(add(col("a"), col("b")));
    cols[3].generated_kind = GeneratedKind::Virtual;
    schema = std::move(*TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {}));
    EXPECT_TRUE(encode_key_value(Value::integer(1), key));
  }
};

TEST_F(StoredRowUpgrade, short_row_is_rebuilt_with_defaults_and_a_null_virtual_slot) {
  Bytes old_value;
  // Just a = 5: the value of k is in the key, and b and c did not exist yet.
  const std::vector<Value> old_slots{Value::integer(5)};
  EXPECT_TRUE(encode_row(old_slots, old_value));

  Bytes out;
  auto r = upgrade_stored_row(schema, key, old_value, ctx, out);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // True means the row was short and out now holds the rebuilt one.
  EXPECT_TRUE(*r);
  // 3 slots, c NULL (bit 2), then a = 5 and b = 7.
  EXPECT_EQ(to_hex(out), "03 80 04 04 05 00 00 00 00 00 00 00 04 07 00 00 00 00 00 00 00");
  EXPECT_EQ(exprs.evals, 1);  // the DEFAULT; the VIRTUAL column is not computed
}

TEST_F(StoredRowUpgrade, current_rows_are_left_alone_and_bad_rows_fail) {
  Bytes current;
  // A full row lists all four columns, with NULL for the virtual c. Here b is 9, not its default
  // 7, so a stored value is present that a rebuild must not replace.
  const std::vector<Value> row{Value::integer(1), Value::integer(5), Value::integer(9), Value()};
  EXPECT_TRUE(encode_table_row(schema, row, current));
  // A marker byte: if it is still there afterwards, the call wrote nothing to out.
  Bytes out{0xAA};
  auto r = upgrade_stored_row(schema, key, current, ctx, out);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(out, Bytes{0xAA});

  // Announces three slots and then ends, so a damaged row must give an error, not the false that
  // means up to date.
  const std::uint8_t too_short[] = {0x03};
  auto bad = upgrade_stored_row(schema, key, too_short, ctx, out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid value: row data too short");
}

}  // namespace
}  // namespace orvanta::sql
