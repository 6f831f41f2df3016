// Column layout of table schemas and the checks on physical slots.
#include <gtest/gtest.h>

#include "sql/rows/row_encoding.h"
#include "sql/rows/table_row.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql {
namespace {

// Checks how TableSchema::create maps columns to physical slots and how encode_table_row fills
// them. Primary key columns take no slot, dropped positions stay reserved, and the remaining
// columns fill the free slots in order. Limits are tested at two stages: create bounds the logical
// columns, while validate_physical_positions applies the smaller bound for stored rows. The helper
// gives every column a distinct name and its own index as position.
std::vector<TableColumn> integer_columns(std::size_t n) {
  std::vector<TableColumn> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].name = "c" + std::to_string(i);
    out[i].data_type = TypeTag::Integer;
    out[i].position = static_cast<std::uint16_t>(i);
  }
  return out;
}

TEST(TableSchemaLayout, dropped_slots_keep_later_columns_in_place) {
  // Column 0 is the key and slot 1 is dropped, so columns 1, 2 and 3 take slots 0, 2 and 3. The
  // reverse map has four entries, with kDroppedSlot at index 1.
  auto s = TableSchema::create("t", integer_columns(4), {0}, {}, {}, {}, {1});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->non_key_physical_positions(), (std::vector<std::uint16_t>{0, 2, 3}));
  EXPECT_EQ(s->physical_to_logical(), (std::vector<std::size_t>{1, kDroppedSlot, 2, 3}));
  EXPECT_EQ(s->slot_of(3), 3);
  EXPECT_FALSE(s->slot_of(0).has_value());
  EXPECT_EQ(s->key_index_of(0), 0u);
}

TEST(TableSchemaLayout, all_key_columns_leave_no_slots) {
  auto s = TableSchema::create("t", integer_columns(2), {1, 0}, {}, {}, {}, {});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->physical_slot_count(), 0u);
  // The key keeps its declared order, 1 before 0, not column order.
  EXPECT_EQ(s->primary_key_positions(), (std::vector<std::size_t>{1, 0}));
}

TEST(TableSchemaLayout, invalid_layouts_are_refused) {
  // Dropped positions must strictly ascend and lie inside the slot range: {2, 2} repeats, {3, 1}
  // descends, and {5} is past the last slot, 4, of four columns plus one dropped.
  const struct {
    std::vector<std::uint16_t> dropped;
    std::size_t columns;
  } bad[] = {{{2, 2}, 4}, {{3, 1}, 4}, {{5}, 4}};
  for (const auto& b : bad) {
    auto s = TableSchema::create("t", integer_columns(b.columns), {}, {}, {}, {}, b.dropped);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "invalid value: invalid dropped physical column positions");
  }
  // S = 5 with 4 columns and one dropped slot: [4] is the last slot and valid.
  EXPECT_TRUE(TableSchema::create("t", integer_columns(4), {}, {}, {}, {}, {4}).has_value());
}

TEST(TableSchemaLayout, column_count_limits) {
  EXPECT_TRUE(TableSchema::create("t", integer_columns(65535), {}, {}, {}, {}, {}).has_value());
  auto too_many = TableSchema::create("t", integer_columns(65536), {}, {}, {}, {}, {});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "invalid value: schema exceeds 65535 logical columns");

  // 32768 columns are a legal schema but one too many for a stored row, so only the second check
  // refuses them.
  auto wide = TableSchema::create("t", integer_columns(32768), {}, {}, {}, {}, {});
  ASSERT_TRUE(wide.has_value());
  auto stored = validate_physical_positions(*wide);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "invalid value: encoded row exceeds 32767 physical columns");
  // Two dropped positions on top of 65535 columns make the highest slot 65536, beyond u16. This is
  // reported ahead of the 32767 limit, which is exceeded too.
  auto over = validate_physical_positions(65535, 65535, {0, 1});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "invalid value: schema physical column position exceeds u16");
}

TEST(TableSchemaLayout, derived_schemas_default_to_binary) {
  // The list has one entry, which makes the first column NoCase; columns past its end fall back to
  // Binary.
  auto s = TableSchema::from_columns("q", {"a", "b", "c"}, {1});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->columns[0].collation, Collation::NoCase);
  EXPECT_EQ(s->columns[1].collation, Collation::Binary);
  EXPECT_EQ(s->columns[2].data_type, DataType(TypeTag::Null));
  EXPECT_TRUE(s->columns[2].nullable);
  EXPECT_EQ(s->physical_slot_count(), 3u);
}

TEST(TableRowLayout, key_dropped_and_virtual_columns_are_not_stored) {
  auto cols = integer_columns(4);
  cols[3].generated_kind = GeneratedKind::Virtual;
  auto s = TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {1});
  ASSERT_TRUE(s.has_value());
  const std::vector<Value> row = {Value::integer(10), Value::integer(11), Value::integer(12),
                                  Value::integer(13)};
  Bytes out;
  // The key value 10 is left out of the row. The dropped slot and the virtual column are written
  // as NULL, so 13 is not stored, yet both keep their place.
  EXPECT_TRUE(encode_table_row(*s, row, out));
  auto slots = decode_row(out);
  ASSERT_TRUE(slots.has_value());
  ASSERT_EQ(slots->size(), 4u);  // a in 0, dropped 1, b in 2, virtual c in 3
  EXPECT_EQ((*slots)[0].as_integer(), 11);
  EXPECT_TRUE((*slots)[1].is_null());
  EXPECT_EQ((*slots)[2].as_integer(), 12);
  EXPECT_TRUE((*slots)[3].is_null());
}

}  // namespace
}  // namespace orvanta::sql
