// Golden index entries: keys and values of ordered indexes.
#include <gtest/gtest.h>

#include "sql/rows/index_key.h"
#include "sql/sql_test_util.h"

namespace orvanta::sql {
namespace {

using test::to_hex;

// The position counts from 0 within the row, so index_on(1, ...) over the row {1, 5} indexes the
// 5. Callers that need a second key column append it to the returned schema.
IndexSchema index_on(std::uint16_t position, bool unique, Collation collation = Collation::Binary) {
  IndexSchema ix;
  ix.name = "ix";
  ix.unique = unique;
  // Built in place: moving a temporary IndexKey makes g++ 12 (-O2 with
  // sanitizers) warn that the inactive string alternative may be uninitialized.
  ix.columns.emplace_back(IndexKey::Column{position, collation});
  return ix;
}

TEST(IndexKeyGolden, non_unique_keys_append_the_primary_key) {
  const IndexSchema ix = index_on(1, false);
  KeyBuffer key;
  const std::vector<Value> row1 = {Value::integer(1), Value::integer(5)};
  const std::vector<Value> row2 = {Value::integer(2), Value::integer(5)};
  // The flag in the result tells whether an indexed value was NULL; here the indexed 5 is not, so
  // it is false. The second call below checks only that encoding succeeded.
  EXPECT_FALSE(index_key_from_columns(ix, row1, {&row1[0], 1}, key).value());
  // 04 81 05 is the indexed 5 and 04 81 01 the primary key 1. Rows 1 and 2 share the indexed
  // value, so the appended primary key is what keeps their entries apart.
  EXPECT_EQ(to_hex(key), "04 81 05 04 81 01");
  EXPECT_TRUE(index_key_values(ix, row1, {&row1[0], 1}).value().empty());
  EXPECT_TRUE(index_key_from_columns(ix, row2, {&row2[0], 1}, key));
  EXPECT_EQ(to_hex(key), "04 81 05 04 81 02");
}

TEST(IndexKeyGolden, unique_keys_keep_the_primary_key_in_the_value) {
  const IndexSchema ix = index_on(1, true);
  KeyBuffer key;
  const std::vector<Value> row = {Value::integer(7), Value::integer(5)};
  EXPECT_FALSE(index_key_from_columns(ix, row, {&row[0], 1}, key).value());
  // The key stops after the indexed value, so a second row holding 5 would produce the same key
  // bytes. The primary key 7 moves into the entry value instead.
  EXPECT_EQ(to_hex(key), "04 81 05");
  EXPECT_EQ(to_hex(index_key_values(ix, row, {&row[0], 1}).value()), "04 81 07");

  const std::vector<Value> with_null = {Value::integer(7), Value()};
  EXPECT_TRUE(index_key_from_columns(ix, with_null, {&with_null[0], 1}, key).value());
  // 00 is the NULL and 04 81 07 the primary key. With a NULL the unique index falls back to the
  // non-unique layout, so rows with NULL get distinct keys and the entry value stays empty.
  EXPECT_EQ(to_hex(key), "00 04 81 07");
  EXPECT_TRUE(index_key_values(ix, with_null, {&with_null[0], 1}).value().empty());
}

using test::displays;

TEST(IndexKeyGolden, golden_entries_decode_back_to_index_and_primary_key_values) {
  const struct {
    const char* key;
    std::size_t items;    // index key values, then primary-key values
    const char* values;   // the decoded key items
    const char* value;    // the entry value: primary-key items or empty
  } cases[] = {
      {"04 81 05 04 81 01", 2, "5|1|", ""},
      {"04 81 05 04 81 02", 2, "5|2|", ""},
      {"04 81 05", 1, "5|", "04 81 07"},
      {"00 04 81 07", 2, "NULL|7|", ""},
  };
  for (const auto& c : cases) {
    const auto key = test::hex(c.key);
    // The bytes do not mark where index values end and primary-key values begin, so the caller
    // must supply the total item count.
    auto items = decode_key(key, c.items);
    ASSERT_TRUE(items.has_value()) << c.key;
    EXPECT_EQ(displays(*items), c.values) << c.key;
    EXPECT_EQ(to_hex(encode_key_values(*items).value()), c.key);
    const auto value = test::hex(c.value);
    // An empty entry value means the primary key already sits in the key, so nothing is left to
    // decode.
    if (value.empty()) continue;
    auto pk = decode_key(value, 1);
    ASSERT_TRUE(pk.has_value()) << c.value;
    EXPECT_EQ(displays(*pk), "7|");
  }
}

TEST(IndexKeyGolden, collated_columns_use_collation_keys) {
  const std::vector<Value> row = {Value::integer(1), Value::text("AbC  ")};
  KeyBuffer key;
  EXPECT_TRUE(index_key_from_columns(index_on(1, true, Collation::NoCase), row, {&row[0], 1}, key));
  // NoCase folds the letters but keeps both trailing spaces (20 20), while Rtrim below drops the
  // spaces and keeps the case.
  EXPECT_EQ(to_hex(key), "02 61 62 63 20 20 00");
  EXPECT_TRUE(index_key_from_columns(index_on(1, true, Collation::Rtrim), row, {&row[0], 1}, key));
  EXPECT_EQ(to_hex(key), "02 41 62 43 00");
  const std::vector<Value> iv = {Value::integer(1), Value::interval(1, 0, 0)};
  EXPECT_TRUE(index_key_from_columns(index_on(1, true, kNoCollation), iv, {&iv[0], 1}, key));
  // Without a collation the month becomes 30 days in microseconds: the month and day fields are
  // zero, and 02 5B 7F 3D 40 00 is 2,592,000,000,000.
  EXPECT_EQ(to_hex(key), "09 80 00 00 00 80 00 00 00 80 00 02 5B 7F 3D 40 00");
}

TEST(IndexKeyGolden, expression_keys_encode_evaluated_values) {
  IndexSchema ix = index_on(0, true);
  ix.columns.emplace_back(IndexKey::Expression{nullptr, "lower(b)"});
  const std::vector<Value> keys = {Value::integer(3), Value()};
  const std::vector<Value> pk = {Value::integer(9)};
  KeyBuffer key;
  // The key values arrive already evaluated in keys, in column order, which is why the schema can
  // hold a null expression pointer here.
  EXPECT_TRUE(encode_index_entry_key(ix, keys, pk, key).value());
  EXPECT_EQ(to_hex(key), "04 81 03 00 04 81 09");
  // The NULL came from the expression key: the value still carries the key.
  const std::vector<Value> row = {Value::integer(3)};
  EXPECT_EQ(to_hex(index_key_values(ix, row, pk).value()), "04 81 09");
}

TEST(IndexPredicate, qualifying_results) {
  // Text "no" admits the row although it reads like a refusal, and so does a negative number. A
  // NULL result keeps the row out just as 0 and false do.
  EXPECT_TRUE(predicate_admits_row(Value::text("no")));
  EXPECT_TRUE(predicate_admits_row(Value::integer(-1)));
  EXPECT_TRUE(predicate_admits_row(Value::boolean(true)));
  EXPECT_FALSE(predicate_admits_row(Value::integer(0)));
  EXPECT_FALSE(predicate_admits_row(Value::boolean(false)));
  EXPECT_FALSE(predicate_admits_row(Value()));
}

}  // namespace
}  // namespace orvanta::sql
