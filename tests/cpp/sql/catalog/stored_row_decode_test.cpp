// Full rows from stored entries written under older definitions of a table:
// dropped slots skipped, added columns from their DEFAULT, VIRTUAL columns
// computed; damaged values fail with their errors.
#include <gtest/gtest.h>

#include "catalog_test_support.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/catalog/stored_row.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"

namespace orvanta::sql::catalog {
namespace {

using test::column;
using test::make_table;

// Decodes stored entries, a key and a row value, into full rows under a table definition that may
// be newer than the entry. The fixture supplies the encoded key, builds values from lists of cells
// with row_value, and passes an evaluator for DEFAULT and VIRTUAL expressions through ctx. The key
// column comes from the key and the other cells from the value, so a list given to row_value
// leaves out k. Later tests follow an old row through a reloaded catalog and check the encoding of
// row keys.
class StoredRowDecode : public ::testing::Test {
 protected:
  test::ArithmeticExprs exprs;
  // Built from exprs, which must therefore be declared first, since members are initialised in
  // order of declaration.
  ColumnEvalContext ctx{exprs, nullptr};
  KeyBuffer key;

  // The fixture's tests share this key, so k reads as 1 in their rows.
  void SetUp() override { encode_key_value(Value::integer(1), key); }

  static Bytes row_value(std::vector<Value> slots) {
    Bytes out;
    encode_row(slots, out);
    return out;
  }
  static std::vector<std::int64_t> ints(const std::vector<Value>& row) {
    std::vector<std::int64_t> out;
    // NULL is shown as -1, so this helper suits rows in which -1 is not a real value.
    for (const Value& v : row) out.push_back(v.is_null() ? -1 : v.as_integer());
    return out;
  }
};

// t(k KEY, a, b DEFAULT 40 + 2, c VIRTUAL a * 10): created as t(k, a), then
// b and c were added.
TEST_F(StoredRowDecode, row_written_before_add_column_takes_the_default_and_computes_virtual) {
  TableColumn b = column("b", TypeTag::Integer, 2);
  b.default_sql = "40 + 2";
  TableColumn c = column("c", TypeTag::Integer, 3);
  c.generated_sql = "a * 10";
  c.generated_kind = GeneratedKind::Virtual;
  const TableSchema t = make_table(
      "t", {column("k", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1), b, c}, {0});

  // The value holds one cell, a = 5. b lies beyond its end and takes 40 + 2 = 42, and c is
  // computed as 5 * 10 = 50.
  auto old = decode_table_row(t, key, row_value({Value::integer(5)}), ctx);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(ints(*old), (std::vector<std::int64_t>{1, 5, 42, 50}));
  EXPECT_EQ(exprs.evals, 2);  // the DEFAULT once, the VIRTUAL column once

  // A current row keeps its stored b; the DEFAULT is evaluated again per old row.
  auto current = decode_table_row(t, key, row_value({Value::integer(6), Value::integer(7), Value()}), ctx);
  ASSERT_TRUE(current);
  EXPECT_EQ(ints(*current), (std::vector<std::int64_t>{1, 6, 7, 60}));
  ASSERT_TRUE(decode_table_row(t, key, row_value({Value::integer(5)}), ctx));
  // Two evaluations from the first row, one for c of the current row since its b was stored, and
  // two more for the second old row make 5.
  EXPECT_EQ(exprs.evals, 5);
}

TEST_F(StoredRowDecode, dropped_and_surplus_cells_are_skipped) {
  // t(k KEY, x, z) after y (slot 1) was dropped: rows hold x, y, z.
  const TableSchema t = make_table(
      "t", {column("k", TypeTag::Integer, 0, false), column("x", TypeTag::Integer, 1),
            column("z", TypeTag::Text, 2)},
      {0}, {1});
  // Cells are matched by slot, not by column position: 3 is slot 0 for x, "gone" is the dropped
  // slot 1, "zz" is slot 2 for z, and 99 lies past the last slot the table knows.
  auto r = decode_table_row(t, key,
                            row_value({Value::integer(3), Value::text("gone"), Value::text("zz"),
                                       Value::integer(99)}),
                            ctx);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[1].as_integer(), 3);
  EXPECT_EQ((*r)[2].as_text(), "zz");
}

TEST_F(StoredRowDecode, added_not_null_column_whose_default_is_null_fails_old_rows) {
  // d and e are both NOT NULL and both absent from the old row. They differ in whether a DEFAULT
  // exists, and that decides the outcome.
  TableColumn d = column("d", TypeTag::Integer, 2, false);
  d.default_sql = "NULL";
  TableColumn e = column("e", TypeTag::Integer, 2, false);  // NOT NULL without DEFAULT
  const TableSchema with_default =
      make_table("t", {column("k", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1), d}, {0});
  const TableSchema without =
      make_table("t", {column("k", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1), e}, {0});
  auto r = decode_table_row(with_default, key, row_value({Value::integer(5)}), ctx);
  ASSERT_FALSE(r);
  // The DEFAULT is evaluated and gives NULL, so the constraint is checked and the row fails.
  EXPECT_EQ(r.error().message(), "NOT NULL constraint failed: d");
  auto n = decode_table_row(without, key, row_value({Value::integer(5)}), ctx);
  ASSERT_TRUE(n);
  // With no DEFAULT to evaluate, the missing cell reads as NULL and the constraint does not fail
  // the row.
  EXPECT_TRUE((*n)[2].is_null());
}

TEST_F(StoredRowDecode, damaged_values_fail_with_their_errors) {
  const TableSchema t =
      make_table("t", {column("k", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1)}, {0});
  // The values end at two different points: before their first two bytes are complete, and inside
  // the null bitmap that follows them.
  const struct {
    Bytes value;
    const char* error;
  } cases[] = {
      {{}, "invalid value: row data too short"},
      {{0x01}, "invalid value: row data too short"},
      {{0x09, 0x80, 0x00}, "invalid value: truncated null bitmap"},  // 9 cells need 2 bitmap bytes
  };
  for (const auto& c : cases) {
    auto r = decode_table_row(t, key, c.value, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Every cell NULL needs nothing after the bitmap.
  auto nulls = decode_table_row(t, key, Bytes{0x01, 0x80, 0x01}, ctx);
  ASSERT_TRUE(nulls);
  EXPECT_TRUE((*nulls)[1].is_null());
}

TEST_F(StoredRowDecode, reused_buffer_keeps_nothing_of_the_previous_row) {
  const TableSchema t = make_table(
      "t", {column("k", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1),
            column("b", TypeTag::Text, 2)},
      {0});
  std::vector<Value> row;
  ASSERT_TRUE(decode_table_row_into(row, t, key, row_value({Value::integer(1), Value::text("x")}), ctx));
  EXPECT_EQ(row[2].as_text(), "x");
  // The same vector is passed again and still holds "x" from the first call; the NULL cell has to
  // overwrite it and not merely be skipped.
  ASSERT_TRUE(decode_table_row_into(row, t, key, row_value({Value::integer(2), Value()}), ctx));
  EXPECT_EQ(row[1].as_integer(), 2);
  EXPECT_TRUE(row[2].is_null());
}

TEST_F(StoredRowDecode, virtual_null_is_kept_and_other_types_are_coerced) {
  TableColumn c = column("c", TypeTag::Real, 2);
  // An integer expression in a REAL column: 4 * 2 gives the integer 8, which must arrive as the
  // real 8.0.
  c.generated_sql = "a * 2";
  c.generated_kind = GeneratedKind::Virtual;
  const TableSchema t =
      make_table("t", {column("k", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1), c}, {0});
  auto value = decode_table_row(t, key, row_value({Value::integer(4)}), ctx);
  ASSERT_TRUE(value);
  ASSERT_TRUE((*value)[2].is(TypeTag::Real));
  EXPECT_EQ((*value)[2].as_real(), 8.0);
  // A NULL in a makes the expression NULL, and this stays NULL instead of being converted to the
  // column's type.
  auto null = decode_table_row(t, key, row_value({Value()}), ctx);
  ASSERT_TRUE(null);
  EXPECT_TRUE((*null)[2].is_null());
}

// The whole road: a row stored under t(k, a); ALTER TABLE adds b with a
// DEFAULT and c VIRTUAL; the reloaded catalog's schema decodes the old row.
TEST(StoredRowThroughCatalog, old_row_reads_with_added_default_and_virtual_column) {
  test::CatalogDb c;
  const TableSchema v1 =
      make_table("T", {column("k", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1)}, {0});
  c.put_table(v1);
  {
    auto txn = c.db.writer();
    // The definition is named "T" while the row tree and the later lookup use "t".
    ASSERT_TRUE(txn->create_table("t"));
    KeyBuffer key;
    encode_key_value(Value::integer(7), key);
    Bytes value;
    // The value has the single cell a; k = 7 is in the key alone.
    encode_row(std::vector<Value>{Value::integer(5)}, value);
    ASSERT_TRUE(txn->table_insert("t", key, value));
    // The row is committed before the newer definition is stored and is not written again, so it
    // keeps its single cell.
    test::commit_ok(std::move(txn));
  }
  TableColumn b = column("b", TypeTag::Integer, 2);
  b.default_sql = "100";
  TableColumn cc = column("c", TypeTag::Integer, 3);
  // c reads b, which the old row lacks. The DEFAULT must be filled in before c is computed, or 5 +
  // 100 = 105 could not result.
  cc.generated_sql = "a + b";
  cc.generated_kind = GeneratedKind::Virtual;
  c.put_table(make_table("T", {v1.columns[0], v1.columns[1], b, cc}, {0}));

  // The catalog and the scan below use the same read transaction, so definition and row come from
  // one view of the database.
  auto read = c.db.manager->begin_read();
  auto catalog = Catalog::load_read(c.registry, *read);
  ASSERT_TRUE(catalog) << catalog.error().message();
  const TableSchema& t = *catalog->lookup_table("t");
  test::ArithmeticExprs exprs;
  const ColumnEvalContext ctx{exprs, nullptr};
  std::vector<std::vector<Value>> rows;
  ASSERT_TRUE(scan_named_tree_read(*read, "t", [&](EntryBytes k, EntryBytes v) -> Result<void, SqlError> {
    rows.push_back(ORV_TRY(decode_table_row(t, k, v, ctx)));
    return {};
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_integer(), 7);
  EXPECT_EQ(rows[0][1].as_integer(), 5);
  EXPECT_EQ(rows[0][2].as_integer(), 100);
  EXPECT_EQ(rows[0][3].as_integer(), 105);
}

TEST(RowKey, listed_positions_are_key_encoded_in_list_order) {
  const std::vector<Value> row{Value::integer(1), Value::text("b"), Value::integer(3)};
  // The buffer starts with a leftover byte while expected starts empty, so encode_row_key has to
  // clear it before writing.
  KeyBuffer out{0xAA};
  // Position 2 comes first, so the key is the integer 3 followed by the text "b", not the order of
  // the row.
  const std::uint16_t positions[] = {2, 1};
  encode_row_key(positions, row, out);
  KeyBuffer expected;
  encode_key_value(row[2], expected);
  encode_key_value(row[1], expected);
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace orvanta::sql::catalog
